// The `replay` subcommand of the vok tool.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace vok::tools {

struct ReplayArgs {
    std::optional<std::string> scenario; // none: the built-in home-router example
    std::vector<std::string> inputs;     // "DEV=FILE.pcap"; none: the scenario's captures
    std::optional<std::string> out_dir;
    bool json = false;
};

// Runs a replay and prints its summary on standard output; problems go to
// standard error.  Returns the exit code (replay_run.hpp).
int run_replay_command(const ReplayArgs &args);

// Adds `replay` to the command line.  Its callback reports a non-zero exit
// code by throwing CLI::RuntimeError(code).
void register_replay(CLI::App &app);

} // namespace vok::tools
