// The one reader of received frames: Ethernet II with an optional 802.1Q
// tag, then IPv4 and its TCP or UDP header, read in place.
//
// Every read is bounded by the readable length the caller gives (the
// buffer's linear data).  A view is only built when the header it describes
// lies wholly inside that length, and every accessor of a view reads inside
// the bytes its constructor checked, so a caller that holds a view may read
// its fields without further tests.  Nothing here writes to a frame.
//
// Malformed headers and the refusal they lead to in `forward`:
//   - fewer than 14 bytes, or a type that is neither IPv4 nor 802.1Q:
//     EtherKind::other (counted as ether_type_unknown);
//   - 802.1Q with fewer than 18 bytes, or not carrying IPv4:
//     EtherKind::tagged_other (ether_type_1q_unknown);
//   - fewer than 20 bytes for IPv4, a header length below 5 words, or a
//     header that runs past the data: no Ipv4View (unknown_ipver);
//   - a TCP header shorter than 20 bytes or a UDP header shorter than 8:
//     transport_fits() is false (unknown_trans_protocol).
// The IPv4 total length is not consulted: bytes behind the packet (filler
// of a minimum-size frame) are carried along untouched.
#pragma once

#include <cstdint>

#include "net/protocols.hpp"
#include "platform/byteorder.hpp"

namespace vok {

enum class EtherKind {
    ipv4,         // IPv4, untagged or behind one 802.1Q tag
    tagged_other, // 802.1Q tag without IPv4 behind it, or cut short
    other,        // any other type, or shorter than an Ethernet header
};

// The layer-2 header of a received frame.  Filled by ether_view_read, and
// only meaningful when it answered EtherKind::ipv4.
struct EtherView {
    uint8_t *frame;     // first byte of the destination address
    uint32_t len;       // readable bytes from `frame` on
    uint32_t l3_offset; // 14, or 18 behind a tag
    bool tagged;
    uint16_t vid; // arrival VLAN id (low 12 bits of the tag); 0 untagged
};

[[gnu::always_inline]] inline EtherKind ether_view_read(uint8_t *frame, uint32_t len, EtherView &v)
{
    if (len < eth_hdr_len)
        return EtherKind::other;
    v.frame = frame;
    v.len = len;
    const uint16_t type = load_be16(frame + 12);
    if (type == ethertype_ipv4) {
        v.l3_offset = eth_hdr_len;
        v.tagged = false;
        v.vid = 0;
        return EtherKind::ipv4;
    }
    if (type != ethertype_8021q)
        return EtherKind::other;
    if (len < eth_hdr_len + vlan_tag_len || load_be16(frame + 16) != ethertype_ipv4)
        return EtherKind::tagged_other;
    v.l3_offset = eth_hdr_len + vlan_tag_len;
    v.tagged = true;
    v.vid = load_be16(frame + 14) & 0x0fffu;
    return EtherKind::ipv4;
}

// The tag control of an 802.1Q tag: the priority in the top three bits,
// the VLAN id below, as (prio << 13) | vid cut to 16 bits.  Nothing is
// masked: a caller whose priority or id may run past its field masks it
// first.
constexpr uint16_t vlan_tci(uint32_t prio, uint16_t vid)
{
    return static_cast<uint16_t>((prio << 13) | vid);
}

[[gnu::always_inline]] inline bool ether_dst_is_group(const EtherView &v)
{
    return (v.frame[0] & 0x01u) != 0;
}
[[gnu::always_inline]] inline uint8_t *ether_dst(const EtherView &v) { return v.frame; }
[[gnu::always_inline]] inline uint8_t *ether_src(const EtherView &v) { return v.frame + 6; }

// Priority of a received frame, 0 to 7: 0 behind a tag; else the IPv4
// precedence, or the top of an IPv6 traffic class, read from the first two
// bytes behind the Ethernet header.  A frame too short to hold them has
// priority 0.
[[gnu::always_inline]] inline uint32_t ether_rx_priority(const EtherView &v)
{
    if (v.tagged || v.len < v.l3_offset + 2)
        return 0;
    const uint8_t *l3 = v.frame + v.l3_offset;
    switch (l3[0] >> 4) {
    case 4:
        return l3[1] >> 5;
    case 6:
        return (l3[0] >> 1) & 0x7u;
    default:
        return 0;
    }
}

// An IPv4 header known to lie inside the data, with its transport header.
// Usable at any offset: the tunnel paths build one for an inner packet.
struct Ipv4View {
    uint8_t *iph = nullptr;
    uint8_t *th = nullptr; // iph + 4 * header length
    uint32_t th_avail = 0; // readable bytes from th on
};

// Builds the view of the IPv4 header at frame + offset.  False when the
// bytes there cannot hold one (see the top of this file); the version is not
// tested here.
[[gnu::always_inline]] inline bool ipv4_view_read(uint8_t *frame, uint32_t len, uint32_t offset,
                                                  Ipv4View &v)
{
    if (offset > len || len - offset < 20)
        return false;
    uint8_t *iph = frame + offset;
    const uint32_t hlen = (iph[0] & 0x0fu) * 4u;
    if (hlen < 20 || hlen > len - offset)
        return false;
    v.iph = iph;
    v.th = iph + hlen;
    v.th_avail = len - offset - hlen;
    return true;
}

// Copies a 6-byte Ethernet address into a frame (any alignment of either).
[[gnu::always_inline]] inline void ether_addr_copy(uint8_t *to, const uint8_t *from)
{
    store_raw32(to, load_raw32(from));
    store_raw16(to + 4, load_raw16(from + 4));
}

// The frame most often seen: untagged IPv4 with a 20-byte header (first
// byte 0x45) and at least a TCP header's 20 bytes behind it.  Fills the
// views and the priority exactly as ether_view_read, ether_rx_priority and
// ipv4_view_read fill them for such a frame, after one length test; false
// (nothing filled) for any other frame, which the general readers take.
[[gnu::always_inline]] inline bool common_frame_read(uint8_t *frame, uint32_t len, EtherView &eth,
                                                     uint32_t &prio, Ipv4View &ip)
{
    constexpr uint32_t ip_hdr_len = 20;
    constexpr uint32_t min_len = eth_hdr_len + ip_hdr_len + 20;
    if (len < min_len || load_be16(frame + 12) != ethertype_ipv4 || frame[eth_hdr_len] != 0x45)
        return false;
    eth = EtherView{frame, len, eth_hdr_len, false, 0};
    prio = frame[eth_hdr_len + 1] >> 5;
    ip.iph = frame + eth_hdr_len;
    ip.th = ip.iph + ip_hdr_len;
    ip.th_avail = len - eth_hdr_len - ip_hdr_len;
    return true;
}

[[gnu::always_inline]] inline unsigned ipv4_version(const Ipv4View &v) { return v.iph[0] >> 4; }
// More-fragments or a fragment offset; DF and the reserved bit do not count.
[[gnu::always_inline]] inline bool ipv4_is_fragment(const Ipv4View &v)
{
    return (load_be16(v.iph + 6) & 0x3fffu) != 0;
}
[[gnu::always_inline]] inline bool ipv4_dst_is_multicast(const Ipv4View &v)
{
    return (v.iph[16] & 0xf0u) == 0xe0u;
}
[[gnu::always_inline]] inline uint8_t ipv4_protocol(const Ipv4View &v) { return v.iph[9]; }
// Addresses and ports as they stand in the headers (network order kept).
[[gnu::always_inline]] inline uint32_t ipv4_saddr(const Ipv4View &v)
{
    return load_raw32(v.iph + 12);
}
[[gnu::always_inline]] inline uint32_t ipv4_daddr(const Ipv4View &v)
{
    return load_raw32(v.iph + 16);
}

// True for TCP or UDP whose fixed header (20 or 8 bytes) lies inside the
// data; only then may the port and flag accessors below be used.
[[gnu::always_inline]] inline bool transport_fits(const Ipv4View &v)
{
    switch (ipv4_protocol(v)) {
    case ipproto_tcp:
        return v.th_avail >= 20;
    case ipproto_udp:
        return v.th_avail >= 8;
    default:
        return false;
    }
}

[[gnu::always_inline]] inline uint16_t transport_sport(const Ipv4View &v)
{
    return load_raw16(v.th);
}
[[gnu::always_inline]] inline uint16_t transport_dport(const Ipv4View &v)
{
    return load_raw16(v.th + 2);
}
// Both ports as one word, exactly as they are stored (source port first).
[[gnu::always_inline]] inline uint32_t transport_ports(const Ipv4View &v)
{
    return load_raw32(v.th);
}
// FIN, SYN or RST: the segment opens or closes a connection and belongs to
// the connection tracking of the slow path.  False for UDP.
[[gnu::always_inline]] inline bool tcp_has_control_flags(const Ipv4View &v)
{
    return ipv4_protocol(v) == ipproto_tcp && (v.th[13] & 0x07u) != 0;
}

} // namespace vok
