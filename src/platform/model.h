/*
 * The platform model as a whole: one call that returns every part of it
 * (log, jiffies, settings, proc tree, user space, pages, packets, devices,
 * OS-layer accounting, bottom halves) to the state of a freshly booted
 * kernel.  Tests call it before they load the module.
 */
#ifndef VOK_PLATFORM_MODEL_H
#define VOK_PLATFORM_MODEL_H

#ifdef __cplusplus
extern "C" {
#endif

void kernel_model_reset(void);

#ifdef __cplusplus
}
#endif

#endif
