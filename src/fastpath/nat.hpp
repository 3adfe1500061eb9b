// Connection rewrite: the cached address and port translation with
// incremental checksum updates, and the last-use stamp.
#pragma once

#include <cstdint>

#include "vok/vok.h"

namespace vok {

// Applies the entry's translation to the IPv4 packet at `iph`.  Returns 1
// for TCP and UDP (also when no translation bit is set), 0 for any other
// protocol (nothing changed).  The caller has checked that the IPv4 and
// transport headers lie inside the frame.
int vok_nat_action(uint8_t *iph, const vok_ipc_t *entry);

// Stamps the entry and its brcp bridge entry with the current jiffies.
void vok_stamp(vok_ipc_t *entry);

} // namespace vok
