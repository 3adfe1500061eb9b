// Which frames the ports' XDP program hands to the engine's AF_XDP sockets,
// run in the kernel on each frame (needs CAP_BPF: skipped without it).
#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>

#include "platform/live/xdp_program.hpp"
#include "support/frame_checks.hpp"

namespace vok::live {
namespace {

using test::Bytes;

constexpr int kXdpPass = 2, kXdpTx = 3; // kXdpTx stands for "to the socket" in a test run

Bytes ipv4_frame(const test::EtherSpec &eth, uint8_t proto)
{
    test::Ipv4Spec ip;
    ip.proto = proto;
    return test::build_frame(eth, ip);
}

TEST(XdpSteer, hands_ipv4_tcp_and_udp_to_the_socket_and_everything_else_to_the_kernel)
{
    test::EtherSpec plain, tagged, arp, double_tagged;
    tagged.tags = {0x000a};
    double_tagged.tags = {0x000a, 0x0014};
    arp.type = 0x0806;
    const Bytes tcp = ipv4_frame(plain, test::proto_tcp);

    struct Case {
        const char *name;
        Bytes frame;
        int verdict;
    } cases[] = {
        {"tcp", tcp, kXdpTx},
        {"udp", ipv4_frame(plain, test::proto_udp), kXdpTx},
        {"tagged udp", ipv4_frame(tagged, test::proto_udp), kXdpTx},
        {"icmp", ipv4_frame(plain, test::proto_icmp), kXdpPass},
        {"gre", ipv4_frame(plain, test::proto_gre), kXdpPass},
        {"arp", test::build_ether(arp, Bytes(28, 1)), kXdpPass},
        {"two tags", ipv4_frame(double_tagged, test::proto_tcp), kXdpPass},
        {"cut inside the IPv4 header", Bytes(tcp.begin(), tcp.begin() + 14 + 19), kXdpPass},
        {"Ethernet header only", Bytes(tcp.begin(), tcp.begin() + 14), kXdpPass},
    };
    SteerTarget target; // no socket map: candidates come back as XDP_TX
    for (const Case &c : cases) {
        int verdict = steer_test_run(target, c.frame.data(), static_cast<uint32_t>(c.frame.size()));
        if (verdict == -EPERM)
            GTEST_SKIP() << "loading BPF programs needs CAP_BPF";
        EXPECT_EQ(verdict, c.verdict) << c.name;
    }
}

TEST(XdpSteer, finds_the_kernel_function_that_reports_a_tag_kept_beside_the_frame)
{
    if (access("/sys/kernel/btf/vmlinux", R_OK) != 0)
        GTEST_SKIP() << "no kernel BTF";
    EXPECT_GT(kernel_btf_func_id("bpf_xdp_metadata_rx_vlan_tag"), 0);
    EXPECT_EQ(kernel_btf_func_id("bpf_xdp_metadata_rx_vlan_ta"), 0); // a prefix is not the name
    EXPECT_EQ(kernel_btf_func_id("no_such_function_in_the_kernel"), 0);
}

} // namespace
} // namespace vok::live
