// A port that receives with several packet sockets in a fanout group: each
// frame reaches the engine exactly once, and the frames of one flow in the
// order they were sent, whichever rings they were shared out to.  Runs on
// the loopback device of a network namespace of its own (needs root:
// skipped without it).
#include "platform/live/packet_port.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <linux/if_packet.h>
#include <map>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "support/frame_checks.hpp"

namespace vok::live {
namespace {

using test::Bytes;

constexpr unsigned kFlows = 8;
constexpr unsigned kFramesPerFlow = 40;

// A UDP frame of flow `flow` whose IPv4 id is its place in the flow.
Bytes flow_frame(unsigned flow, unsigned seq)
{
    test::EtherSpec eth;
    test::Ipv4Spec ip;
    ip.proto = test::proto_udp;
    ip.sport = static_cast<uint16_t>(4000 + flow);
    ip.dport = 53;
    ip.id = static_cast<uint16_t>(seq);
    return test::build_frame(eth, ip);
}

bool bring_up_loopback()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

struct Seen {
    std::map<uint16_t, std::vector<uint16_t>> ids_by_port; // source port -> ids in arrival order
    unsigned others = 0;
};

void note_frame(void *ctx, PacketPort &, uint8_t *frame, uint32_t len)
{
    auto *seen = static_cast<Seen *>(ctx);
    const size_t l3 = 14;
    if (len < l3 + 28 || frame[l3 + 9] != test::proto_udp) {
        seen->others++;
        return;
    }
    const uint16_t id = static_cast<uint16_t>((frame[l3 + 4] << 8) | frame[l3 + 5]);
    const uint16_t sport = static_cast<uint16_t>((frame[l3 + 20] << 8) | frame[l3 + 21]);
    seen->ids_by_port[sport].push_back(id);
}

// Sends the flows' frames interleaved on lo and takes them from a port of
// `rings` packet sockets; "" or what went wrong.
std::string send_and_receive(FanoutMode mode, unsigned rings, Seen &seen, bool &skipped)
{
    if (unshare(CLONE_NEWNET) != 0 || !bring_up_loopback()) {
        skipped = true;
        return "";
    }
    PortRingConfig cfg;
    cfg.rx_rings = rings;
    cfg.fanout = mode;
    const uint8_t mac[6] = {};
    std::shared_ptr<XskUmem> umem;
    std::unique_ptr<PacketPort> port;
    if (Result r = PacketPort::open("lo", static_cast<int>(if_nametoindex("lo")), mac, 1500, cfg,
                                    umem, port);
        !r)
        return r.message();
    if (port->rx_ring_count() != rings || port->rx_fds().size() != rings)
        return "the port has " + std::to_string(port->rx_ring_count()) + " rings";

    const int tx = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    to.sll_halen = 6;
    for (unsigned seq = 0; seq < kFramesPerFlow; ++seq)
        for (unsigned flow = 0; flow < kFlows; ++flow) {
            const Bytes f = flow_frame(flow, seq);
            if (sendto(tx, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) !=
                static_cast<ssize_t>(f.size())) {
                close(tx);
                return "cannot send on lo";
            }
        }
    close(tx);

    // Blocks are handed out within a millisecond; a small budget makes the
    // rings take turns many times.
    unsigned got = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (got < kFlows * kFramesPerFlow && std::chrono::steady_clock::now() < until) {
        const unsigned n = port->receive(&note_frame, &seen, 5);
        got += n;
        if (n == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Anything more would be a frame seen twice.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    port->receive(&note_frame, &seen, 1000);
    return "";
}

TEST(PacketRings, each_frame_reaches_the_engine_once_and_a_flow_in_its_order)
{
    struct Case {
        const char *name;
        FanoutMode mode;
        unsigned rings;
    } cases[] = {
        {"one socket", FanoutMode::cpu, 1},
        {"by receiving CPU", FanoutMode::cpu, 4},
        {"by flow", FanoutMode::hash, 4},
        {"by flow, the most rings", FanoutMode::hash, 16},
    };
    for (const Case &c : cases) {
        Seen seen;
        bool skipped = false;
        std::string problem;
        // Namespaces are per thread: this thread alone moves.
        std::thread t([&] { problem = send_and_receive(c.mode, c.rings, seen, skipped); });
        t.join();
        if (skipped)
            GTEST_SKIP() << "cannot make a network namespace here";
        ASSERT_EQ(problem, "") << c.name;
        ASSERT_EQ(seen.ids_by_port.size(), kFlows) << c.name;
        for (const auto &[sport, ids] : seen.ids_by_port) {
            ASSERT_EQ(ids.size(), kFramesPerFlow) << c.name << ", flow of port " << sport;
            for (unsigned i = 0; i < kFramesPerFlow; ++i)
                EXPECT_EQ(ids[i], i) << c.name << ", flow of port " << sport;
        }
    }
}

TEST(PacketRings, a_port_refuses_a_ring_count_it_cannot_have)
{
    const uint8_t mac[6] = {};
    std::shared_ptr<XskUmem> umem;
    std::unique_ptr<PacketPort> port;
    for (unsigned rings : {0u, 17u}) {
        PortRingConfig cfg;
        cfg.rx_rings = rings;
        Result r = PacketPort::open("lo", 1, mac, 1500, cfg, umem, port);
        ASSERT_FALSE(r) << rings;
        EXPECT_NE(r.message().find("rings 1 to 16"), std::string::npos) << r.message();
    }
}

} // namespace
} // namespace vok::live
