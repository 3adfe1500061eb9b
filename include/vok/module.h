/*
 * Loading and unloading the vok module, as the kernel does it, and the two
 * kernel globals through which the kernel's hooks and the drivers reach the
 * engine.
 *
 * A harness loads the engine with kmod_load(&vok_module) on a model reset
 * with kernel_model_reset() (vok/model.h).  The load creates /proc/net/vok,
 * the kernel instance and its status files, and publishes kvih and
 * vok_attach_fn; a driver then obtains its own instance with
 * vok_attach_fn(osh, name, NULL, callback, argument) and gives it back with
 * its operation table's detach.  kmod_unload(&vok_module) tears everything
 * down (device records, client instances, whose detach callbacks are
 * called, cache entries, tables, status files) and empties both globals.
 *
 * A load starts from a fresh module: the module's own statics are zeroed
 * before its load routine runs.  Load, attach, detach and unload run in
 * process context, never inside a bottom-half section.
 */
#ifndef VOK_MODULE_H
#define VOK_MODULE_H

#include "vok/api.h"
#include "vok/vok.h"

#ifdef __cplusplus
extern "C" {
#endif

VOK_API_BEGIN

/* A loadable module: its load routine (0 on success), its unload routine,
 * and the bounds of the section holding its statics, zeroed at each load
 * (both null: nothing to zero). */
struct kmodule {
    const char *name;
    int (*init)(void);
    void (*exit)(void);
    char *state_begin;
    char *state_end;
};

/* Zeroes the module's statics and runs its load routine; returns its
 * result.  A module that is loaded already is refused with -EEXIST (-17).
 * A load routine that fails leaves the module not loaded (its unload
 * routine is not called for that load). */
int kmod_load(const struct kmodule *mod);
/* Runs the unload routine; a module that is not loaded is ignored. */
void kmod_unload(const struct kmodule *mod);
int kmod_is_loaded(const struct kmodule *mod);
/* Model: forgets which modules are loaded (no unload routine runs). */
void kmod_model_reset(void);

/* The vok module.  Its load fails (-1) only when the kernel instance
 * cannot be made; a missing /proc/net/vok halts the system (panic). */
extern const struct kmodule vok_module;

/* The kernel instance, used by the kernel's NAT and bridge code; set by
 * the load, null before it and after the unload.  It finds no entry and
 * adds none until the first client has attached (the tables are made
 * then). */
extern vok_t *kvih;
/* The per-client attach function (_vok_attach, vok/vok.h) while the module
 * is loaded, null otherwise. */
extern vok_attach_fn_t vok_attach_fn;

VOK_API_END

#ifdef __cplusplus
}
#endif

#endif /* VOK_MODULE_H */
