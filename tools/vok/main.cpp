// vok: the packet fast path of a home router, offline and live.
//
//   vok                  the same as `vok replay`: the built-in home-router example
//   vok replay [...]     captures through the engine on the platform model
//   vok run / status     the live backend
//   vok help [COMMAND]   the commands, or the options of one
//   vok --version        the version and the commit it was built from
//
// Exit codes: 0 success; 1 a run that failed; 2 a wrong command line,
// scenario or capture (nothing ran).  Every error line starts with "vok:"
// or with the command's name ("vok replay:").
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "live/live_cli.hpp"
#include "replay/nearest_word.hpp"
#include "replay/replay_cli.hpp"
#include "vok/tool_version.hpp"

namespace {

constexpr int exit_usage = 2;

// The deepest subcommand the command line got to.
const CLI::App &innermost(const CLI::App &app)
{
    for (const CLI::App *sub : app.get_subcommands())
        return innermost(*sub);
    return app;
}

std::string prefix_of(const CLI::App &app)
{
    std::string name = app.get_name();
    for (const CLI::App *p = app.get_parent(); p; p = p->get_parent())
        name = p->get_name() + " " + name;
    return name + ": ";
}

std::vector<std::string> option_names(const CLI::App &app)
{
    std::vector<std::string> names;
    for (const CLI::Option *o : app.get_options()) {
        for (const auto &n : o->get_lnames())
            names.push_back("--" + n);
        for (const auto &n : o->get_snames())
            names.push_back("-" + n);
    }
    return names;
}

std::vector<std::string> command_names(const CLI::App &app)
{
    std::vector<std::string> names;
    for (const CLI::App *sub : app.get_subcommands({}))
        names.push_back(sub->get_name());
    return names;
}

// "unknown option --jsn (did you mean --json?)" for each argument the
// command line did not take, one line each.
std::vector<std::string> unexpected_arguments(const CLI::App &app,
                                              const std::vector<std::string> &args)
{
    std::vector<std::string> lines;
    const bool at_top = app.get_parent() == nullptr;
    for (const std::string &arg : args) {
        const bool is_option = !arg.empty() && arg[0] == '-';
        std::string what = is_option ? "unknown option " + arg
                                     : (at_top ? "unknown command " : "unexpected argument ") + arg;
        const auto candidates = is_option ? option_names(app) : command_names(app);
        const std::string word = arg.substr(0, arg.find('='));
        // A one-letter option that does not exist (-v) is more likely the
        // start of a long one (--version) than a near miss of another letter.
        const bool one_letter = word.size() == 2 && word[0] == '-' && word[1] != '-';
        auto near = one_letter ? vok::tools::nearest_word("-" + word, candidates) : std::nullopt;
        if (!near)
            near = vok::tools::nearest_word(word, candidates);
        if (near)
            what += " (did you mean " + *near + "?)";
        lines.push_back(what);
    }
    return lines;
}

int report_parse_error(CLI::App &app, const CLI::ParseError &e)
{
    const std::string name = e.get_name();
    // Help and version end the program successfully; a subcommand that
    // failed has told why and brings its own code.
    if (name == "CallForHelp" || name == "CallForAllHelp" || name == "CallForVersion")
        return app.exit(e);
    if (name == "RuntimeError")
        return e.get_exit_code();
    const CLI::App &where = innermost(app);
    const std::string prefix = prefix_of(where);
    // CLI11 names an ExtrasError after the command it was thrown for; its
    // exit code tells it.
    const bool extras = e.get_exit_code() == static_cast<int>(CLI::ExitCodes::ExtrasError);
    const std::vector<std::string> lines = extras ? unexpected_arguments(where, app.remaining(true))
                                                  : std::vector<std::string>{e.what()};
    for (const auto &line : lines)
        std::fprintf(stderr, "%s%s\n", prefix.c_str(), line.c_str());
    std::fprintf(stderr, "%ssee `vok help%s`\n", prefix.c_str(),
                 where.get_parent() ? (" " + where.get_name()).c_str() : "");
    return exit_usage;
}

// `vok help [COMMAND]`.
void register_help(CLI::App &app)
{
    auto topic = std::make_shared<std::string>();
    CLI::App *cmd = app.add_subcommand("help", "Print the commands, or the options of COMMAND");
    cmd->add_option("command", *topic, "A command of vok")->type_name("COMMAND");
    cmd->callback([&app, topic] {
        if (topic->empty()) {
            // app.help() would describe the selected subcommand, `help` itself.
            std::fputs(
                app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal).c_str(),
                stdout);
            return;
        }
        for (CLI::App *sub : app.get_subcommands({}))
            if (sub->get_name() == *topic) {
                std::fputs(sub->help(app.get_name()).c_str(), stdout);
                return;
            }
        std::string message = "vok help: unknown command " + *topic;
        if (auto near = vok::tools::nearest_word(*topic, command_names(app)))
            message += " (did you mean " + *near + "?)";
        std::fprintf(stderr, "%s\n", message.c_str());
        throw CLI::RuntimeError(exit_usage);
    });
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"vok: the packet fast path of a home router, offline (replay) and live", "vok"};
    app.set_version_flag("--version", vok::tools::version_text(),
                         "Print the version and the commit it was built from");
    app.require_subcommand(0, 1);
    vok::tools::register_replay(app);
    vok::tools::register_live(app);
    register_help(app);
    if (argc <= 1)
        return vok::tools::run_replay_command({});
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return report_parse_error(app, e);
    }
    return 0;
}
