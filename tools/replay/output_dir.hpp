// The output directory of a run (`--out`), through which every output
// file of the run is written.
//
// Each output is first written to a temporary file of its own beside its
// final name (".NAME.XXXXXX", created new: never an existing file or a
// link planted there) and renamed into place by commit(), which the run
// calls only once everything was written.  So a run that fails leaves the
// previous run's outputs as they were, and no output is ever seen half
// written: a reader finds the old file or the new one.  Names are plain
// file names (no '/', not "." or ".."), so nothing is written outside the
// directory.  The files the run reads (its scenario and captures) are kept
// from being replaced: an output that would take the place of one is
// refused.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vok::tools {

class OutputDir {
public:
    OutputDir() = default;
    // Discards what was not committed.
    ~OutputDir();
    OutputDir(const OutputDir &) = delete;
    OutputDir &operator=(const OutputDir &) = delete;

    // Creates the directory (and its parents) when it does not exist.  False
    // with `error` set when it cannot be created or is not a directory.
    bool open(const std::filesystem::path &dir, std::string &error);
    bool active() const { return !dir_.empty(); }

    // A file the run reads (`what` names it in messages: "--in eth0=a.pcap"):
    // add() refuses an output whose name in the directory is that file, or
    // a link by which it was given.
    void keep_intact(const std::filesystem::path &file, std::string what);
    // Whether `path` (not followed when it is a link) is a file kept intact.
    bool is_kept(const std::filesystem::path &path) const;
    const std::filesystem::path &path() const { return dir_; }

    // A new, empty temporary file for the output `name`, to be written and
    // closed by the caller before commit().  Nothing with `error` set when
    // the name is not a plain file name, is taken by another output of the
    // run, or the file cannot be created.
    std::optional<std::filesystem::path> add(std::string_view name, std::string &error);
    // Whether add(name) would find nothing in the way (the checks of add()
    // without creating the file): for the outputs written at the end of a
    // run, checked before it starts.
    bool can_place(std::string_view name, std::string &error) const;
    // The file names of the temporary files not yet committed.
    std::vector<std::string> temporary_names() const;
    // add() and write `text` into it.
    bool write_file(std::string_view name, const std::string &text, std::string &error);

    // Puts every added output in place under its name (after syncing it to
    // disk).  False with `error` set when one could not be: the outputs
    // renamed before it stay in place, the others are removed.
    bool commit(std::string &error);
    // Removes the temporary files, and the directory itself when open()
    // created it and nothing else is in it.
    void discard();

private:
    struct Entry {
        std::string name;
        std::filesystem::path temp;
    };
    struct Kept {
        unsigned long long device = 0, inode = 0;
        std::string what;
    };
    const Kept *kept(const std::filesystem::path &path) const;

    std::filesystem::path dir_;
    bool created_ = false;
    unsigned file_mode_ = 0644;
    std::vector<Entry> entries_;
    std::vector<Kept> kept_;
};

// A name that can stand for one file in a directory: not empty, no '/' or
// NUL, not "." or "..".
bool is_plain_file_name(std::string_view name);

} // namespace vok::tools
