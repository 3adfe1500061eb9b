// What the frame-path tests check frames with: an independent checksum
// checker, and snapshots that prove a refused frame was left alone.  The
// frames themselves come from the shared builder (frames/frame_builder.hpp).
//
// The checker sums a packet from scratch: a plain one's-complement sum over
// the IPv4 header, and over the transport segment with its pseudo-header.
// It uses no code of the engine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frames/frame_builder.hpp"
#include "vok/vok.h"

struct sk_buff;

namespace vok::test {

// The frames are built by the shared frame builder.
using namespace vok::frames;

enum class Csum { valid, invalid, absent, truncated };
const char *to_string(Csum c);

// The IPv4 header checksum of the packet at iph (avail bytes readable).
Csum ipv4_header_csum(const uint8_t *iph, size_t avail);
// The TCP or UDP checksum over the segment that the IPv4 total length
// gives, with its pseudo-header; `absent` for a UDP checksum of zero.
Csum transport_csum(const uint8_t *iph, size_t avail);

// The frame held by a packet buffer.
Bytes skb_bytes(const struct sk_buff *skb);

// What a buffer looked like: data pointer, length and bytes.
class FrameSnapshot {
public:
    explicit FrameSnapshot(const struct sk_buff *skb);
    // Empty when the buffer is as it was, else what changed.
    std::string differences(const struct sk_buff *skb) const;

private:
    const unsigned char *data_;
    unsigned int len_;
    Bytes bytes_;
};

// All forwarding counters at one moment.
class CounterSnapshot {
public:
    CounterSnapshot();
    // Counters that moved since the snapshot, as "name+delta" joined by
    // spaces, in position order ("" when none moved).
    std::string moved() const;
    // The change of counter `pos` since the snapshot.
    int64_t delta(unsigned pos) const;

private:
    std::array<uint32_t, VOK_HIT_COUNTERS> before_;
};

} // namespace vok::test
