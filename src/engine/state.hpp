// The module-wide state of the engine.  It lives in the module's state
// section, which the loader zeroes before every load.
#pragma once

#include <cstdint>

#include "vok/vok.h"

namespace vok {

struct ModuleState {
    vok_t kernel;          // the static kernel instance
    uint8_t attach_done;   // set by the first vok_kattach, never cleared
    vok_t *vok_list;       // per-client instances, newest first
    uint32_t module_word;  // client_word of instances whose client named none
};

extern ModuleState state;

} // namespace vok
