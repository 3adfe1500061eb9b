// The module's forwarding counters and their printed names.
#include "status/counters.hpp"

#include <cstring>

#include "platform/module.h"

// Zero at every load: the loader clears the module's state section.
MODULE_STATE uint32_t vok_hit_cnt[VOK_HIT_COUNTERS];

const char *const vok_hit_names[VOK_HIT_COUNTERS] = {
#define VOK_HIT_NAME(name, when) #name,
    VOK_HIT_COUNTER_LIST(VOK_HIT_NAME)
#undef VOK_HIT_NAME
};

namespace vok {

// Called by every per-client attach.  A frame counted while the array is
// being cleared may be lost; the counters are statistics, not accounts.
void hit_reset_all() { std::memset(vok_hit_cnt, 0, sizeof vok_hit_cnt); }

} // namespace vok
