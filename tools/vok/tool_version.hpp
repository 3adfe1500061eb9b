// The tool's version, as `vok --version` prints it: "vok 0.1.0 (git
// 1a2b3c4d5e6f)", the project's version and the commit the tool was built
// from ("-dirty" behind it when tracked files differed from it, "unknown"
// outside a git checkout).  Written at every build (tools/vok/version.cmake).
#pragma once

#include <string>

namespace vok::tools {

std::string version_text();

} // namespace vok::tools
