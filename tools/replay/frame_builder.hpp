// Building frames on the host: Ethernet (with an optional 802.1Q tag),
// IPv4, TCP, UDP, ICMP echo, ARP, and L2TP version 2 data messages carrying
// PPP.  Every checksum is computed over the whole header and payload, never
// updated incrementally.  Addresses and ports are numeric (host order) in
// this interface; the builder writes them in network order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vok::tools {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

// The Internet checksum (RFC 1071) of data, with `sum` as the starting
// 32-bit partial sum; returns the complemented 16-bit result.
uint16_t inet_checksum(std::span<const uint8_t> data, uint32_t sum = 0);

constexpr uint8_t ip_proto_icmp = 1;
constexpr uint8_t ip_proto_tcp = 6;
constexpr uint8_t ip_proto_udp = 17;

struct Ipv4Header {
    uint32_t src = 0;
    uint32_t dst = 0;
    uint8_t proto = 0;
    uint8_t tos = 0;
    uint8_t ttl = 64;
    uint16_t id = 0;
    uint16_t frag = 0x4000; // flags and fragment offset: DF by default
};

// A 20-byte IPv4 header (no options) in front of the payload, with total
// length and header checksum filled in.
Bytes ipv4_packet(const Ipv4Header &ip, std::span<const uint8_t> payload);

namespace tcp_flag {
constexpr uint8_t fin = 0x01, syn = 0x02, rst = 0x04, psh = 0x08, ack = 0x10;
}

struct TcpHeader {
    uint16_t sport = 0;
    uint16_t dport = 0;
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint8_t flags = tcp_flag::ack;
    uint16_t window = 65535;
};

// A TCP segment (20-byte header) with its checksum over the pseudo-header
// of src and dst.
Bytes tcp_segment(uint32_t src, uint32_t dst, const TcpHeader &tcp,
                  std::span<const uint8_t> payload);

// A UDP datagram.  Without a checksum the field is zero ("none"); a
// computed checksum of zero is sent as 0xFFFF.
Bytes udp_datagram(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport,
                   std::span<const uint8_t> payload, bool with_checksum = true);

// An ICMP echo request (type 8) or reply (type 0).
Bytes icmp_echo(uint8_t type, uint16_t id, uint16_t seq, std::span<const uint8_t> payload);

struct L2tpSession {
    uint16_t tunnel_id = 0;
    uint16_t session_id = 0;
    bool length_bit = false; // carry the Length field
};

// An L2TP version 2 data message (no sequence numbers, no offset) with the
// PPP header FF 03 00 21 in front of an IPv4 packet.
Bytes l2tp_ppp_message(const L2tpSession &session, std::span<const uint8_t> ipv4);

constexpr uint16_t ether_type_ipv4 = 0x0800;
constexpr uint16_t ether_type_arp = 0x0806;
constexpr uint16_t ether_type_8021q = 0x8100;
constexpr uint16_t ether_type_ipv6 = 0x86DD;

// An Ethernet frame; with a tag control value the frame carries an 802.1Q
// tag in front of `type`.
Bytes ether_frame(const Mac &dst, const Mac &src, uint16_t type, std::span<const uint8_t> payload,
                  std::optional<uint16_t> tci = std::nullopt);

// An ARP request (who has target_ip, tell sender) as the payload of a frame.
Bytes arp_request(const Mac &sender_mac, uint32_t sender_ip, uint32_t target_ip);

} // namespace vok::tools
