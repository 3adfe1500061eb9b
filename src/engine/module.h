/*
 * The vok module's load and unload routines; its descriptor, vok_module,
 * is public (include/vok/module.h).  C-compatible.
 */
#ifndef VOK_ENGINE_MODULE_H
#define VOK_ENGINE_MODULE_H

#include "platform/module.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Load routine: creates /proc/net/vok, the kernel instance and its status
 * files, and publishes kvih and vok_attach_fn.  0, or -1. */
int vok_init(void);
/* Unload routine: tears everything down, then empties the two globals. */
void vok_exit(void);

#ifdef __cplusplus
}
#endif

#endif
