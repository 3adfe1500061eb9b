/*
 * Judges packets and buffers after the code under test has handled them. The checksum functions
 * take raw IPv4 bytes and check lengths before they sum, so transport_csum relies on
 * ipv4_header_csum to bound the header first. The two snapshot classes copy state when constructed
 * and later report, as text, what differs from it; an empty string means no change.
 */
#include "support/frame_checks.hpp"

#include <cstring>
#include <sstream>

#include "platform/skbuff.h"
#include "vok/counters.h"

namespace vok::test {

namespace {

uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Sum of the pseudo-header of a segment of `seg_len` bytes.
uint32_t pseudo_header_sum(const uint8_t *iph, size_t seg_len)
{
    // Adds the four address halves, the protocol and the segment length without folding; ones_sum
    // takes the result as its start value and folds it.
    uint32_t sum = 0;
    for (size_t i = 12; i < 20; i += 2)
        sum += get16(iph + i);
    sum += iph[9];
    sum += static_cast<uint32_t>(seg_len);
    return sum;
}

} // namespace

const char *to_string(Csum c)
{
    switch (c) {
    case Csum::valid:
        return "valid";
    case Csum::invalid:
        return "invalid";
    case Csum::absent:
        return "absent";
    case Csum::truncated:
        return "truncated";
    }
    return "?";
}

Csum ipv4_header_csum(const uint8_t *iph, size_t avail)
{
    if (avail < 20)
        return Csum::truncated;
    const size_t hlen = size_t{iph[0] & 0x0fu} * 4;
    if (hlen < 20 || hlen > avail)
        return Csum::truncated;
    // The stored checksum is part of the sum, so an intact header gives 0xffff.
    return ones_sum(iph, hlen) == 0xffff ? Csum::valid : Csum::invalid;
}

Csum transport_csum(const uint8_t *iph, size_t avail)
{
    if (ipv4_header_csum(iph, avail) == Csum::truncated)
        return Csum::truncated;
    const size_t hlen = size_t{iph[0] & 0x0fu} * 4;
    const size_t total = get16(iph + 2);
    if (total < hlen || total > avail)
        return Csum::truncated;
    const size_t seg = total - hlen;
    const uint8_t *th = iph + hlen;
    // Eight bytes is the UDP header, which makes the read of its checksum at offset 6 stay inside
    // the segment.
    const size_t min_len = iph[9] == proto_tcp ? 20 : 8;
    if (seg < min_len)
        return Csum::truncated;
    // Must come before the sum, which would otherwise call a datagram sent without a checksum
    // invalid.
    if (iph[9] == proto_udp && get16(th + 6) == 0)
        return Csum::absent;
    if (iph[9] != proto_tcp && iph[9] != proto_udp)
        return Csum::invalid;
    return ones_sum(th, seg, pseudo_header_sum(iph, seg)) == 0xffff ? Csum::valid : Csum::invalid;
}

Bytes skb_bytes(const struct sk_buff *skb) { return Bytes(skb->data, skb->data + skb->len); }

FrameSnapshot::FrameSnapshot(const struct sk_buff *skb)
    : data_(skb->data), len_(skb->len), bytes_(skb_bytes(skb))
{
}

std::string FrameSnapshot::differences(const struct sk_buff *skb) const
{
    std::ostringstream out;
    if (skb->data != data_)
        out << "data pointer moved by " << (skb->data - data_) << "; ";
    if (skb->len != len_)
        out << "length " << len_ << " -> " << skb->len << "; ";
    // Limits the comparison to the old length, so bytes appended later show up only in the length
    // message.
    const size_t n = std::min<size_t>(len_, skb->end - data_);
    for (size_t i = 0; i < n; i++)
        if (data_[i] != bytes_[i]) {
            // The int conversions print numbers instead of characters, and std::dec restores
            // decimal for the next index.
            out << "byte " << i << " 0x" << std::hex << int{bytes_[i]} << " -> 0x" << int{data_[i]}
                << std::dec << "; ";
        }
    return out.str();
}

// The copy takes its size from vok_hit_cnt, so before_ must be at least that large.
CounterSnapshot::CounterSnapshot() { std::memcpy(before_.data(), vok_hit_cnt, sizeof vok_hit_cnt); }

int64_t CounterSnapshot::delta(unsigned pos) const
{
    return int64_t{vok_hit_cnt[pos]} - int64_t{before_[pos]};
}

std::string CounterSnapshot::moved() const
{
    std::string out;
    for (unsigned i = 0; i < VOK_HIT_COUNTERS; i++) {
        int64_t d = delta(i);
        if (d == 0)
            continue;
        if (!out.empty())
            out += ' ';
        out += vok_hit_names[i];
        out += d > 0 ? "+" : "";
        out += std::to_string(d);
    }
    return out;
}

} // namespace vok::test
