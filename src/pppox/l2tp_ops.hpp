// The module's own L2TP tunnel operations (L2TP version 2 data messages
// over UDP carrying PPP, RFC 2661) and the L2TP header layout they share
// with the association.  The peers that receive classification claims are
// in l2tp_peers.hpp.
//
// vok_l2tp_ops is registered as the module's vok_pppox_ops by the L2TP
// association.  Its transmit members take the connection entry's own
// l2tp_tunnel record as tunnel information.
#pragma once

#include <cstdint>

#include "vok/vok.h"

namespace vok {

constexpr uint16_t l2tp_udp_port = 1701;

// Bits of the L2TP flags word (its first two octets, numeric value).
constexpr uint16_t l2tp_flag_type = 0x8000;     // T: control message
constexpr uint16_t l2tp_flag_length = 0x4000;   // L: Length field present
constexpr uint16_t l2tp_flag_sequence = 0x0800; // S: Ns and Nr present
constexpr uint16_t l2tp_flag_offset = 0x0200;   // O: Offset Size present
constexpr uint16_t l2tp_version_mask = 0x0007;
constexpr uint16_t l2tp_version = 2;

// A data message of L2TP version 2: T clear, version 2.
constexpr bool l2tp_is_v2_data(uint16_t flags)
{
    return (flags & l2tp_flag_type) == 0 && (flags & l2tp_version_mask) == l2tp_version;
}

// Header length the flags call for: 6, plus 2 for Length (L), plus 4 for
// Ns and Nr (S), plus 4 for Offset Size and a 2-octet pad (O).
constexpr uint32_t l2tp_header_len(uint16_t flags)
{
    return 6u + ((flags & l2tp_flag_length) ? 2u : 0u) + ((flags & l2tp_flag_sequence) ? 4u : 0u) +
           ((flags & l2tp_flag_offset) ? 4u : 0u);
}

// The operations record; registered by the L2TP association.
extern vok_pppox_ops vok_l2tp_ops;

// Receive classification: 1 when frame[0..len) is an L2TP version 2 data
// message carrying PPP (FF 03 00 21) with IPv4, in an outer IPv4 packet
// (version 4, not a fragment) from the peer of a session that is bound at
// this moment; *offset is then the offset of the inner IPv4 header.  0
// otherwise, *offset untouched.  Reads nothing past frame + len.
int _rcv_classify(const uint8_t *frame, uint32_t len, uint32_t *offset);

// 1 when the LAN frame at *pskb may be encapsulated into the session of
// `info` (a vok_l2tp_tunnel_t): the record is one the association builds,
// a route to the peer exists, the tunnel packet fits its device's MTU (and
// the 16-bit IPv4 length), the packet has the head room encapsulation
// needs, and the session does not number its packets (S bit, which only the
// slow path can do).  0 sends the frame to the slow path; only a missing
// route and an oversized packet are logged.  Changes nothing and holds no
// route reference on return.
int _xmit_validate(void *info, struct sk_buff **pskb, vok_pppox_xmit_info *xi);

// Replaces the LAN Ethernet header of *pskb by Ethernet (802.1Q through a
// VLAN device) / IPv4 / UDP / L2TP / PPP headers for the session of `info`
// and stores the device to send it on in *dev.  1 on success; 0 with the
// packet unchanged when the record is unsound, there is no route (logged),
// the packet is too long for the IPv4 length field or lacks the head room.
// Nothing is written before all of these are known.
int _xmit_encapsulate(void *info, struct sk_buff **pskb, struct net_device **dev,
                      vok_pppox_xmit_info *xi);

} // namespace vok
