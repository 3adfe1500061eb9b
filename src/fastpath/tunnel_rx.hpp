// Tunnel-receive fast path: a frame claimed by the tunnel classification is
// checked, translated, stripped of its outer headers, given a new Ethernet
// header and sent.
#pragma once

#include <cstdint>

#include "vok/vok.h"

namespace vok {

// 0 when consumed; ZUTE_ERROR when refused (frame unchanged).
int vok_pppox_forward(vok_t *vi, struct sk_buff *skb, uint32_t offset);

} // namespace vok
