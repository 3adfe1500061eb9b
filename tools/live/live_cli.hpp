// The live subcommands of the vok tool ("run", "status").
#pragma once

namespace CLI {
class App;
}

namespace vok::tools {

// Adds the live subcommands to the tool's command line.
void register_live(CLI::App &app);

} // namespace vok::tools
