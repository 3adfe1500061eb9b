// The proc tree, reads of get_info files in chunks, and writes through the
// user address space model.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "fresh_kernel.hpp"
#include "platform/proc.h"
#include "platform/uaccess.h"

namespace vok::test {
namespace {

using ProcTest = FreshKernel;
using ProcDeathTest = FreshKernel;

// Exercises the proc model from creation to removal, then reads and writes through callbacks. A
// test creates an entry, sets its get_info or write_proc, and calls proc_read or proc_write with a
// path, which finds the entry and runs the callback. Two get_info styles serve the same known
// text, so the reader must give equal results for both. Writes take addresses from uspace_map, and
// uspace_poison makes some of those bytes unreadable. The last tests cover the page allocator.
// This constant is the regular-file bit that creation adds to the mode.
constexpr unsigned short s_ifreg = 0100000;

TEST_F(ProcTest, boot_tree_holds_net_and_entries_are_found_by_path)
{
    ASSERT_NE(proc_net, nullptr);
    EXPECT_EQ(proc_lookup("net"), proc_net);
    proc_dir_entry *dir = proc_mkdir("vok", proc_net);
    ASSERT_NE(dir, nullptr);
    EXPECT_TRUE(dir->is_dir);
    proc_dir_entry *file = create_proc_entry("ipc", 0, dir);
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(file->is_dir);
    EXPECT_EQ(file->mode, s_ifreg | 0444) << "mode 0 means a readable regular file";
    EXPECT_EQ(file->parent, dir);
    EXPECT_EQ(proc_lookup("net/vok/ipc"), file);
    EXPECT_EQ(proc_lookup("/net/vok/ipc"), file);
    EXPECT_EQ(proc_lookup("net/vok/none"), nullptr);
    // A file has no children, so a path that goes on below it finds nothing.
    EXPECT_EQ(proc_lookup("net/vok/ipc/deeper"), nullptr);
    // With a null parent the name is a path from the root, and the directories on the way must
    // exist already.
    EXPECT_EQ(create_proc_entry("net/vok/stat", 0644, nullptr)->mode, s_ifreg | 0644);
}

TEST_F(ProcTest, creation_refuses_duplicates_long_names_and_missing_parents)
{
    ASSERT_NE(proc_mkdir("vok", proc_net), nullptr);
    EXPECT_EQ(proc_mkdir("vok", proc_net), nullptr);
    EXPECT_EQ(log_lines(), std::vector<std::string>{"proc_mkdir: vok exists"});
    // The longest accepted name has 31 characters; 32 are refused.
    EXPECT_EQ(create_proc_entry(std::string(32, 'n').c_str(), 0, proc_net), nullptr);
    EXPECT_NE(create_proc_entry(std::string(31, 'n').c_str(), 0, proc_net), nullptr);
    EXPECT_EQ(create_proc_entry("", 0, proc_net), nullptr);
    EXPECT_EQ(create_proc_entry("absent/file", 0, proc_net), nullptr);
}

TEST_F(ProcTest, nth_creation_fails_once)
{
    // Directories and files share one counter: proc_mkdir is call 1, the first "ipc" is call 2 and
    // fails, the retry is call 3 and works.
    proc_fail_nth_create(2);
    EXPECT_NE(proc_mkdir("vok", proc_net), nullptr);
    EXPECT_EQ(create_proc_entry("ipc", 0, proc_lookup("net/vok")), nullptr);
    EXPECT_NE(create_proc_entry("ipc", 0, proc_lookup("net/vok")), nullptr);
}

TEST_F(ProcTest, removal_unlinks_by_name_and_warns_about_absent_entries)
{
    proc_dir_entry *dir = proc_mkdir("vok", proc_net);
    create_proc_entry("ipc", 0, dir);
    create_proc_entry("pppox_stat", 0, dir);
    remove_proc_entry("ipc", dir);
    EXPECT_EQ(proc_lookup("net/vok/ipc"), nullptr);
    EXPECT_NE(proc_lookup("net/vok/pppox_stat"), nullptr);
    remove_proc_entry("ipc", dir);
    EXPECT_EQ(log_lines(), std::vector<std::string>{"remove_proc_entry: ipc not found"});
    remove_proc_entry("pppox_stat", dir);
    remove_proc_entry("vok", proc_net);
    EXPECT_EQ(proc_lookup("net/vok"), nullptr);
    // The count is still 1 from the warning about "ipc", so removing the last file and the
    // directory added no line.
    EXPECT_EQ(log_lines().size(), 1u) << "an empty directory goes quietly";
}

// A text longer than one request and than some reads: "line 0000\n" ...
std::string known_text()
{
    std::string text;
    char line[16];
    for (int i = 0; i < 350; i++) {
        // Every line is 10 bytes, so 350 of them give 3500. The running number makes a skipped or
        // repeated chunk show up in the comparison.
        snprintf(line, sizeof line, "line %04d\n", i);
        text += line;
    }
    return text; // 3500 bytes: more than PROC_BLOCK_SIZE, less than a page
}

int longest_request;

// Writes the whole text from the page's start on every call, as the
// engine's status files do, and leaves *start alone.
int whole_text_get_info(char *page, char **, off_t, int length)
{
    // Keeps the largest length offered, which the chunk test compares with PROC_BLOCK_SIZE. The
    // copy below ignores length, so the page must have room for the whole text.
    longest_request = std::max(longest_request, length);
    std::string text = known_text();
    memcpy(page, text.data(), text.size());
    return static_cast<int>(text.size());
}

// Serves only the bytes at the offset and points *start at them.
int offset_get_info(char *page, char **start, off_t offset, int length)
{
    std::string text = known_text();
    // Returning 0 tells the reader that the text has ended. The check must come first, because the
    // unsigned subtraction below would wrap for an offset beyond the end.
    if (offset >= static_cast<off_t>(text.size()))
        return 0;
    // Near the end less is left than was asked for: at offset 3400 with length 1024 this gives
    // 100.
    int n = std::min(length, static_cast<int>(text.size() - static_cast<size_t>(offset)));
    memcpy(page, text.data() + offset, static_cast<size_t>(n));
    *start = page;
    return n;
}

// Reads a whole file in requests of chunk bytes, up to cap bytes in total. An error is reported as
// a test failure and gives an empty string, since a negative count must not reach resize.
std::string read_file(const char *path, size_t chunk, size_t cap = 8192)
{
    std::string out(cap, '\0');
    long n = proc_read(path, out.data(), cap, chunk);
    EXPECT_GE(n, 0);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

TEST_F(ProcTest, reader_sees_exactly_the_text_whatever_its_chunk_size)
{
    proc_dir_entry *whole = create_proc_entry("whole", 0, proc_net);
    whole->get_info = whole_text_get_info;
    proc_dir_entry *offset = create_proc_entry("offset", 0, proc_net);
    offset->get_info = offset_get_info;
    // The variable is global and only ever grows, so it is cleared before the loop.
    longest_request = 0;
    for (size_t chunk : {1u, 7u, 100u, 1024u, 3072u, 3500u, 4096u, 65536u}) {
        EXPECT_EQ(read_file("net/whole", chunk), known_text()) << "chunk " << chunk;
        EXPECT_EQ(read_file("net/offset", chunk), known_text()) << "chunk " << chunk;
    }
    // Chunks of up to 65536 bytes were asked for, yet the callback was never offered more than one
    // block.
    EXPECT_EQ(longest_request, static_cast<int>(PROC_BLOCK_SIZE));
    EXPECT_EQ(read_file("net/whole", 100, 250), known_text().substr(0, 250)) << "reader's cap";
}

TEST_F(ProcTest, reads_of_missing_or_unreadable_entries_are_refused)
{
    char buf[16];
    create_proc_entry("mute", 0, proc_net);
    EXPECT_EQ(proc_read("net/none", buf, sizeof buf, 8), -ENOENT);
    // The entry exists but has no callback, which gives another error than a missing path. Reading
    // a directory gives a third.
    EXPECT_EQ(proc_read("net/mute", buf, sizeof buf, 8), -EIO);
    EXPECT_EQ(proc_read("net", buf, sizeof buf, 8), -21);
    EXPECT_EQ(proc_write("net/mute", nullptr, 0), -EIO);
    EXPECT_EQ(proc_write("net/none", nullptr, 0), -ENOENT);
}

// Writes one byte too many but returns exactly PAGE_SIZE, so the count alone does not show the
// overrun; the reader has to notice the damage behind the page.
int overflowing_get_info(char *page, char **, off_t, int)
{
    memset(page, 'x', PAGE_SIZE + 1);
    return static_cast<int>(PAGE_SIZE);
}

TEST_F(ProcDeathTest, read_callback_that_writes_past_its_page_is_caught)
{
    create_proc_entry("bad", 0, proc_net)->get_info = overflowing_get_info;
    char buf[64];
    EXPECT_DEATH(proc_read("net/bad", buf, sizeof buf, sizeof buf),
                 "proc_read: bad: read callback wrote past its page");
}

// The write side of a status file: check the range, copy, answer.
struct WriteSeen {
    const void *file;
    void *data;
    std::string text;
};
// Replaced on each call of copying_write_proc, so a test must look at it before the next
// proc_write.
WriteSeen seen;

int copying_write_proc(struct file *file, const char *ubuf, unsigned long count, void *data)
{
    // Recorded before the checks, so a refused write leaves the pointers set and the text empty.
    seen = WriteSeen{file, data, {}};
    char kbuf[64] = {};
    // Must come before the copy, because kbuf holds only 64 bytes.
    if (count > sizeof kbuf)
        return -EINVAL;
    // Two separate hurdles: access_ok refuses a range that is not wholly mapped, while __copy_user
    // returns the number of bytes it could not copy, so anything but 0 means a partial copy.
    if (!access_ok(ubuf, count) || __copy_user(kbuf, ubuf, count) != 0)
        return -EFAULT;
    seen.text.assign(kbuf, count);
    return static_cast<int>(count);
}

TEST_F(ProcTest, write_hands_the_user_range_to_the_callback_untouched)
{
    int cookie = 0;
    proc_dir_entry *e = create_proc_entry("ctl", 0, proc_net);
    e->write_proc = copying_write_proc;
    e->data = &cookie;

    char *ubuf = uspace_map("reset_stat", 10);
    EXPECT_EQ(proc_write("net/ctl", ubuf, 10), 10);
    // The model has no open file to offer, so callbacks get a null file and must not use it.
    EXPECT_EQ(seen.file, nullptr);
    EXPECT_EQ(seen.data, &cookie);
    EXPECT_EQ(seen.text, "reset_stat");

    EXPECT_EQ(proc_write("net/ctl", ubuf, 11), -EFAULT) << "one byte past the mapping";
    int kernel_side = 0;
    // An address outside the mapped user ranges is refused even though the process itself could
    // read it.
    EXPECT_EQ(proc_write("net/ctl", reinterpret_cast<const char *>(&kernel_side), 4), -EFAULT);
    // Byte 6 is still mapped, so access_ok passes and the copy is what fails. A write of 6 bytes
    // covers 0 to 5 and stays clear of it.
    uspace_poison(ubuf + 6, 1);
    EXPECT_EQ(proc_write("net/ctl", ubuf, 10), -EFAULT) << "an unreadable byte inside";
    EXPECT_EQ(proc_write("net/ctl", ubuf, 6), 6) << "the bytes before it are readable";
}

TEST_F(ProcTest, copy_from_user_stops_at_the_first_unreadable_byte)
{
    char *ubuf = uspace_map("abcdefgh", 8);
    char out[8];
    // The dots show which bytes the copy left alone.
    memset(out, '.', sizeof out);
    EXPECT_TRUE(access_ok(ubuf, 8));
    EXPECT_FALSE(access_ok(ubuf + 1, 8));
    EXPECT_TRUE(access_ok(nullptr, 0)) << "an empty range is always accepted";
    uspace_poison(ubuf + 3, 2);
    EXPECT_TRUE(access_ok(ubuf, 8)) << "mapped, even if not readable";
    // Bytes 0 to 2 are copied and byte 3 stops the copy, so 8 - 3 = 5 remain. The readable bytes 5
    // to 7 behind the gap are not tried.
    EXPECT_EQ(__copy_user(out, ubuf, 8), 5u);
    EXPECT_EQ(std::string(out, 8), "abc.....");
    EXPECT_EQ(__copy_user(out, ubuf + 5, 3), 0u);
    EXPECT_EQ(__copy_user(out, ubuf + 6, 4), 2u) << "stops at the end of the mapping";
    EXPECT_EQ(__copy_user(out, "kernel", 6), 6u) << "kernel memory is not user space";
}

TEST_F(ProcTest, pages_are_counted_and_the_nth_allocation_fails)
{
    unsigned long a = __get_free_pages(GFP_KERNEL, 0);
    ASSERT_NE(a, 0u);
    EXPECT_EQ(a % PAGE_SIZE, 0u);
    memset(reinterpret_cast<void *>(a), 0, PAGE_SIZE);
    EXPECT_EQ(pages_outstanding(), 1u);
    EXPECT_EQ(__get_free_pages(GFP_KERNEL, 1), 0u) << "only single pages";
    // Armed only after the refused two-page request, so the next single-page call is the one that
    // fails.
    pages_fail_nth_alloc(1);
    EXPECT_EQ(__get_free_pages(GFP_KERNEL, 0), 0u);
    unsigned long b = __get_free_pages(GFP_KERNEL, 0);
    EXPECT_NE(b, 0u);
    free_pages(a, 0);
    free_pages(b, 0);
    // Page 0 is what a failed allocation returns; freeing it does nothing.
    free_pages(0, 0);
    EXPECT_EQ(pages_outstanding(), 0u);
}

TEST_F(ProcDeathTest, freeing_a_page_twice_is_fatal)
{
    unsigned long a = __get_free_pages(GFP_KERNEL, 0);
    free_pages(a, 0);
    EXPECT_DEATH(free_pages(a, 0), "free_pages: .* is not an allocated page");
}

} // namespace
} // namespace vok::test
