// The manifest of an output directory: "manifest.txt" lists, one name a
// line, the files the last replay wrote into it.  The next replay into the
// same directory removes the files the old manifest lists and it did not
// write again (outputs of devices no longer in the scenario), and names the
// files it finds there that no replay wrote.  Only plain file names in the
// directory itself are ever removed: a manifest line with a path, "." or
// "..", or a name that is not a regular file, is left alone.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vok::tools {

inline constexpr const char *manifest_name = "manifest.txt";

struct OutputTidying {
    std::vector<std::string> stale;   // listed by the old manifest, not written now
    std::vector<std::string> foreign; // in the directory, written by no replay
};

// The names an earlier run's manifest lists (valid plain names only).
std::vector<std::string> read_manifest(const std::filesystem::path &dir);

// Given the names of what this run writes (manifest.txt itself not
// included) and of anything else of its own there (its temporary files),
// the stale and the foreign files of the directory as it is now.  Nothing is removed
// yet: the caller names them first (tidying_warnings), writes the new
// manifest (manifest_text) and, once its outputs are in place, removes the
// stale ones.
OutputTidying plan_tidying(const std::filesystem::path &dir, const std::vector<std::string> &written);

// Removes the stale files that are still regular files.
void remove_stale(const std::filesystem::path &dir, const OutputTidying &t);

std::string manifest_text(const std::vector<std::string> &written);

// The warnings that tell the user about a tidying.
std::vector<std::string> tidying_warnings(const std::filesystem::path &dir, const OutputTidying &t);

} // namespace vok::tools
