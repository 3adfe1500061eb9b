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

int proc_net_vok_ipc_read(char *buffer, char **start, off_t offset, int length);
int proc_net_vok_pppox_stat_read(char *buffer, char **start, off_t offset, int length);
int proc_net_vok_ipc_write(struct file *file, const char *buffer, unsigned long count, void *data);
int proc_net_vok_pppox_stat_write(struct file *file, const char *buffer, unsigned long count,
                                  void *data);

} // namespace vok
