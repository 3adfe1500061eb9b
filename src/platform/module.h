/*
 * Module load and unload: the loader itself is public (include/vok/module.h);
 * this adds what a module's own code uses.
 *
 * A module marks every static it owns with MODULE_STATE; those statics live
 * in one section that kmod_load fills with zeros before it calls the
 * module's init routine, so that each load starts from a fresh module.
 */
#ifndef VOK_PLATFORM_MODULE_H
#define VOK_PLATFORM_MODULE_H

#include "vok/module.h"

#define MODULE_STATE __attribute__((section("vok_module_state")))

#endif
