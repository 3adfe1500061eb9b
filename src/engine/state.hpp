// The module-wide state of the engine.  It lives in the module's state
// section, which the loader zeroes before every load.
#pragma once

#include <cstdint>

#include "vok/vok.h"

namespace vok {

// The four shared tables, held aside while they are made or taken down.
struct TableSet {
    vok_brc_t **brc = nullptr;
    vok_ipc_t **ipc = nullptr;
    vok_dev_t **dev = nullptr;
    struct net_device *(*vlan)[VOK_VLAN_MAP_DIM] = nullptr;
};

struct ModuleState {
    vok_t kernel;         // the static kernel instance
    uint8_t attach_done;  // set by the first vok_kattach, never cleared
    vok_t *vok_list;      // per-client instances, newest first
    uint32_t module_word; // client_word of instances whose client named none
};

extern ModuleState state;

} // namespace vok
