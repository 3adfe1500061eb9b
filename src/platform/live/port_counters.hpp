// What a live port counts, and the loss counts in the form `vok status`
// and the stop log print them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vok::live {

struct PortCounters {
    uint64_t rx_frames = 0;
    uint64_t rx_bytes = 0;
    uint64_t rx_csum_completed = 0; // sender left the checksum to the device
    uint64_t rx_vlan_restored = 0;  // tag put back from the packet metadata
    uint64_t rx_truncated = 0;      // dropped: the ring held only part of it
    uint64_t rx_ring_drops = 0;     // dropped by the kernel: the packet ring was full
    uint64_t rx_ring_freezes = 0;   // times the kernel found the packet ring frozen (full)
    uint64_t rx_xsk_frames = 0;     // of rx_frames, taken from the AF_XDP socket
    uint64_t rx_xsk_ring_full = 0;  // dropped by the kernel: the AF_XDP receive ring was full
    uint64_t rx_xsk_fill_empty = 0; // dropped by the kernel: no free AF_XDP buffer
    uint64_t rx_xsk_dropped = 0;    // dropped by the kernel for any other reason (too long)
    uint64_t tx_frames = 0;
    uint64_t tx_bytes = 0;
    uint64_t tx_dropped = 0;  // socket queue full, or port down
    uint64_t tx_oversize = 0; // longer than a batch slot
    uint64_t tx_errors = 0;   // refused by the socket for another reason
    uint64_t tx_full = 0;     // found the transmit batch full (sent early, or dropped)
};

struct NamedCount {
    const char *name;
    uint64_t value;
};

// Every frame the port lost or had to treat out of turn, by cause, in a
// fixed order: the ring losses (packet ring drops and freezes, the AF_XDP
// ring, fill and other drops) and the transmit side (errors, full batch).
std::vector<NamedCount> port_drop_counts(const PortCounters &c);

// "name value name value ..."
std::string format_counts(const std::vector<NamedCount> &counts);

} // namespace vok::live
