// Module load and unload of the platform model.
#include "platform/module.h"

#include <cstring>
#include <set>

namespace {

// Tracks loaded modules by descriptor address, so that a load zeroes the state and runs init once,
// and an unload runs exit only for a loaded module.
std::set<const kmodule *> loaded;

} // namespace

extern "C" int kmod_load(const struct kmodule *mod)
{
    if (!mod)
        return -22;
    if (loaded.count(mod))
        return -17;
    if (mod->state_begin && mod->state_end > mod->state_begin)
        memset(mod->state_begin, 0, static_cast<size_t>(mod->state_end - mod->state_begin));
    int r = mod->init ? mod->init() : 0;
    // A module whose init fails stays out of the set: its exit never runs, and it may be loaded
    // again.
    if (r == 0)
        loaded.insert(mod);
    return r;
}

extern "C" void kmod_unload(const struct kmodule *mod)
{
    if (!mod || !loaded.count(mod))
        return;
    if (mod->exit)
        mod->exit();
    loaded.erase(mod);
}

extern "C" int kmod_is_loaded(const struct kmodule *mod) { return loaded.count(mod) ? 1 : 0; }

extern "C" void kmod_model_reset(void) { loaded.clear(); }
