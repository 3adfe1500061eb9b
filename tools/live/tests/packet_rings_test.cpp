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

#include "platform/skbuff.h"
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

// Sends frames [first, first + count) of each of `flows` flows on lo,
// interleaved; false when lo refuses one.
bool send_flows(unsigned flows, unsigned first, unsigned count)
{
    const int tx = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    to.sll_halen = 6;
    bool ok = tx >= 0;
    for (unsigned seq = first; ok && seq < first + count; ++seq)
        for (unsigned flow = 0; ok && flow < flows; ++flow) {
            const Bytes f = flow_frame(flow, seq);
            ok = sendto(tx, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
                 static_cast<ssize_t>(f.size());
        }
    if (tx >= 0)
        close(tx);
    return ok;
}

// A port on lo of a new network namespace (the calling thread's own).
std::string open_loopback_port(const PortRingConfig &cfg, std::unique_ptr<PacketPort> &port,
                               bool &skipped)
{
    if (unshare(CLONE_NEWNET) != 0 || !bring_up_loopback()) {
        skipped = true;
        return "";
    }
    const uint8_t mac[6] = {};
    std::shared_ptr<XskUmem> umem;
    if (Result r = PacketPort::open("lo", static_cast<int>(if_nametoindex("lo")), mac, 1500, cfg,
                                    umem, port);
        !r)
        return r.message();
    return "";
}

// Sends the flows' frames interleaved on lo and takes them from a port of
// `rings` packet sockets; "" or what went wrong.
std::string send_and_receive(FanoutMode mode, unsigned rings, Seen &seen, bool &skipped)
{
    PortRingConfig cfg;
    cfg.rx_rings = rings;
    cfg.fanout = mode;
    // The kernel keeps a flow in order only while its sender stays on one
    // CPU: frames left in one CPU's backlog when the sender moves may reach
    // the ring after later frames sent from the next CPU (and, shared out by
    // receiving CPU, go to another ring besides).
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<unsigned>(sched_getcpu()), &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0)
        return "cannot keep the sender on one CPU";
    std::unique_ptr<PacketPort> port;
    if (std::string problem = open_loopback_port(cfg, port, skipped); !problem.empty() || skipped)
        return problem;
    if (port->rx_ring_count() != rings || port->packet_fds().size() != rings)
        return "the port has " + std::to_string(port->rx_ring_count()) + " rings";
    if (!send_flows(kFlows, 0, kFramesPerFlow))
        return "cannot send on lo";

    // Blocks are handed out within a millisecond; a small budget makes the
    // rings take turns many times.  The bound only stops a port that loses
    // frames: a loaded machine may take far longer than the millisecond.
    unsigned got = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got < kFlows * kFramesPerFlow && std::chrono::steady_clock::now() < until) {
        const unsigned n = port->receive(&note_frame, &seen, 5);
        got += n;
        if (n == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Anything more would be a frame seen twice.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    port->receive(&note_frame, &seen, 1000);
    // A frame the kernel could not put in a ring is not the port's fault,
    // but it would show as one missing from its flow.
    port->read_ring_stats();
    if (const uint64_t drops = port->counters().rx_ring_drops; drops != 0)
        return "the kernel dropped " + std::to_string(drops) + " frames at the rings";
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

// The engine's packets are built where the frames lie in the ring: a block
// goes back to the kernel only once every packet on it is released, and a
// ring whose blocks are all in use hands out nothing (never a block again)
// until one comes back.
struct Holder {
    PacketPort *port = nullptr;
    std::vector<sk_buff *> packets;
    Seen seen;
    std::string problem;

    static void keep(void *ctx, PacketPort &port, uint8_t *frame, uint32_t len)
    {
        auto *h = static_cast<Holder *>(ctx);
        note_frame(&h->seen, port, frame, len);
        sk_buff *skb = port.rx_packet(frame, len);
        if (!skb || skb->data != frame || skb->len != len || skb_headroom(skb) < NET_SKB_PAD)
            h->problem = "the packet is not built around the ring frame with head room";
        h->packets.push_back(skb);
    }
    unsigned take(unsigned want)
    {
        unsigned got = 0;
        for (int i = 0; i < 200 && got < want; ++i) {
            got += port->receive(&Holder::keep, this, 64);
            if (got < want)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return got;
    }
    void release_all()
    {
        for (sk_buff *skb : packets)
            kfree_skb(skb);
        packets.clear();
    }
};

std::string hold_blocks(bool &skipped)
{
    PortRingConfig cfg;
    cfg.block_size = 4096;
    cfg.block_count = 2;
    std::unique_ptr<PacketPort> port;
    if (std::string problem = open_loopback_port(cfg, port, skipped); !problem.empty() || skipped)
        return problem;
    Holder h;
    h.port = port.get();
    // One frame at a time (each closes its block a millisecond later) until
    // a frame finds no free block: both blocks are in use, the kernel drops.
    unsigned sent = 0;
    while (sent < 50) {
        if (!send_flows(1, sent++, 1))
            return "cannot send on lo";
        if (h.take(1) == 0)
            break;
    }
    if (!h.problem.empty())
        return h.problem;
    if (sent == 50 || h.packets.size() < 2 || !port->holds_blocks())
        return "the blocks went back while their packets lived";
    if (!send_flows(1, 60, 3) || h.take(1) != 0)
        return "a ring whose blocks are all in use handed out frames";
    const std::vector<sk_buff *> held = h.packets;
    h.release_all();
    if (h.take(1) != 0 || port->holds_blocks())
        return "the blocks did not go back once their packets were released";
    if (!send_flows(1, 100, 5) || h.take(5) != 5)
        return "no frame arrived after the blocks went back";
    h.release_all();
    // Each frame handed out once, in order: those taken before the ring was
    // full, then the five sent after the blocks went back.
    std::vector<uint16_t> want;
    for (unsigned i = 0; i < held.size(); ++i)
        want.push_back(static_cast<uint16_t>(i));
    for (uint16_t id = 100; id < 105; ++id)
        want.push_back(id);
    if (h.seen.ids_by_port.size() != 1 || h.seen.ids_by_port.begin()->second != want)
        return "the frames handed out are not each frame sent once";
    return "";
}

TEST(PacketRings, a_block_goes_back_to_the_kernel_once_no_packet_uses_its_frames)
{
    bool skipped = false;
    std::string problem;
    std::thread t([&] { problem = hold_blocks(skipped); });
    t.join();
    if (skipped)
        GTEST_SKIP() << "cannot make a network namespace here";
    EXPECT_EQ(problem, "");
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
