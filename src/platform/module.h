/*
 * Module load and unload, as the kernel does them.
 *
 * A module marks every static it owns with MODULE_STATE; those statics live
 * in one section that kmod_load fills with zeros before it calls the
 * module's init routine, so that each load starts from a fresh module.
 * kmod_unload calls the exit routine.  An init routine that fails leaves
 * the module not loaded (its exit routine is never called for that load).
 */
#ifndef VOK_PLATFORM_MODULE_H
#define VOK_PLATFORM_MODULE_H

#ifdef __cplusplus
extern "C" {
#endif

#define MODULE_STATE __attribute__((section("vok_module_state")))

struct kmodule {
    const char *name;
    int (*init)(void);
    void (*exit)(void);
    char *state_begin;
    char *state_end;
};

/* Zeroes the module's statics and runs init; returns its result.  A module
 * that is loaded already is refused with -EEXIST (-17). */
int kmod_load(const struct kmodule *mod);
/* Runs exit; a module that is not loaded is ignored. */
void kmod_unload(const struct kmodule *mod);
int kmod_is_loaded(const struct kmodule *mod);
/* Model: forgets which modules are loaded (no exit routine runs). */
void kmod_model_reset(void);

#ifdef __cplusplus
}
#endif

#endif
