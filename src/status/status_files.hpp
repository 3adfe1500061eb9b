// The two status files in /proc/net/vok: "ipc" (counters and connections)
// and "pppox_stat" (connections with their tunnel counts).
#pragma once

#include "platform/proc.h"
#include "vok/vok.h"

namespace vok {

// /proc/net/vok, made by the module's init routine.
extern struct proc_dir_entry *proc_net_vok;

// Creates "ipc" then "pppox_stat"; a failure halts the system.  Returns 0.
int vok_proc_create_files();
// Removes both files.  Returns 0.
int vok_proc_remove_files();

// Read handlers (get_info form): write the whole text from buffer[0], which
// must be one page, and return its length; start and offset are unused.  A
// listing ends with "\n Buffer too short, truncate output.\n" after the
// first entry line that takes the text past length - 300; a length above a
// page is taken as a page, so the text always fits the page.
int proc_net_vok_ipc_read(char *buffer, char **start, off_t offset, int length);
int proc_net_vok_pppox_stat_read(char *buffer, char **start, off_t offset, int length);
// Write handlers: count when the text was taken (command or not); -EINVAL
// for a null buffer, more than a page, or a full page not ending in NUL;
// -ENOMEM without a free page; -EFAULT when the user range cannot be read.
// Only the exact text "reset_stat" is a command: on pppox_stat it zeroes
// every connection's ToWAN and ToLAN counts, on ipc it only logs.
int proc_net_vok_ipc_write(struct file *file, const char *buffer, unsigned long count, void *data);
int proc_net_vok_pppox_stat_write(struct file *file, const char *buffer, unsigned long count,
                                  void *data);

} // namespace vok
