/*
 * The kernel-side hooks around the engine: the two globals that the module
 * publishes at load and empties at unload.
 */
#ifndef VOK_PLATFORM_HOOKS_H
#define VOK_PLATFORM_HOOKS_H

#include "vok/vok.h"

#ifdef __cplusplus
extern "C" {
#endif

extern vok_t *kvih;
extern vok_attach_fn_t vok_attach_fn;

#ifdef __cplusplus
}
#endif

#endif
