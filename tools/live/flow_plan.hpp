// From a tracked connection to the two connection cache entries that carry
// it: which translation it needs, whether it is settled enough to take
// over, and the records themselves.  Pure functions of their inputs.
#pragma once

#include <cstdint>
#include <string>

#include "conntrack.hpp"
#include "vok/vok.h"

namespace vok::live {

enum class Translation { none, snat, dnat, both };

// What the kernel's NAT did to the connection, read from its two tuples: a
// reply that returns to another source than the original one means source
// translation; a reply that comes from another destination means
// destination translation.
Translation translation_of(const CtFlow &flow);

// A connection the fast path may take over: its NAT is settled (both
// translation steps done), it is assured, and a TCP connection is
// established.  Anything else stays with the kernel.
bool is_settled(const CtFlow &flow);

// Where the frames of one direction leave.
struct Egress {
    struct net_device *dev = nullptr; // the port
    uint8_t dhost[6] = {};            // next hop's MAC
    uint8_t shost[6] = {};            // the port's own MAC (or its bridge's)
    uint16_t vid = 0;                 // non-zero: leaves tagged with this VLAN id
    vok_brc_t *brcp = nullptr;        // the next hop's bridge entry, behind a bridge
    bool operator==(const Egress &o) const;
};

// The address each direction's frames are delivered to once translated:
// the original direction goes to the reply's source, the reply direction
// to the original source.
uint32_t orig_destination(const CtFlow &flow);
uint32_t reply_destination(const CtFlow &flow);

struct EntryPair {
    vok_ipc_t orig{};  // keyed by the original tuple
    vok_ipc_t reply{}; // keyed by the reply tuple
};

// The two records for a connection with translation `t` (not `both`).
// Frames that arrive tagged leave untagged; `now` is the initial `live`.
EntryPair build_entries(const CtFlow &flow, Translation t, const Egress &orig_out,
                        const Egress &reply_out, uint32_t now);

// "tcp 198.18.1.2:40000 -> 198.19.2.2:5001" (original direction).
std::string describe(const CtFlow &flow);
std::string ip_text(uint32_t ip);

} // namespace vok::live
