// The worlds of the forward benchmarks: a loaded module with its caches
// filled for one case, the receive buffer every frame of a run uses, and
// the floors the engine is measured against.  Shared by bench_forward
// (Google Benchmark, callgrind) and frames_forward (the counting driver
// for qemu).
//
// Frame cases (the connection cases with 1, 1000, 10000, 100000 and
// 1000000 entries in the connection cache, the frame's own entry inserted
// half way, so that it stands in the middle of its chain; the bridged case
// with 2, 1000 and 65536 entries in the bridge cache, the frame's two
// among them, and one connection entry):
//   routed_nat_tcp          untagged TCP segment, source translation
//   routed_nat_tcp_retag    the same arriving with VLAN 1, leaving with VLAN 2
//   bridged                 both MAC addresses in the bridge cache
//   refused_not_found       a TCP segment whose connection is not cached
//   floor                   the least any forwarder does for the routed frame:
//                           its headers read once, one lookup in a small
//                           prebuilt hash map, both MAC addresses rewritten,
//                           the same transmit entry called
//   floor_nat               the floor and the source translation of the
//                           routed frame: address and port replaced, the
//                           IPv4 and TCP checksums updated incrementally
//
// The egress device's transmit entry keeps nothing and frees nothing: the
// one receive buffer is put back (data pointer, length and the frame's
// bytes) before every frame, in every case alike.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/module.h"
#include "platform/byteorder.hpp"
#include "platform/hooks.h"
#include "platform/model.h"
#include "platform/netdevice.h"
#include "platform/osl.h"
#include "platform/random.h"
#include "platform/skbuff.h"
#include "support/frame_checks.hpp"

namespace vok::bench {

using vok::test::Bytes;
using vok::test::EtherSpec;
using vok::test::ip4;
using vok::test::Ipv4Spec;
using vok::test::wire16;
using vok::test::wire32;

enum class Case {
    routed_nat_tcp,
    routed_nat_tcp_retag,
    bridged,
    refused_not_found,
    floor,
    floor_nat,
    count
};

inline constexpr const char *case_names[] = {
    "routed_nat_tcp", "routed_nat_tcp_retag", "bridged", "refused_not_found", "floor", "floor_nat"};

inline bool is_floor(Case c) { return c == Case::floor || c == Case::floor_nat; }

constexpr vok::test::Mac mac_host = {0x02, 0, 0, 0, 0x01, 0x01};
constexpr vok::test::Mac mac_router = {0x02, 0, 0, 0, 0x00, 0x0a};
constexpr vok::test::Mac mac_peer = {0x02, 0, 0, 0, 0x02, 0x02};
constexpr unsigned rx_headroom = NET_SKB_PAD + NET_IP_ALIGN;

// The driver's transmit entry: takes the frame and lets it go at once
// without freeing it, so that the buffer can be sent again.  The counting
// tools leave it out by its name.
__attribute__((noinline)) inline int bench_xmit(struct sk_buff *skb, struct net_device *)
{
    __asm__ volatile("" : : "r"(skb->data) : "memory");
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
    uint32_t nat_ip = 0;
    uint16_t nat_port = 0;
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

// RFC 1624's HC' = ~(~HC + ~m + m') over 16-bit words, one sum for all
// the words that changed, in 32 bits and folded at the end.
inline uint16_t floor_csum_replace(uint16_t hc, uint32_t removed, uint32_t added)
{
    uint32_t sum = static_cast<uint16_t>(~hc) + removed + added;
    sum = (sum & 0xffffu) + (sum >> 16);
    sum = (sum & 0xffffu) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

inline uint32_t floor_words(uint32_t v) { return (v & 0xffffu) + (v >> 16); }

// Source translation of the routed TCP frame, as any NAT forwarder does it.
inline void floor_translate(uint8_t *ip, uint8_t *th, const FloorEntry &e)
{
    const uint32_t old_ip = vok::load_raw32(ip + 12);
    const uint16_t old_port = vok::load_raw16(th);
    const uint32_t ip_removed = floor_words(~old_ip);
    const uint32_t ip_added = floor_words(e.nat_ip);
    vok::store_raw16(ip + 10, floor_csum_replace(vok::load_raw16(ip + 10), ip_removed, ip_added));
    vok::store_raw16(th + 16, floor_csum_replace(vok::load_raw16(th + 16),
                                                 ip_removed + static_cast<uint16_t>(~old_port),
                                                 ip_added + e.nat_port));
    vok::store_raw32(ip + 12, e.nat_ip);
    vok::store_raw16(th, e.nat_port);
}

template <bool Translate>
__attribute__((noinline)) int floor_forward(const FloorMap &map, struct sk_buff *skb)
{
    uint8_t *f = skb->data;
    if (skb->len < 14 + 20 + 4 || vok::load_be16(f + 12) != 0x0800)
        return -1;
    const uint8_t *ip = f + 14;
    const uint8_t *th = ip + (ip[0] & 0x0fu) * 4u;
    if (skb->len < 14u + (ip[0] & 0x0fu) * 4u + 20u)
        return -1;
    const FloorEntry *e = map.find(vok::load_raw32(ip + 12), vok::load_raw32(ip + 16),
                                   vok::load_raw16(th), vok::load_raw16(th + 2), ip[9]);
    if (!e)
        return -1;
    if constexpr (Translate)
        floor_translate(f + 14, f + 14 + (ip[0] & 0x0fu) * 4u, *e);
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
        random_model_fix(1); // the same index layout, so the same count, in every run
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

        if (c == Case::bridged) {
            fill_connections(ip, 1);
            fill_bridge(entries);
        } else {
            fill_connections(ip, entries);
        }
        if (is_floor(c))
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
        reset();
        return forward_once();
    }

    // The frame's bytes, data pointer and length as they were built.
    void reset()
    {
        skb_->data = skb_->head + rx_headroom;
        skb_->len = static_cast<unsigned>(frame_.size());
        std::memcpy(skb_->data, frame_.data(), frame_.size());
    }

    // The buffer through forward (or the floor) as it stands.
    int forward_once()
    {
        if (case_ == Case::floor)
            return floor_forward<false>(floor_, skb_);
        if (case_ == Case::floor_nat)
            return floor_forward<true>(floor_, skb_);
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

    // The frame's two addresses and other hosts up to `entries`, the
    // frame's inserted half way.
    void fill_bridge(int entries)
    {
        vok_brc_t b{};
        const int others = entries > 2 ? entries - 2 : 0;
        for (int i = 0; i <= others; i++) {
            if (i == others / 2) {
                std::memcpy(b.ea, mac_peer.data(), 6);
                b.txifp = wan_;
                if (vi_->fn.brc_add(vi_, &b) != 0)
                    die("brc_add failed");
                std::memcpy(b.ea, mac_host.data(), 6);
                b.txifp = lan_;
                if (vi_->fn.brc_add(vi_, &b) != 0)
                    die("brc_add failed");
            }
            if (i == others)
                break;
            const uint8_t ea[6] = {0x02,
                                   0x10,
                                   0,
                                   static_cast<uint8_t>(i >> 16),
                                   static_cast<uint8_t>(i >> 8),
                                   static_cast<uint8_t>(i)};
            std::memcpy(b.ea, ea, 6);
            b.txifp = i % 2 ? lan_ : wan_;
            if (vi_->fn.brc_add(vi_, &b) != 0)
                die("brc_add failed");
        }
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
        e.nat_ip = wire32(ip4(198, 18, 200, 1));
        e.nat_port = wire16(61000);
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

} // namespace vok::bench
