// The proc file system model.
#include "platform/proc.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/log.h"
#include "platform/nth_failure.hpp"
#include "platform/uaccess.h"

extern "C" {
struct proc_dir_entry *proc_net = nullptr;
}

namespace {

constexpr unsigned short mode_type_mask = 0170000;
constexpr unsigned short mode_dir = 0040000;
constexpr unsigned short mode_regular = 0100000;
constexpr unsigned short mode_perm_mask = 0777;
constexpr unsigned short mode_read_all = 0444;
constexpr unsigned short mode_dir_default = 0555;
constexpr int err_isdir = 21;

// Behind the page handed to a read callback: a callback that writes past
// the page is caught here in every build (and by AddressSanitizer beyond).
constexpr size_t page_canary = 256;
constexpr unsigned char canary_byte = 0xcb;

proc_dir_entry *root = nullptr;
vok::NthFailure create_failure;

proc_dir_entry *child_named(const proc_dir_entry *dir, const char *name, size_t len)
{
    for (proc_dir_entry *e = dir->subdir; e; e = e->next)
        if (strlen(e->name) == len && memcmp(e->name, name, len) == 0)
            return e;
    return nullptr;
}

// Follows a relative path ("net/vok") below dir; null when a step is missing.
proc_dir_entry *walk_path(proc_dir_entry *dir, const char *path, size_t len)
{
    size_t i = 0;
    while (dir && i < len) {
        while (i < len && path[i] == '/')
            i++;
        size_t from = i;
        while (i < len && path[i] != '/')
            i++;
        if (i > from)
            dir = dir->is_dir ? child_named(dir, path + from, i - from) : nullptr;
    }
    return dir;
}

// The directory and the last name of a path given to the creating and
// removing calls: "a/b" below parent means entry b in parent/a.
proc_dir_entry *split_path(const char *path, proc_dir_entry *parent, const char **leaf)
{
    proc_dir_entry *dir = parent ? parent : root;
    const char *slash = strrchr(path, '/');
    if (!slash) {
        *leaf = path;
        return dir;
    }
    *leaf = slash + 1;
    return walk_path(dir, path, static_cast<size_t>(slash - path));
}

void free_subtree(proc_dir_entry *e)
{
    while (proc_dir_entry *c = e->subdir) {
        e->subdir = c->next;
        free_subtree(c);
    }
    free(e);
}

proc_dir_entry *entry_new(const char *name, unsigned short mode)
{
    auto *e = static_cast<proc_dir_entry *>(calloc(1, sizeof(proc_dir_entry)));
    if (!e)
        return nullptr;
    snprintf(e->name, sizeof e->name, "%s", name);
    e->mode = mode;
    e->is_dir = (mode & mode_type_mask) == mode_dir;
    return e;
}

// Kernel-style default of a mode: no type means a regular file, no
// permission bits mean readable by all.
unsigned short mode_with_defaults(unsigned short mode)
{
    if ((mode & mode_type_mask) == 0)
        mode |= mode_regular;
    if ((mode & mode_perm_mask) == 0)
        mode |= (mode & mode_type_mask) == mode_dir ? mode_dir_default : mode_read_all;
    return mode;
}

// Registration refuses what the tree cannot hold: a missing directory, an
// empty or over-long name, or a name that the directory holds already.
proc_dir_entry *entry_register(const char *who, const char *path, unsigned short mode,
                               proc_dir_entry *parent)
{
    if (create_failure.strikes() || !path)
        return nullptr;
    const char *leaf = nullptr;
    proc_dir_entry *dir = split_path(path, parent, &leaf);
    size_t len = strlen(leaf);
    if (!dir || !dir->is_dir || len == 0 || len >= sizeof dir->name)
        return nullptr;
    if (child_named(dir, leaf, len)) {
        printk("%s: %s exists\n", who, leaf);
        return nullptr;
    }
    proc_dir_entry *e = entry_new(leaf, mode_with_defaults(mode));
    if (!e)
        return nullptr;
    e->parent = dir;
    e->next = dir->subdir;
    dir->subdir = e;
    return e;
}

struct ReadState {
    proc_dir_entry *entry;
    off_t pos;
};

// The page a read callback fills: exactly one page, followed by a canary.
char *page_get()
{
    auto *page = static_cast<char *>(malloc(PAGE_SIZE + page_canary));
    if (page) {
        memset(page, 0x6b, PAGE_SIZE); // a fresh page holds old contents, not zeros
        memset(page + PAGE_SIZE, canary_byte, page_canary);
    }
    return page;
}

void page_check_canary(const char *page, const proc_dir_entry *e)
{
    for (size_t i = 0; i < page_canary; i++)
        if (static_cast<unsigned char>(page[PAGE_SIZE + i]) != canary_byte)
            panic("proc_read: %s: read callback wrote past its page", e->name);
}

// One read call of a reader asking for nbytes at its position.  The
// callback is asked for at most PROC_BLOCK_SIZE bytes at a time, on a fresh
// page each time; when it leaves *start null it has written the file from
// its start and the bytes at the reader's position are served from the
// page.  A result below what was asked ends the file after this chunk.
long file_read_call(ReadState &rs, char *out, size_t nbytes)
{
    long served = 0;
    bool eof = false;
    while (nbytes > 0 && !eof) {
        int count = static_cast<int>(nbytes < PROC_BLOCK_SIZE ? nbytes : PROC_BLOCK_SIZE);
        char *page = page_get();
        if (!page)
            return served ? served : -ENOMEM;
        char *start = nullptr;
        int n = rs.entry->get_info(page, &start, rs.pos, count);
        page_check_canary(page, rs.entry);
        if (n < count)
            eof = true;
        if (n <= 0) {
            free(page);
            if (n < 0 && served == 0)
                served = n;
            break;
        }
        long avail;
        if (!start) {
            long total = n > static_cast<int>(PAGE_SIZE) ? static_cast<long>(PAGE_SIZE) : n;
            avail = total - static_cast<long>(rs.pos);
            if (avail > 0)
                start = page + rs.pos;
        } else if (start >= page && start < page + PAGE_SIZE) {
            avail = n;
            if (avail > page + PAGE_SIZE - start)
                avail = page + PAGE_SIZE - start;
        } else {
            printk("proc_read: %s: start outside the page\n", rs.entry->name);
            free(page);
            return served ? served : -EIO;
        }
        if (avail <= 0) {
            free(page);
            break;
        }
        if (avail > count)
            avail = count;
        memcpy(out + served, start, static_cast<size_t>(avail));
        free(page);
        rs.pos += avail;
        served += avail;
        nbytes -= static_cast<size_t>(avail);
    }
    return served;
}

} // namespace

extern "C" struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent)
{
    return entry_register("proc_mkdir", name, mode_dir, parent);
}

extern "C" struct proc_dir_entry *create_proc_entry(const char *name, unsigned short mode,
                                                    struct proc_dir_entry *parent)
{
    return entry_register("create_proc_entry", name, mode, parent);
}

extern "C" void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
    const char *leaf = nullptr;
    proc_dir_entry *dir = name ? split_path(name, parent, &leaf) : nullptr;
    proc_dir_entry **link = nullptr;
    if (dir && dir->is_dir)
        for (link = &dir->subdir; *link && strcmp((*link)->name, leaf) != 0;)
            link = &(*link)->next;
    if (!link || !*link) {
        printk("remove_proc_entry: %s not found\n", name ? name : "(null)");
        return;
    }
    proc_dir_entry *e = *link;
    *link = e->next;
    if (e->subdir)
        printk("remove_proc_entry: %s: removing a directory that is not empty\n", e->name);
    free_subtree(e);
}

extern "C" struct proc_dir_entry *proc_lookup(const char *path)
{
    if (!path)
        return nullptr;
    return walk_path(root, path, strlen(path));
}

extern "C" long proc_read(const char *path, char *buf, size_t cap, size_t chunk)
{
    proc_dir_entry *e = proc_lookup(path);
    if (!e)
        return -ENOENT;
    if (e->is_dir)
        return -err_isdir;
    if (!e->get_info)
        return -EIO;
    if (chunk == 0 || (!buf && cap))
        return -EINVAL;
    ReadState rs{e, 0};
    size_t total = 0;
    while (total < cap) {
        size_t want = cap - total < chunk ? cap - total : chunk;
        long r = file_read_call(rs, buf + total, want);
        if (r < 0)
            return total ? static_cast<long>(total) : r;
        if (r == 0)
            break;
        total += static_cast<size_t>(r);
    }
    return static_cast<long>(total);
}

extern "C" long proc_write(const char *path, const char *ubuf, unsigned long count)
{
    proc_dir_entry *e = proc_lookup(path);
    if (!e)
        return -ENOENT;
    if (e->is_dir || !e->write_proc)
        return -EIO;
    return e->write_proc(nullptr, ubuf, count, e->data);
}

extern "C" void proc_fail_nth_create(unsigned n) { create_failure.arm(n); }

extern "C" void proc_model_reset(void)
{
    if (root)
        free_subtree(root);
    root = entry_new("", mode_dir | mode_dir_default);
    proc_net = entry_new("net", mode_dir | mode_dir_default);
    proc_net->parent = root;
    root->subdir = proc_net;
    create_failure.disarm();
}

namespace {

// /proc and /proc/net exist from boot, before any test resets the model.
struct ProcBoot {
    ProcBoot() { proc_model_reset(); }
} proc_boot;

} // namespace
