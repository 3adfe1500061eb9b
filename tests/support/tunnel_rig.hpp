// A client with a LAN and a WAN device, a route to an L2TP peer, the two
// connection entries of one TCP connection carried through an L2TP tunnel,
// builders for the frames of that tunnel, and an independent decoder of
// the frames the engine sends into it.
//
//   LAN host 198.18.1.10:40000 --- router --- L2TP 198.18.0.1 <-> 198.18.0.2
//   inside the tunnel the host is 198.19.100.1:50000 (source translation),
//   talking to the server 198.19.5.5:80.
#pragma once

#include <string>
#include <vector>

#include "platform/netdevice.h"
#include "platform/route.h"
#include "platform/skbuff.h"
#include "support/frame_checks.hpp"
#include "support/module_fixture.hpp"

namespace vok::test {

inline constexpr uint32_t addr_lan_host = ip4(198, 18, 1, 10);
inline constexpr uint32_t addr_server = ip4(198, 19, 5, 5);
inline constexpr uint32_t addr_ppp = ip4(198, 19, 100, 1);
inline constexpr uint32_t addr_local = ip4(198, 18, 0, 1);
inline constexpr uint32_t addr_peer = ip4(198, 18, 0, 2);
inline constexpr uint16_t port_lan_host = 40000;
inline constexpr uint16_t port_ppp = 50000;
inline constexpr uint16_t port_server = 80;

inline constexpr Mac mac_host = {0x02, 0x00, 0x00, 0x00, 0x01, 0x0a};
inline constexpr Mac mac_router_lan = {0x02, 0x00, 0x00, 0x00, 0x01, 0x01};
inline constexpr Mac mac_router_wan = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline constexpr Mac mac_lns = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

// The PPP header FF 03 00 21 (address, control, protocol IPv4).
Bytes ppp_ipv4_header();

// An L2TP version 2 data message around a PPP frame, inside UDP and IPv4.
struct L2tpSpec {
    uint16_t flags = 0x0002;        // flags and version word
    std::optional<uint16_t> length; // Length field (L bit); default: the right one
    uint16_t tunnel_id = 0x1a2b;
    uint16_t session_id = 0x3c4d;
    uint16_t ns = 0x0101; // written when the S bit is set
    uint16_t nr = 0x0202;
    Bytes ppp = ppp_ipv4_header();
    uint32_t saddr = addr_local; // outer addresses and ports
    uint32_t daddr = addr_peer;
    uint16_t sport = 1701;
    uint16_t dport = 1701;
    uint16_t frag = 0; // outer flags and fragment offset
    uint8_t tos = 0;
    uint8_t outer_version = 4;
};

// The L2TP header (Offset Size 2 and a zero pad with the O bit).
Bytes l2tp_header(const L2tpSpec &s, size_t payload_len);
// Outer IPv4 and UDP (valid checksums), L2TP, PPP, then `inner`.
Bytes build_l2tp(const L2tpSpec &s, const Bytes &inner);

// The inner packets of the connection.
Ipv4Spec lan_packet();         // LAN host -> server, as it leaves the host
Ipv4Spec tunnel_up_packet();   // the same, translated, as it travels in the tunnel
Ipv4Spec tunnel_down_packet(); // server -> translated host, in the tunnel

// Fields of a frame that the engine sent into the tunnel, decoded by the
// test on its own.  ok is false, with `error` saying why, when the frame
// does not decode.
struct TunnelFrame {
    bool ok = false;
    std::string error;
    Mac dst{}, src{};
    bool tagged = false;
    uint16_t tci = 0;
    size_t ip = 0, udp = 0, l2tp = 0, ppp = 0, inner = 0; // offsets
    Csum ip_csum = Csum::truncated;
    Csum udp_csum = Csum::truncated;
    Csum inner_ip_csum = Csum::truncated;
    Csum inner_l4_csum = Csum::truncated;
    uint16_t flags = 0;
    uint16_t tunnel_id = 0, session_id = 0;
};
TunnelFrame decode_tunnel_frame(const Bytes &f, size_t l2tp_hdr_len, size_t ppp_len);

struct Wire {
    std::vector<Bytes> frames;
    std::vector<uint32_t> priorities;
};

class TunnelRig : public AttachedClient {
protected:
    void SetUp() override;
    void TearDown() override;

    // The two entries of the connection: upstream (LAN -> tunnel, source
    // translated, pppox_valid set) and downstream (tunnel -> LAN, destination
    // translated back).
    vok_ipc_t upstream_record() const;
    vok_ipc_t downstream_record() const;
    void add_entry(const vok_ipc_t &rec);
    vok_ipc_t *upstream();
    vok_ipc_t *downstream();

    // The outgoing L2TP packet of the kernel's L2TP code that carries
    // `inner`: data at the outer IPv4 header, network header set.
    struct sk_buff *l2tp_out_packet(const L2tpSpec &s, const Ipv4Spec &inner);
    // Adds the upstream entry and teaches the session through the
    // association member.
    void bind_session(const L2tpSpec &s = {});

    Bytes lan_frame(const Ipv4Spec &ip = lan_packet()) const;
    // A frame from the peer: Ethernet (tags optional), outer IPv4 peer ->
    // local, UDP, L2TP, PPP, inner.
    Bytes tunnel_frame(const L2tpSpec &s, const Ipv4Spec &inner,
                       std::vector<uint16_t> tags = {}) const;
    // The session as the peer sends it: the outer addresses and ports of s
    // swapped.
    static L2tpSpec from_peer(L2tpSpec s);

    struct sk_buff *rx(const Bytes &frame, unsigned headroom = NET_SKB_PAD + NET_IP_ALIGN);

    Wire lan_wire, wan_wire;
    struct net_device *lan = nullptr;
    struct net_device *wan = nullptr;
    struct rtable *peer_route = nullptr;
};

} // namespace vok::test
