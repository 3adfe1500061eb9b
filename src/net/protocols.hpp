// Header lengths, EtherTypes and IP protocol numbers: the one definition
// of each, for the engine, the live backend and the tools.
#pragma once

#include <cstdint>

namespace vok {

constexpr uint32_t eth_hdr_len = 14;
constexpr uint32_t vlan_tag_len = 4;
constexpr uint32_t eth_addrs_len = 12;
constexpr uint16_t ethertype_ipv4 = 0x0800;
constexpr uint16_t ethertype_arp = 0x0806;
constexpr uint16_t ethertype_8021q = 0x8100;
constexpr uint16_t ethertype_ipv6 = 0x86dd;
constexpr uint8_t ipproto_icmp = 1;
constexpr uint8_t ipproto_tcp = 6;
constexpr uint8_t ipproto_udp = 17;
constexpr uint8_t ipproto_gre = 47;

} // namespace vok
