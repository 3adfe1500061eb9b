// PLACEHOLDER until the live backend lands: no live subcommands yet.
#include "live/live_cli.hpp"

#include <CLI/CLI.hpp>

namespace vok::tools {

void register_live(CLI::App &) {}

} // namespace vok::tools
