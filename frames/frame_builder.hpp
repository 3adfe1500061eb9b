// Building frames on the host, for the tests, the tools, the benchmarks and
// the fuzz targets: Ethernet (with 802.1Q tags), IPv4 (with options), TCP
// (with options), UDP, ICMP, ARP, and L2TP version 2 data messages carrying
// PPP.  Every checksum is computed over the whole header and payload, never
// updated incrementally, and no code of the engine is used.  Addresses and
// ports are numeric (host order) in this interface; the builder writes them
// in network order.
//
// Two ways in: one function per layer (ipv4_packet, tcp_segment, ...,
// ether_frame), and build_frame, which makes a whole frame from one
// description (EtherSpec, Ipv4Spec) through the same functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "net/protocols.hpp"

namespace vok::frames {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

// The one's-complement sum of bytes [p, p + n) on top of `start`, folded to
// 16 bits (not complemented); an odd last byte is padded with zero.
uint16_t ones_sum(const uint8_t *p, size_t n, uint32_t start = 0);

// The Internet checksum (RFC 1071) of data, with `sum` as the starting
// 32-bit partial sum; returns the complemented 16-bit result.
uint16_t inet_checksum(std::span<const uint8_t> data, uint32_t sum = 0);

// An IPv4 address a.b.c.d as a number (host order).
constexpr uint32_t ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

// The value a field holds when its network-order bytes are read as they
// stand in memory: the form the caches keep addresses and ports in.
uint32_t wire32(uint32_t host_value);
uint16_t wire16(uint16_t host_value);

// The protocol numbers and EtherTypes of src/net/protocols.hpp, under the
// names the builder's users know them by.
constexpr uint8_t proto_icmp = ipproto_icmp;
constexpr uint8_t proto_tcp = ipproto_tcp;
constexpr uint8_t proto_udp = ipproto_udp;
constexpr uint8_t proto_gre = ipproto_gre;

struct Ipv4Header {
    uint32_t src = 0;
    uint32_t dst = 0;
    uint8_t proto = 0;
    uint8_t tos = 0;
    uint8_t ttl = 64;
    uint16_t id = 0;
    uint16_t frag = 0x4000; // flags and fragment offset: DF by default
    uint8_t version = 4;
    std::optional<uint8_t> ihl = std::nullopt; // header length field; default from the options
    Bytes options = {};                        // padded with zeros to a multiple of 4
};

// An IPv4 header (20 bytes and the options) in front of the payload, with
// total length and header checksum filled in.
Bytes ipv4_packet(const Ipv4Header &ip, std::span<const uint8_t> payload);

constexpr uint8_t tcp_fin = 0x01;
constexpr uint8_t tcp_syn = 0x02;
constexpr uint8_t tcp_rst = 0x04;
constexpr uint8_t tcp_psh = 0x08;
constexpr uint8_t tcp_ack = 0x10;

struct TcpHeader {
    uint16_t sport = 0;
    uint16_t dport = 0;
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint8_t flags = tcp_ack;
    uint16_t window = 65535;
    Bytes options = {}; // padded with zeros to a multiple of 4
};

// A TCP segment with its checksum over the pseudo-header of src and dst.
Bytes tcp_segment(uint32_t src, uint32_t dst, const TcpHeader &tcp, std::span<const uint8_t> payload);

// A UDP datagram.  Without a checksum the field is zero ("none"); a
// computed checksum of zero is sent as 0xFFFF.
Bytes udp_datagram(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport,
                   std::span<const uint8_t> payload, bool with_checksum = true);

// An ICMP message with an identifier and sequence number (an echo request,
// type 8, or reply, type 0, with code 0 by default).
Bytes icmp_echo(uint8_t type, uint16_t id, uint16_t seq, std::span<const uint8_t> payload,
                uint8_t code = 0);

struct L2tpSession {
    uint16_t tunnel_id = 0;
    uint16_t session_id = 0;
    bool length_bit = false; // carry the Length field
};

// An L2TP version 2 header as `flags` (the whole first word: T, L, S, O
// and the version) asks for: Length (L: `length`, or the header and the
// `payload_len` bytes that follow it), Tunnel ID, Session ID, Ns and Nr
// (S), an Offset Size of 2 and a zero pad (O).
struct L2tpHeader {
    uint16_t flags = 0x0002;
    uint16_t tunnel_id = 0;
    uint16_t session_id = 0;
    std::optional<uint16_t> length = std::nullopt;
    uint16_t ns = 0;
    uint16_t nr = 0;
};
Bytes l2tp_header(const L2tpHeader &h, size_t payload_len);

// An L2TP version 2 data message (no sequence numbers, no offset) with the
// PPP header FF 03 00 21 in front of an IPv4 packet.
Bytes l2tp_ppp_message(const L2tpSession &session, std::span<const uint8_t> ipv4);

constexpr uint16_t ether_type_ipv4 = ethertype_ipv4;
constexpr uint16_t ether_type_arp = ethertype_arp;
constexpr uint16_t ether_type_8021q = ethertype_8021q;
constexpr uint16_t ether_type_ipv6 = ethertype_ipv6;

// An Ethernet frame: an 802.1Q tag for each tag control value (outermost
// first) in front of `type`.
Bytes ether_frame(const Mac &dst, const Mac &src, std::span<const uint16_t> tags, uint16_t type,
                  std::span<const uint8_t> payload);
// The same with at most one tag.
Bytes ether_frame(const Mac &dst, const Mac &src, uint16_t type, std::span<const uint8_t> payload,
                  std::optional<uint16_t> tci = std::nullopt);

// An ARP request (who has target_ip, tell sender) as the payload of a frame.
Bytes arp_request(const Mac &sender_mac, uint32_t sender_ip, uint32_t target_ip);

// ---- whole frames from one description ------------------------------------

// An IPv4 packet: header, transport header and payload.  For TCP the TCP
// fields, for UDP the ports, for ICMP type and code with sport and dport
// as identifier and sequence; any other protocol carries the payload alone.
struct Ipv4Spec {
    uint8_t version = 4;
    std::optional<uint8_t> ihl; // header length field; default from options
    uint8_t tos = 0;
    uint16_t id = 0x1234;
    uint16_t frag = 0x4000; // flags and fragment offset (DF)
    uint8_t ttl = 64;
    uint8_t proto = proto_tcp;
    uint32_t saddr = ip4(198, 18, 0, 10);
    uint32_t daddr = ip4(198, 19, 0, 20);
    Bytes options = {}; // padded with zeros to a multiple of 4

    uint16_t sport = 40000;
    uint16_t dport = 80;
    uint8_t tcp_flags = tcp_ack | tcp_psh;
    uint32_t seq = 0x01020304;
    uint32_t ack = 0x0a0b0c0d;
    uint16_t window = 0xfaf0;
    Bytes tcp_options;        // padded with zeros to a multiple of 4
    bool udp_checksum = true; // false: the UDP checksum field is 0
    uint8_t icmp_type = 8;    // echo request
    uint8_t icmp_code = 0;

    Bytes payload = Bytes{'v', 'o', 'k', '!', 0, 1, 2, 3, 0xff, 0xfe};
};

// The Ethernet layer in front of a payload.
struct EtherSpec {
    Mac dst = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    Mac src = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    std::vector<uint16_t> tags;      // tag control of each 802.1Q tag, outermost first
    uint16_t type = ether_type_ipv4; // type behind the tags
};

// IPv4 header, transport header and payload, with valid checksums.
Bytes build_ipv4(const Ipv4Spec &ip);
// Ethernet header (and tags) followed by the payload as given.
Bytes build_ether(const EtherSpec &eth, const Bytes &payload);
// The two together.
Bytes build_frame(const EtherSpec &eth, const Ipv4Spec &ip);

// Offset of the first byte behind the Ethernet header and its tags.
size_t l3_offset(const EtherSpec &eth);

} // namespace vok::frames
