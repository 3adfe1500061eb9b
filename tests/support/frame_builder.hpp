// A small frame builder for the frame-path tests, an independent checksum
// checker, and snapshots that prove a refused frame was left alone.
//
// The builder writes Ethernet II, one or more 802.1Q tags, IPv4 (with
// options), and TCP, UDP or ICMP with a payload, all checksums filled in.
// The checker sums a packet from scratch: a plain one's-complement sum over
// the IPv4 header, and over the transport segment with its pseudo-header.
// Neither uses any code of the engine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vok/vok.h"

struct sk_buff;

namespace vok::test {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

constexpr uint8_t proto_icmp = 1;
constexpr uint8_t proto_tcp = 6;
constexpr uint8_t proto_udp = 17;
constexpr uint8_t proto_gre = 47;

constexpr uint8_t tcp_fin = 0x01;
constexpr uint8_t tcp_syn = 0x02;
constexpr uint8_t tcp_rst = 0x04;
constexpr uint8_t tcp_psh = 0x08;
constexpr uint8_t tcp_ack = 0x10;

// An IPv4 address a.b.c.d as a number (host order).
constexpr uint32_t ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

// The value a field holds when its network-order bytes are read as they
// stand in memory: the form the caches keep addresses and ports in.
uint32_t wire32(uint32_t host_value);
uint16_t wire16(uint16_t host_value);

// An IPv4 packet: header, transport header and payload.  Addresses and
// ports are numbers (host order); the builder writes them big-endian.
struct Ipv4Spec {
    uint8_t version = 4;
    std::optional<uint8_t> ihl;     // header length field; default from options
    uint8_t tos = 0;
    uint16_t id = 0x1234;
    uint16_t frag = 0x4000;         // flags and fragment offset (DF)
    uint8_t ttl = 64;
    uint8_t proto = proto_tcp;
    uint32_t saddr = ip4(198, 18, 0, 10);
    uint32_t daddr = ip4(198, 19, 0, 20);
    Bytes options;                  // padded with zeros to a multiple of 4

    uint16_t sport = 40000;
    uint16_t dport = 80;
    uint8_t tcp_flags = tcp_ack | tcp_psh;
    uint32_t seq = 0x01020304;
    uint32_t ack = 0x0a0b0c0d;
    uint16_t window = 0xfaf0;
    Bytes tcp_options;              // padded with zeros to a multiple of 4
    bool udp_checksum = true;       // false: the UDP checksum field is 0
    uint8_t icmp_type = 8;          // echo request
    uint8_t icmp_code = 0;

    Bytes payload = Bytes{'v', 'o', 'k', '!', 0, 1, 2, 3, 0xff, 0xfe};
};

// The Ethernet layer in front of a payload.
struct EtherSpec {
    Mac dst = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    Mac src = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    std::vector<uint16_t> tags;     // tag control of each 802.1Q tag, outermost first
    uint16_t type = 0x0800;         // type behind the tags
};

// IPv4 header, transport header and payload, with valid checksums.
Bytes build_ipv4(const Ipv4Spec &ip);
// Ethernet header (and tags) followed by the payload as given.
Bytes build_ether(const EtherSpec &eth, const Bytes &payload);
// The two together.
Bytes build_frame(const EtherSpec &eth, const Ipv4Spec &ip);

// Offset of the first byte behind the Ethernet header and its tags.
size_t l3_offset(const EtherSpec &eth);

// The one's-complement sum of bytes [p, p + n), folded to 16 bits (not
// complemented); an odd last byte is padded with zero.
uint16_t ones_sum(const uint8_t *p, size_t n, uint32_t start = 0);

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
