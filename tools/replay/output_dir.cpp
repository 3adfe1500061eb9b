/*
 * Stages a run's outputs as hidden temporary files in the output directory and renames them to
 * their final names in one late step. open() must come first, since it sets the directory and file
 * mode that add() uses. An entry in entries_ stands for a temporary file still to be renamed or
 * removed: add() appends it, commit() renames it, and discard(), which the destructor also runs,
 * unlinks what is left.
 */
#include "replay/output_dir.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace vok::tools {

namespace {

std::string errno_text() { return std::strerror(errno); }

// The mode a plainly created file gets (0666 less the umask), which
// mkstemp's 0600 would otherwise narrow.
unsigned default_file_mode()
{
    // umask() can only be read by setting it, so it is cleared and put back at once. A umask of
    // 022 gives 0644.
    mode_t mask = umask(0);
    umask(mask);
    return 0666u & ~static_cast<unsigned>(mask);
}

bool sync_file(const std::filesystem::path &path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// Whether an output can be renamed onto `path`: nothing is there, or a file
// (a link is replaced, never followed).
bool can_take_output(const std::filesystem::path &path, std::string &error)
{
    std::error_code ec;
    // This looks at a link itself, so a link to a directory does not count as a directory and can
    // be replaced.
    auto status = std::filesystem::symlink_status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        error = path.string() + ": " + ec.message();
        return false;
    }
    if (std::filesystem::is_directory(status)) {
        error = path.string() + ": a directory is in the way of this output";
        return false;
    }
    return true;
}

} // namespace

bool is_plain_file_name(std::string_view name)
{
    // The explicit length 2 keeps the NUL in the searched set; a view built from the literal alone
    // would end before it.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

OutputDir::~OutputDir() { discard(); }

// Files are remembered by device and inode, not by path, so another spelling of the path or a hard
// link is recognised too. A path where nothing exists adds no record.
void OutputDir::keep_intact(const std::filesystem::path &file, std::string what)
{
    // The file itself, and the link when it was given through one: replacing
    // either loses what the user gave.
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0)
        kept_.push_back({st.st_dev, st.st_ino, what});
    if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        kept_.push_back({st.st_dev, st.st_ino, std::move(what)});
}

const OutputDir::Kept *OutputDir::kept(const std::filesystem::path &path) const
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return nullptr;
    for (const Kept &k : kept_)
        if (k.device == st.st_dev && k.inode == st.st_ino)
            return &k;
    return nullptr;
}

bool OutputDir::is_kept(const std::filesystem::path &path) const { return kept(path) != nullptr; }

bool OutputDir::open(const std::filesystem::path &dir, std::string &error)
{
    if (dir.empty()) {
        error = "--out: the directory name is empty";
        return false;
    }
    std::error_code ec;
    // True only when this call made the directory; discard() leaves a directory that was already
    // there.
    created_ = std::filesystem::create_directories(dir, ec);
    if (ec) {
        error = dir.string() + ": cannot create the output directory: " + ec.message();
        return false;
    }
    if (!std::filesystem::is_directory(dir, ec)) {
        error = dir.string() + ": not a directory";
        return false;
    }
    dir_ = dir;
    file_mode_ = default_file_mode();
    return true;
}

bool OutputDir::can_place(std::string_view name, std::string &error) const
{
    if (!is_plain_file_name(name)) {
        error = (dir_ / std::string(name)).string() + ": not a plain file name";
        return false;
    }
    for (const Entry &e : entries_)
        if (e.name == name) {
            error = (dir_ / e.name).string() + ": two outputs of the run have this name";
            return false;
        }
    if (!can_take_output(dir_ / std::string(name), error))
        return false;
    if (const Kept *k = kept(dir_ / std::string(name))) {
        error = (dir_ / std::string(name)).string() +
                ": an output of the run would replace this file, which the run reads (" + k->what +
                "); give --out another directory";
        return false;
    }
    return true;
}

std::optional<std::filesystem::path> OutputDir::add(std::string_view name, std::string &error)
{
    if (!can_place(name, error))
        return std::nullopt;
    // For "a.pcap" the pattern is ".a.pcap.XXXXXX". mkstemp() replaces the X's in place, so
    // afterwards `pattern` holds the real name.
    std::string pattern = (dir_ / ("." + std::string(name) + ".XXXXXX")).string();
    int fd = mkstemp(pattern.data());
    if (fd < 0) {
        error = (dir_ / std::string(name)).string() + ": cannot create the file: " + errno_text();
        return std::nullopt;
    }
    bool ok = fchmod(fd, static_cast<mode_t>(file_mode_)) == 0;
    ok = ::close(fd) == 0 && ok;
    // Recorded even when setting the mode or closing failed, so that discard() still removes the
    // file.
    entries_.push_back({std::string(name), pattern});
    if (!ok) {
        error = (dir_ / std::string(name)).string() + ": cannot create the file: " + errno_text();
        return std::nullopt;
    }
    return entries_.back().temp;
}

std::vector<std::string> OutputDir::temporary_names() const
{
    std::vector<std::string> names;
    for (const Entry &e : entries_)
        names.push_back(e.temp.filename().string());
    return names;
}

bool OutputDir::write_file(std::string_view name, const std::string &text, std::string &error)
{
    auto temp = add(name, error);
    if (!temp)
        return false;
    std::ofstream f(*temp, std::ios::binary | std::ios::trunc);
    f << text;
    // Closing flushes the buffer, so a full disk may show only here. After a failure the entry
    // stays listed, and the run must end in discard(), not commit().
    f.close();
    if (!f) {
        error = (dir_ / std::string(name)).string() + ": write error";
        return false;
    }
    return true;
}

bool OutputDir::commit(std::string &error)
{
    if (!active())
        return true;
    // A rename fails only on what stands in the way of it: check them all
    // before the first, so that a failing commit changes nothing.
    for (const Entry &e : entries_)
        if (!can_take_output(dir_ / e.name, error)) {
            discard();
            return false;
        }
    for (size_t i = 0; i < entries_.size(); i++) {
        const Entry &e = entries_[i];
        const std::filesystem::path final_path = dir_ / e.name;
        if (!sync_file(e.temp) || std::rename(e.temp.c_str(), final_path.c_str()) != 0) {
            error = final_path.string() + ": cannot put the output in place: " + errno_text();
            // The entries before i no longer have a temporary file. When i = 2 of 4 fails, 0 and 1
            // are dropped here and discard() unlinks 2 and 3.
            entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i));
            discard();
            return false;
        }
    }
    entries_.clear();
    // From here on discard() leaves the directory standing, even when the run had no outputs and
    // it is empty.
    created_ = false;
    // The renames themselves last only once the directory is on disk too.
    if (!sync_file(dir_)) {
        error = dir_.string() + ": cannot sync the output directory: " + errno_text();
        return false;
    }
    return true;
}

// A second call does nothing, as both the entries and created_ are cleared. The files go first
// because rmdir() needs an empty directory; parents that open() made stay.
void OutputDir::discard()
{
    for (const Entry &e : entries_)
        ::unlink(e.temp.c_str());
    entries_.clear();
    if (created_ && active())
        ::rmdir(dir_.c_str()); // fails, as it should, when something else is in it
    created_ = false;
}

} // namespace vok::tools
