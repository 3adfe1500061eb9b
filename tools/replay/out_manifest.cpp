/*
 * Works out which files in an output directory are left from an earlier run, using the list of
 * names that run stored there. plan_tidying only sorts names into stale and foreign; remove_stale
 * deletes the stale ones, and foreign files are reported but never deleted. The plan must be made
 * before the new manifest replaces the old one, or the old names are lost.
 */
#include "replay/out_manifest.hpp"

#include <algorithm>
#include <fstream>
#include <set>

namespace vok::tools {

namespace {

// Names listed one by one in a warning, then counted.
constexpr size_t names_listed = 10;

// A name that passes is a single path component, so joining it to the directory names a direct
// entry of it, not the directory itself or its parent.
bool is_plain_name(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string listed(const std::vector<std::string> &names)
{
    std::string out;
    for (size_t i = 0; i < names.size() && i < names_listed; i++)
        out += (out.empty() ? "" : ", ") + names[i];
    // Twelve names give the first ten followed by " and 2 more".
    if (names.size() > names_listed)
        out += " and " + std::to_string(names.size() - names_listed) + " more";
    return out;
}

} // namespace

std::vector<std::string> read_manifest(const std::filesystem::path &dir)
{
    // Only a manifest that is a file of the directory: a link planted in its
    // place is not followed to a list of names from elsewhere.
    std::vector<std::string> names;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / manifest_name, ec)))
        return names;
    std::set<std::string> seen;
    std::ifstream in(dir / manifest_name);
    // Lines that are not plain names, repeats and the manifest's own name are dropped, so the
    // manifest can never be listed as stale.
    for (std::string line; std::getline(in, line);)
        if (is_plain_name(line) && line != manifest_name && seen.insert(line).second)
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

namespace {

bool is_regular_file_here(const std::filesystem::path &path)
{
    // symlink_status looks at the entry itself, so a link to a regular file does not count as one.
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec));
}

} // namespace

OutputTidying plan_tidying(const std::filesystem::path &dir, const std::vector<std::string> &written)
{
    namespace fs = std::filesystem;
    OutputTidying t;
    const std::set<std::string> ours(written.begin(), written.end());
    for (const auto &name : read_manifest(dir))
        if (!ours.count(name) && is_regular_file_here(dir / name))
            t.stale.push_back(name);
    const std::set<std::string> stale(t.stale.begin(), t.stale.end());
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // A name from the old manifest that is now a directory or a link was not taken as stale,
        // so it ends up here as foreign.
        if (name != manifest_name && !ours.count(name) && !stale.count(name))
            t.foreign.push_back(name);
    }
    // Directory order is unspecified; sorting keeps the warning the same from run to run.
    std::sort(t.foreign.begin(), t.foreign.end());
    return t;
}

void remove_stale(const std::filesystem::path &dir, const OutputTidying &t)
{
    for (const auto &name : t.stale) {
        std::error_code ec;
        // Checked again because the entry may have changed since the plan was made. A failed
        // removal is passed over and the remaining names are still tried.
        if (is_plain_name(name) && is_regular_file_here(dir / name))
            std::filesystem::remove(dir / name, ec);
    }
}

std::vector<std::string> tidying_warnings(const std::filesystem::path &dir, const OutputTidying &t)
{
    std::vector<std::string> warnings;
    if (!t.stale.empty())
        warnings.push_back("removed from " + dir.string() +
                           " what an earlier replay wrote and this one did not (" +
                           "a device no longer in the scenario): " + listed(t.stale));
    if (!t.foreign.empty())
        warnings.push_back(dir.string() + " also holds files no replay wrote: " + listed(t.foreign));
    return warnings;
}

} // namespace vok::tools
