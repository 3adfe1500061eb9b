// Frames of one L2TP connection, as the engine sends them into the tunnel
// and out of it, written to a pcap file for tshark to decode
// (tests/scripts/tshark_l2tp.cmake runs this case and checks the decode).
//
// The file goes to $VOK_PCAP_OUT when it is set, else to a scratch file.
// Frames, in this order:
//   1 LAN frame encapsulated, plain session
//   2 the same through the VLAN device 10 of the WAN device, priority 5
//   3 the same with a session that sends the Length field (L bit)
//   4 a UDP connection's frame encapsulated (session with the O bit)
//   5 a tunnelled frame as the receive path sends it on the LAN, untagged
//   6 the same for a connection with VLAN id 7
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/byteorder.hpp"
#include "support/pcap_writer.hpp"
#include "support/tunnel_rig.hpp"

namespace vok::test {
namespace {

class TsharkOracle : public TunnelRig {
protected:
    // The LAN frame sent through forward; the frame it became on the WAN.
    Bytes sent_into_tunnel(const Bytes &frame)
    {
        struct sk_buff *skb = rx(frame);
        EXPECT_EQ(client->fn.forward(client, skb, lan), 0);
        if (wan_wire.frames.empty()) {
            ADD_FAILURE() << "nothing sent into the tunnel";
            return {};
        }
        return wan_wire.frames.back();
    }

    Bytes sent_out_of_tunnel(const Bytes &tunnelled)
    {
        struct sk_buff *skb = rx(tunnelled);
        EXPECT_EQ(client->fn.forward(client, skb, wan), 0);
        if (lan_wire.frames.empty()) {
            ADD_FAILURE() << "nothing sent on the LAN";
            return {};
        }
        return lan_wire.frames.back();
    }
};

TEST_F(TsharkOracle, writes_the_frames_of_one_tunnelled_connection)
{
    const char *env = std::getenv("VOK_PCAP_OUT");
    const std::string path = env ? env : ::testing::TempDir() + "vok_tshark_l2tp.pcap";
    PcapWriter pcap(path);
    ASSERT_TRUE(pcap.ok()) << path;

    bind_session();
    pcap.write(sent_into_tunnel(lan_frame()));

    struct net_device *vlan10 = netdev_create_vlan(wan, 10);
    route_add(wire32(addr_peer), vlan10, mac_lns.data(), wire32(addr_local), 64);
    Ipv4Spec precedence5 = lan_packet();
    precedence5.tos = 0xa0;
    pcap.write(sent_into_tunnel(lan_frame(precedence5)));
    route_add(wire32(addr_peer), wan, mac_lns.data(), wire32(addr_local), 64);

    L2tpSpec with_length;
    with_length.flags = 0x4002;
    bind_session(with_length);
    pcap.write(sent_into_tunnel(lan_frame()));

    // A UDP connection in a session with the O bit.
    Ipv4Spec udp = lan_packet();
    udp.proto = proto_udp;
    udp.dport = 45678;
    vok_ipc_t rec = upstream_record();
    rec.proto = proto_udp;
    rec.dp = wire16(45678);
    add_entry(rec);
    Ipv4Spec udp_up = tunnel_up_packet();
    udp_up.proto = proto_udp;
    udp_up.dport = 45678;
    L2tpSpec with_offset;
    with_offset.flags = 0x0202;
    struct sk_buff *out = l2tp_out_packet(with_offset, udp_up);
    ASSERT_EQ(client->fn.l2tp_assoc_tunnel(client, out), 0);
    kfree_skb(out);
    pcap.write(sent_into_tunnel(lan_frame(udp)));

    add_entry(downstream_record());
    pcap.write(sent_out_of_tunnel(tunnel_frame(from_peer(L2tpSpec{}), tunnel_down_packet())));
    downstream()->vid = 7;
    pcap.write(sent_out_of_tunnel(tunnel_frame(from_peer(L2tpSpec{}), tunnel_down_packet())));

    EXPECT_TRUE(pcap.close());
    EXPECT_EQ(wan_wire.frames.size(), 4u);
    EXPECT_EQ(lan_wire.frames.size(), 2u);
}

} // namespace
} // namespace vok::test
