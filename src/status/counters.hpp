// Forwarding counters: one array of 29 for the whole module (the list is
// include/vok/counters.h), incremented with a plain read-modify-write at
// exactly one place each.
#pragma once

#include "vok/vok.h"

namespace vok {

// The counters by name, in the order of the public list.
enum class Hit : unsigned {
#define VOK_HIT_AS_ENUMERATOR(name, when) name = VOK_HIT_##name,
    VOK_HIT_COUNTER_LIST(VOK_HIT_AS_ENUMERATOR)
#undef VOK_HIT_AS_ENUMERATOR
};

static_assert(VOK_HIT_COUNTER_END == VOK_HIT_COUNTERS);

[[gnu::always_inline]] inline void hit(Hit h) { vok_hit_cnt[static_cast<unsigned>(h)]++; }

void hit_reset_all();

} // namespace vok
