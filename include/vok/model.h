/*
 * The platform model as a whole: one call that returns every part of it
 * (log, jiffies, settings, proc tree, user space, pages, packets, devices,
 * OS-layer accounting, bottom halves, random bytes) to the state of a freshly booted
 * kernel.  A harness calls it before it loads the module, and again when it
 * is done: it frees every device, packet buffer, OS-layer block and proc
 * entry still held, and forgets that the module was loaded (no unload
 * routine runs), so it is no substitute for kmod_unload.
 */
#ifndef VOK_MODEL_H
#define VOK_MODEL_H

#include "vok/api.h"

#ifdef __cplusplus
extern "C" {
#endif

VOK_API_BEGIN

void kernel_model_reset(void);

VOK_API_END

#ifdef __cplusplus
}
#endif

#endif
