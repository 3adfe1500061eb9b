// The vok module: its load and unload routines, as the kernel calls them.
#pragma once

#include "platform/module.h"

extern "C" {
// Load routine: creates /proc/net/vok, the kernel instance and its status
// files, and publishes kvih and vok_attach_fn.  0, or -1.
int vok_init(void);
// Unload routine: tears everything down, then empties the two globals.
void vok_exit(void);

// The module as the platform's loader sees it.
extern const struct kmodule vok_module;
}
