/*
 * Finds a built-in example file by scanning the table for an exact name.
 */
#include "replay/embedded.hpp"

namespace vok::tools {

const EmbeddedFile *embedded_file(std::string_view name)
{
    for (const EmbeddedFile *f = embedded_example_files; f->name; f++)
        if (name == f->name)
            return f;
    return nullptr;
}

} // namespace vok::tools
