/*
 * The kernel-side hooks around the engine: the two globals that the module
 * publishes at load and empties at unload (declared in include/vok/module.h).
 */
#ifndef VOK_PLATFORM_HOOKS_H
#define VOK_PLATFORM_HOOKS_H

#include "vok/module.h"

#endif
