// Cost of one frame through `forward`, and the floor it is measured
// against.
//
// Cases (each with 1, 1000 and 100000 entries in the connection cache; the
// frame's own entry is inserted half way, so that it stands in the middle of
// its chain):
//   routed_nat_tcp          untagged TCP segment, source translation
//   routed_nat_tcp_retag    the same arriving with VLAN 1, leaving with VLAN 2
//   bridged                 both MAC addresses in the bridge cache
//   refused_not_found       a TCP segment whose connection is not cached
//   floor                   the least any forwarder does for the routed frame:
//                           its headers read once, one lookup in a small
//                           prebuilt hash map, both MAC addresses rewritten,
//                           the same transmit entry called
//
// The egress device's transmit entry keeps nothing and frees nothing: the
// one receive buffer is put back (data pointer, length and the frame's
// bytes) before every frame, in every case alike.
//
// Without arguments, or with Google Benchmark's own flags, runs the timed
// benchmarks.  With --case=<name> --entries=<n> --frames=<k> it sends k
// frames of one case and nothing else, for bench/callgrind.sh.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/module.h"
#include "platform/byteorder.hpp"
#include "platform/hooks.h"
#include "platform/model.h"
#include "platform/netdevice.h"
#include "platform/osl.h"
#include "platform/skbuff.h"
#include "support/frame_builder.hpp"

namespace {

using vok::test::Bytes;
using vok::test::EtherSpec;
using vok::test::Ipv4Spec;
using vok::test::ip4;
using vok::test::wire16;
using vok::test::wire32;

enum class Case { routed_nat_tcp, routed_nat_tcp_retag, bridged, refused_not_found, floor };

const char *const case_names[] = {"routed_nat_tcp", "routed_nat_tcp_retag", "bridged",
                                  "refused_not_found", "floor"};

constexpr vok::test::Mac mac_host = {0x02, 0, 0, 0, 0x01, 0x01};
constexpr vok::test::Mac mac_router = {0x02, 0, 0, 0, 0x00, 0x0a};
constexpr vok::test::Mac mac_peer = {0x02, 0, 0, 0, 0x02, 0x02};
constexpr unsigned rx_headroom = NET_SKB_PAD + NET_IP_ALIGN;

// The driver's transmit entry: takes the frame and lets it go at once
// without freeing it, so that the buffer can be sent again.
__attribute__((noinline)) int bench_xmit(struct sk_buff *skb, struct net_device *)
{
    benchmark::DoNotOptimize(skb->data);
    return NETDEV_TX_OK;
}

// The floor: a forwarder's least work for the routed frame.
struct FloorEntry {
    uint32_t sip = 0, dip = 0;
    uint16_t sp = 0, dp = 0;
    uint8_t proto = 0;
    bool used = false;
    uint8_t dhost[6] = {};
    uint8_t shost[6] = {};
    struct net_device *dev = nullptr;
};

struct FloorMap {
    static constexpr unsigned slots = 16;
    FloorEntry entry[slots];

    static unsigned slot_of(uint32_t sip, uint32_t dip, uint16_t sp, uint16_t dp, uint8_t proto)
    {
        return (sip ^ dip ^ sp ^ (uint32_t{dp} << 16) ^ proto) % slots;
    }
    void add(const FloorEntry &e)
    {
        unsigned i = slot_of(e.sip, e.dip, e.sp, e.dp, e.proto);
        while (entry[i].used)
            i = (i + 1) % slots;
        entry[i] = e;
        entry[i].used = true;
    }
    const FloorEntry *find(uint32_t sip, uint32_t dip, uint16_t sp, uint16_t dp, uint8_t proto) const
    {
        for (unsigned i = slot_of(sip, dip, sp, dp, proto);; i = (i + 1) % slots) {
            const FloorEntry &e = entry[i];
            if (!e.used)
                return nullptr;
            if (e.sip == sip && e.dip == dip && e.sp == sp && e.dp == dp && e.proto == proto)
                return &e;
        }
    }
};

__attribute__((noinline)) int floor_forward(const FloorMap &map, struct sk_buff *skb)
{
    uint8_t *f = skb->data;
    if (skb->len < 14 + 20 + 4 || vok::load_be16(f + 12) != 0x0800)
        return -1;
    const uint8_t *ip = f + 14;
    const uint8_t *th = ip + (ip[0] & 0x0fu) * 4u;
    const FloorEntry *e = map.find(vok::load_raw32(ip + 12), vok::load_raw32(ip + 16),
                                   vok::load_raw16(th), vok::load_raw16(th + 2), ip[9]);
    if (!e)
        return -1;
    std::memcpy(f, e->dhost, 6);
    std::memcpy(f + 6, e->shost, 6);
    skb->dev = e->dev;
    return e->dev->hard_start_xmit(skb, e->dev);
}

// One loaded module with its caches filled for a case, and the buffer that
// every frame of the run uses.
class World {
public:
    World(Case c, int entries) : case_(c)
    {
        kernel_model_reset();
        if (kmod_load(&vok_module) != 0)
            die("module load failed");
        osh_ = osl_attach("bench");
        vi_ = vok_attach_fn(osh_, "eth0", nullptr, nullptr, nullptr);
        if (!vi_)
            die("attach failed");
        lan_ = netdev_create("lan0", mac_router.data(), bench_xmit);
        wan_ = netdev_create("wan0", mac_router.data(), bench_xmit);
        vi_->fn.dev_register(vi_, lan_, 0);
        vi_->fn.dev_register(vi_, wan_, 0);
        lan_vlan_ = netdev_create_vlan(lan_, 1);
        wan_vlan_ = netdev_create_vlan(wan_, 2);
        vi_->fn.dev_vlan_add(vi_, lan_, 1, lan_vlan_);
        vi_->fn.dev_vlan_add(vi_, wan_, 2, wan_vlan_);

        Ipv4Spec ip;
        EtherSpec eth;
        eth.src = mac_host;
        eth.dst = c == Case::bridged ? mac_peer : mac_router;
        if (c == Case::routed_nat_tcp_retag)
            eth.tags = {1};
        frame_ = vok::test::build_frame(eth, ip);

        fill_connections(ip, entries);
        if (c == Case::bridged)
            fill_bridge();
        if (c == Case::floor)
            fill_floor(ip);

        skb_ = skb_alloc_rx_headroom(frame_.data(), static_cast<unsigned>(frame_.size()),
                                     rx_headroom, 64);
        if (!skb_)
            die("no buffer");
        if (send() != expected_result())
            die("the case does not take the path it is named for");
    }

    ~World()
    {
        kfree_skb(skb_);
        kmod_unload(&vok_module);
        osl_detach(osh_);
        for (struct net_device *d : {lan_vlan_, wan_vlan_, lan_, wan_})
            netdev_destroy(d);
        kernel_model_reset();
    }

    World(const World &) = delete;
    World &operator=(const World &) = delete;

    // Puts the frame back into the buffer and sends it.
    int send()
    {
        skb_->data = skb_->head + rx_headroom;
        skb_->len = static_cast<unsigned>(frame_.size());
        std::memcpy(skb_->data, frame_.data(), frame_.size());
        if (case_ == Case::floor)
            return floor_forward(floor_, skb_);
        return vi_->fn.forward(vi_, skb_, lan_);
    }

private:
    [[noreturn]] static void die(const char *what)
    {
        fprintf(stderr, "bench_forward: %s\n", what);
        exit(1);
    }

    int expected_result() const { return case_ == Case::refused_not_found ? ZUTE_ERROR : 0; }

    void fill_connections(const Ipv4Spec &ip, int entries)
    {
        vok_ipc_t rec{};
        rec.proto = ip.proto;
        rec.dip = wire32(ip.daddr);
        rec.dp = wire16(ip.dport);
        std::memcpy(rec.dhost, mac_peer.data(), 6);
        std::memcpy(rec.shost, mac_router.data(), 6);
        rec.txif = wan_;
        rec.action = VOK_ACT_SNAT | (case_ == Case::routed_nat_tcp_retag ? VOK_ACT_TAG : 0u);
        rec.vid = 2;
        rec.nat_ip = wire32(ip4(198, 18, 200, 1));
        rec.nat_port = wire16(61000);
        const bool frame_has_entry = case_ != Case::refused_not_found;
        for (int i = 0; i < entries; i++) {
            if (i == entries / 2 && frame_has_entry) {
                rec.sip = wire32(ip.saddr);
                rec.sp = wire16(ip.sport);
            } else {
                // Other hosts of 198.18.0.0/15, spread evenly over the 128
                // chains: the chain of a tuple depends on the byte of the
                // source port that stands first in the header.
                rec.sip = wire32(ip4(198, 18, static_cast<uint8_t>(100 + i / 32768), 1));
                rec.sp = wire16(static_cast<uint16_t>(((i % 128) << 8) | ((i / 128) % 256)));
            }
            if (vi_->fn.ipc_add(vi_, &rec) != 0)
                die("ipc_add failed");
        }
    }

    void fill_bridge()
    {
        vok_brc_t b{};
        std::memcpy(b.ea, mac_peer.data(), 6);
        b.txifp = wan_;
        vi_->fn.brc_add(vi_, &b);
        std::memcpy(b.ea, mac_host.data(), 6);
        b.txifp = lan_;
        vi_->fn.brc_add(vi_, &b);
    }

    void fill_floor(const Ipv4Spec &ip)
    {
        FloorEntry e;
        e.sip = wire32(ip.saddr);
        e.dip = wire32(ip.daddr);
        e.sp = wire16(ip.sport);
        e.dp = wire16(ip.dport);
        e.proto = ip.proto;
        std::memcpy(e.dhost, mac_peer.data(), 6);
        std::memcpy(e.shost, mac_router.data(), 6);
        e.dev = wan_;
        floor_.add(e);
    }

    Case case_;
    osl_t *osh_ = nullptr;
    vok_t *vi_ = nullptr;
    struct net_device *lan_ = nullptr;
    struct net_device *wan_ = nullptr;
    struct net_device *lan_vlan_ = nullptr;
    struct net_device *wan_vlan_ = nullptr;
    Bytes frame_;
    FloorMap floor_;
    struct sk_buff *skb_ = nullptr;
};

void run_case(benchmark::State &state, Case c)
{
    World world(c, static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(world.send());
    state.SetItemsProcessed(state.iterations());
}

void register_benchmarks()
{
    for (Case c : {Case::routed_nat_tcp, Case::routed_nat_tcp_retag, Case::bridged,
                   Case::refused_not_found}) {
        benchmark::RegisterBenchmark(case_names[static_cast<int>(c)],
                                     [c](benchmark::State &s) { run_case(s, c); })
            ->Arg(1)
            ->Arg(1000)
            ->Arg(100000);
    }
    benchmark::RegisterBenchmark("floor", [](benchmark::State &s) { run_case(s, Case::floor); })
        ->Arg(1);
}

// --case=<name> --entries=<n> --frames=<k>: k frames of one case, untimed.
bool run_frames_if_asked(int argc, char **argv)
{
    std::string name;
    long entries = 1, frames = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a.rfind("--case=", 0) == 0)
            name = a.substr(7);
        else if (a.rfind("--entries=", 0) == 0)
            entries = std::atol(a.c_str() + 10);
        else if (a.rfind("--frames=", 0) == 0)
            frames = std::atol(a.c_str() + 9);
    }
    if (name.empty())
        return false;
    for (int c = 0; c < 5; c++) {
        if (name != case_names[c])
            continue;
        World world(static_cast<Case>(c), static_cast<int>(entries));
        for (long i = 0; i < frames; i++)
            world.send();
        return true;
    }
    fprintf(stderr, "bench_forward: unknown case %s\n", name.c_str());
    exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    if (run_frames_if_asked(argc, argv))
        return 0;
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
