#include "replay/out_manifest.hpp"

#include <algorithm>
#include <fstream>

namespace vok::tools {

namespace {

// Names listed one by one in a warning, then counted.
constexpr size_t names_listed = 10;

bool is_plain_name(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool contains(const std::vector<std::string> &names, const std::string &name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string listed(const std::vector<std::string> &names)
{
    std::string out;
    for (size_t i = 0; i < names.size() && i < names_listed; i++)
        out += (out.empty() ? "" : ", ") + names[i];
    if (names.size() > names_listed)
        out += " and " + std::to_string(names.size() - names_listed) + " more";
    return out;
}

} // namespace

std::vector<std::string> read_manifest(const std::filesystem::path &dir)
{
    std::vector<std::string> names;
    std::ifstream in(dir / manifest_name);
    for (std::string line; std::getline(in, line);)
        if (is_plain_name(line) && line != manifest_name && !contains(names, line))
            names.push_back(line);
    return names;
}

std::string manifest_text(const std::vector<std::string> &written)
{
    std::string text;
    for (const auto &name : written)
        text += name + "\n";
    return text;
}

OutputTidying tidy_output_dir(const std::filesystem::path &dir, const std::vector<std::string> &written)
{
    namespace fs = std::filesystem;
    OutputTidying t;
    const std::vector<std::string> earlier = read_manifest(dir);
    for (const auto &name : earlier) {
        if (contains(written, name))
            continue;
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(dir / name, ec)) && fs::remove(dir / name, ec))
            t.removed.push_back(name);
    }
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name != manifest_name && !contains(written, name) && !contains(t.removed, name))
            t.foreign.push_back(name);
    }
    std::sort(t.foreign.begin(), t.foreign.end());
    return t;
}

std::vector<std::string> tidying_warnings(const std::filesystem::path &dir, const OutputTidying &t)
{
    std::vector<std::string> warnings;
    if (!t.removed.empty())
        warnings.push_back("removed from " + dir.string() + " what an earlier replay wrote and this one did not (" +
                           "a device no longer in the scenario): " + listed(t.removed));
    if (!t.foreign.empty())
        warnings.push_back(dir.string() + " also holds files no replay wrote: " + listed(t.foreign));
    return warnings;
}

} // namespace vok::tools
