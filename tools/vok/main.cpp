// vok: the packet fast path of a home router, offline and live.
//
//   vok                  the same as `vok replay`: the built-in home-router example
//   vok replay [...]     captures through the engine on the platform model
//   vok run / status     the live backend
//
// Exit codes: 0 success; 1 a run that failed; 2 a wrong command line,
// scenario or capture (nothing ran).
#include <string>

#include <CLI/CLI.hpp>

#include "live/live_cli.hpp"
#include "replay/replay_cli.hpp"

namespace {

constexpr int exit_usage = 2;

int exit_code_for(CLI::App &app, const CLI::ParseError &e)
{
    const std::string name = e.get_name();
    // Help and version end the program successfully; a subcommand that
    // failed brings its own code.
    if (name == "CallForHelp" || name == "CallForAllHelp" || name == "CallForVersion" ||
        name == "RuntimeError")
        return app.exit(e);
    app.exit(e);
    return exit_usage;
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"vok: the packet fast path of a home router, offline (replay) and live"};
    app.require_subcommand(0, 1);
    vok::tools::register_replay(app);
    vok::tools::register_live(app);
    if (argc <= 1)
        return vok::tools::run_replay_command({});
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return exit_code_for(app, e);
    }
    return 0;
}
