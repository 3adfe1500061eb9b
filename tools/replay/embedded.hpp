// The home-router example built into the tool (examples/home-router).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace vok::tools {

struct EmbeddedFile {
    const char *name; // file name within the example directory
    const unsigned char *bytes;
    size_t size;
};

// Ends with an entry whose name is null.
extern const EmbeddedFile embedded_example_files[];

// The embedded file of that name, or null.
const EmbeddedFile *embedded_file(std::string_view name);

// Name under which the embedded example's scenario is reported.
inline constexpr std::string_view embedded_scenario_name = "<built-in>/home-router/scenario.json";

} // namespace vok::tools
