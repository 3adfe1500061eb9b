// Per-frame cost of the tunnel paths: a LAN frame of a bound L2TP
// connection encapsulated and sent into the tunnel, a tunnelled frame
// decapsulated and sent on the LAN, and, beside them, a plain routed frame
// of the same size.  Each frame carries 1400 bytes of TCP payload.
//
// Google Benchmark gives the time per frame.  For instructions per frame,
// run the same loops outside the benchmark library under callgrind,
// counting inside `forward` only:
//   valgrind --tool=callgrind --toggle-collect='vok::forward*'
//            bench_tunnel --frames=10000
// and divide the instruction count by 3 x 10000 (or pass
// --frames=N --only=NAME to count one path).
//
// The egress driver keeps every packet it is given, so that one buffer
// serves every iteration: between frames only the bytes a frame's journey
// changed (headers and translated fields) are put back.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/module.h"
#include "platform/hooks.h"
#include "platform/model.h"
#include "platform/netdevice.h"
#include "platform/osl.h"
#include "platform/random.h"
#include "platform/route.h"
#include "platform/skbuff.h"
#include "support/frame_checks.hpp"

namespace {

using vok::test::Bytes;
using vok::test::ip4;
using vok::test::wire16;
using vok::test::wire32;

constexpr size_t payload_len = 1400;

// The driver holds on to the packet (as a queueing driver would), so that
// the engine never frees it.
int keep_xmit(struct sk_buff *, struct net_device *) { return NETDEV_TX_OK; }

struct Rig {
    osl_t *osh = nullptr;
    vok_t *vi = nullptr;
    struct net_device *lan = nullptr;
    struct net_device *wan = nullptr;
};

Rig rig;

vok::test::Ipv4Spec tcp_packet(uint32_t saddr, uint16_t sport, uint32_t daddr, uint16_t dport)
{
    vok::test::Ipv4Spec ip;
    ip.saddr = saddr;
    ip.sport = sport;
    ip.daddr = daddr;
    ip.dport = dport;
    ip.tcp_flags = vok::test::tcp_ack;
    ip.payload.assign(payload_len, 0x42);
    return ip;
}

vok_ipc_t entry(uint32_t sip, uint16_t sp, uint32_t dip, uint16_t dp, struct net_device *txif,
                uint32_t action, uint32_t nat_ip, uint16_t nat_port)
{
    vok_ipc_t e{};
    e.sip = wire32(sip);
    e.sp = wire16(sp);
    e.dip = wire32(dip);
    e.dp = wire16(dp);
    e.proto = 6;
    e.txif = txif;
    e.action = action;
    e.nat_ip = wire32(nat_ip);
    e.nat_port = wire16(nat_port);
    std::memset(e.dhost, 0x0b, sizeof e.dhost);
    std::memset(e.shost, 0x0a, sizeof e.shost);
    return e;
}

// The outgoing L2TP packet that teaches the engine the session.
void bind_session()
{
    vok::test::Ipv4Spec inner = tcp_packet(ip4(198, 19, 100, 1), 50000, ip4(198, 19, 5, 5), 80);
    Bytes l2tp = {0x00, 0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0xff, 0x03, 0x00, 0x21};
    const Bytes in = vok::test::build_ipv4(inner);
    l2tp.insert(l2tp.end(), in.begin(), in.end());
    vok::test::Ipv4Spec outer;
    outer.proto = vok::test::proto_udp;
    outer.saddr = ip4(198, 18, 0, 1);
    outer.daddr = ip4(198, 18, 0, 2);
    outer.sport = outer.dport = 1701;
    outer.payload = l2tp;
    const Bytes pkt = vok::test::build_ipv4(outer);
    struct sk_buff *skb = skb_alloc_rx(pkt.data(), static_cast<unsigned>(pkt.size()), 0);
    skb->network_header = skb->data;
    rig.vi->fn.l2tp_assoc_tunnel(rig.vi, skb);
    kfree_skb(skb);
}

void rig_up()
{
    kernel_model_reset();
    random_model_fix(1); // the same index layout, so the same count, in every run
    route_model_reset();
    if (kmod_load(&vok_module) != 0)
        std::abort();
    rig.osh = osl_attach("bench");
    rig.vi = vok_attach_fn(rig.osh, "eth0", nullptr, nullptr, nullptr);
    const unsigned char mac[6] = {2, 0, 0, 0, 0, 1};
    rig.lan = netdev_create("lan0", mac, keep_xmit);
    rig.wan = netdev_create("wan0", mac, keep_xmit);
    const unsigned char lns[6] = {2, 0, 0, 0, 0, 2};
    route_add(wire32(ip4(198, 18, 0, 2)), rig.wan, lns, wire32(ip4(198, 18, 0, 1)), 64);

    vok_fn_t &fn = rig.vi->fn;
    // Into the tunnel: the LAN host's connection, source translated.
    vok_ipc_t up = entry(ip4(198, 18, 1, 10), 40000, ip4(198, 19, 5, 5), 80, rig.wan, VOK_ACT_SNAT,
                         ip4(198, 19, 100, 1), 50000);
    up.pppox_valid = 1;
    fn.ipc_add(rig.vi, &up);
    bind_session();
    // Out of the tunnel: translated back to the LAN host.
    vok_ipc_t down = entry(ip4(198, 19, 5, 5), 80, ip4(198, 19, 100, 1), 50000, rig.lan,
                           VOK_ACT_DNAT, ip4(198, 18, 1, 10), 40000);
    fn.ipc_add(rig.vi, &down);
    // A plain routed connection.
    vok_ipc_t plain = entry(ip4(198, 18, 1, 11), 40001, ip4(198, 19, 5, 6), 80, rig.wan,
                            VOK_ACT_SNAT, ip4(198, 19, 200, 1), 50001);
    fn.ipc_add(rig.vi, &plain);
}

// One received frame in a buffer that is reused for every iteration.
class Frame {
public:
    explicit Frame(const Bytes &bytes, size_t changed_front)
        : bytes_(bytes), changed_(changed_front)
    {
        skb_ = skb_alloc_rx(bytes_.data(), static_cast<unsigned>(bytes_.size()), 0);
        data_ = skb_->data;
    }
    ~Frame() { kfree_skb(skb_); }

    // Back to the frame as received: pointer, length, and the bytes a
    // frame's journey may change.
    struct sk_buff *fresh()
    {
        skb_->data = data_;
        skb_->len = static_cast<unsigned>(bytes_.size());
        std::memcpy(data_, bytes_.data(), changed_);
        return skb_;
    }

private:
    Bytes bytes_;
    size_t changed_;
    struct sk_buff *skb_;
    unsigned char *data_;
};

Bytes lan_frame(uint32_t src, uint16_t sport, uint32_t dst)
{
    return vok::test::build_frame(vok::test::EtherSpec{}, tcp_packet(src, sport, dst, 80));
}

Bytes tunnel_frame()
{
    const Bytes inner = vok::test::build_ipv4(
        tcp_packet(ip4(198, 19, 5, 5), 80, ip4(198, 19, 100, 1), 50000));
    Bytes l2tp = {0x00, 0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0xff, 0x03, 0x00, 0x21};
    l2tp.insert(l2tp.end(), inner.begin(), inner.end());
    vok::test::Ipv4Spec outer;
    outer.proto = vok::test::proto_udp;
    outer.saddr = ip4(198, 18, 0, 2);
    outer.daddr = ip4(198, 18, 0, 1);
    outer.sport = outer.dport = 1701;
    outer.payload = l2tp;
    return vok::test::build_frame(vok::test::EtherSpec{}, outer);
}

// Ethernet, IPv4 and TCP headers of a LAN frame; the outer headers and
// inner IPv4 and TCP headers of a tunnelled one.
constexpr size_t lan_changed = 14 + 20 + 20;
constexpr size_t tunnel_changed = 52 + 20 + 20;

struct Path {
    const char *name;
    Bytes (*frame)();
    size_t changed;
    struct net_device **rxdev;
};

const Path paths[] = {
    {"routed", [] { return lan_frame(ip4(198, 18, 1, 11), 40001, ip4(198, 19, 5, 6)); },
     lan_changed, &rig.lan},
    {"l2tp_encapsulate", [] { return lan_frame(ip4(198, 18, 1, 10), 40000, ip4(198, 19, 5, 5)); },
     lan_changed, &rig.lan},
    {"l2tp_receive", tunnel_frame, tunnel_changed, &rig.wan},
};

void bench_path(benchmark::State &state, const Path &p)
{
    rig_up();
    Frame f(p.frame(), p.changed);
    for (auto _ : state) {
        const int rc = rig.vi->fn.forward(rig.vi, f.fresh(), *p.rxdev);
        if (rc != 0) {
            state.SkipWithError("the frame was refused");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// The same loops without the benchmark library, for callgrind.
int run_frames(long frames, const char *only)
{
    for (const Path &p : paths) {
        if (only && std::strcmp(only, p.name) != 0)
            continue;
        rig_up();
        Frame f(p.frame(), p.changed);
        for (long i = 0; i < frames; i++)
            if (rig.vi->fn.forward(rig.vi, f.fresh(), *p.rxdev) != 0) {
                std::fprintf(stderr, "%s: frame refused\n", p.name);
                return 1;
            }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    long frames = 0;
    const char *only = nullptr;
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], "--frames=", 9) == 0)
            frames = std::atol(argv[i] + 9);
        else if (std::strncmp(argv[i], "--only=", 7) == 0)
            only = argv[i] + 7;
    }
    if (frames > 0)
        return run_frames(frames, only);

    for (const Path &p : paths)
        benchmark::RegisterBenchmark((std::string("BM_") + p.name + "_1400").c_str(),
                                     [&p](benchmark::State &s) { bench_path(s, p); });
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
