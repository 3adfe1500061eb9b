/*
 * The proc file system model.
 *
 * Entries form a tree below the root; proc_net is the /proc/net directory.
 * A file has the older read callback get_info(page, start, offset, length)
 * and a write callback write_proc(file, user buffer, count, data).
 * proc_read serves a reader as the kernel does for get_info files: it
 * hands the callback one page and asks for at most PROC_BLOCK_SIZE bytes
 * per call, then serves the reader's position out of the text the callback
 * produced.  proc_write passes a pointer into the user address space model
 * (uaccess.h).
 */
#ifndef VOK_PLATFORM_PROC_H
#define VOK_PLATFORM_PROC_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef PAGE_SIZE
#define PAGE_SIZE 4096u
#endif
#define PROC_BLOCK_SIZE (PAGE_SIZE - 1024u)

struct file;
struct proc_dir_entry;

typedef int(get_info_t)(char *page, char **start, off_t offset, int length);
typedef int(write_proc_t)(struct file *file, const char *buffer, unsigned long count, void *data);

struct proc_dir_entry {
    char name[32];
    unsigned short mode;
    get_info_t *get_info;
    write_proc_t *write_proc;
    void *data;
    void *owner;
    struct proc_dir_entry *parent;
    struct proc_dir_entry *subdir;
    struct proc_dir_entry *next;
    int is_dir;
};

extern struct proc_dir_entry *proc_net;

/* A null parent means /proc itself; a name may hold a relative path
 * ("net/vok") whose directories exist.  Both refuse (null) an empty name,
 * a name of 32 bytes or more, a missing directory, and a name that the
 * directory holds already (logged "<function>: <name> exists").  The mode
 * is stored with the defaults filled in: no type means a regular file
 * (S_IFREG), no permission bits mean 0444 (0555 for a directory). */
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent);
struct proc_dir_entry *create_proc_entry(const char *name, unsigned short mode,
                                         struct proc_dir_entry *parent);
/* Removes and frees the entry; a directory goes with everything below it
 * (logged as not empty).  An absent entry is logged
 * ("remove_proc_entry: <name> not found") and nothing else happens. */
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);

/* Model access. */
/* Entry by path relative to /proc, e.g. "net/vok/ipc"; null when absent. */
struct proc_dir_entry *proc_lookup(const char *path);
/* Reads the file from its start in chunks of `chunk` bytes (as a reader's
 * read calls would) into buf (at most cap bytes); returns the byte count,
 * or a negative error number: -ENOENT (absent), -EISDIR (a directory),
 * -EIO (no read callback), -EINVAL (chunk 0), or the callback's own
 * negative result.  Each callback call gets a fresh page (not zeroed); a
 * callback that writes past the page is fatal. */
long proc_read(const char *path, char *buf, size_t cap, size_t chunk);
/* Calls the file's write callback with (null file, ubuf, count, data) and
 * returns its result; copies nothing itself.  -ENOENT when the file is
 * absent, -EIO when it has no write callback. */
long proc_write(const char *path, const char *ubuf, unsigned long count);
/* The nth next proc_mkdir or create_proc_entry fails; 0 disarms. */
void proc_fail_nth_create(unsigned n);
/* Model: a tree holding only the root and "net" (proc_net). */
void proc_model_reset(void);

#ifdef __cplusplus
}
#endif

#endif
