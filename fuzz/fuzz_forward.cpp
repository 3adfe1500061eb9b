// libFuzzer target: arbitrary frames, lengths and head room through
// `forward`, against a small table shaped by the input.
//
// Input layout (what follows the header is the frame itself):
//   byte 0    flags, see below
//   byte 1    head room of the receive buffer
//   byte 2    connection action (low 4 bits), bridge action (bits 4-5)
//   byte 3    VLAN id of the entries (and of the VLAN devices registered)
//   bytes 4-7 translated address, bytes 8-9 translated port (as stored)
//   bytes 10- the frame
//
// Properties checked on every input (a failure aborts):
//   - no crash, no access outside the buffer (AddressSanitizer);
//   - a refused frame comes back unchanged: bytes, length, data pointer;
//   - a transmitted frame whose IPv4 header and TCP/UDP checksums were
//     valid on arrival leaves with valid checksums;
//   - apart from the translated fields and their checksums, the IPv4
//     packet leaves as it came;
//   - no packet is left without an owner.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/module.h"
#include "fuzz_support.hpp"
#include "platform/hooks.h"
#include "platform/log.h"
#include "platform/model.h"
#include "platform/netdevice.h"
#include "platform/osl.h"
#include "platform/skbuff.h"
#include "support/frame_builder.hpp"

namespace {

using vok::test::Bytes;
using vok::test::Csum;

constexpr size_t header_len = 10;

enum Flag : uint8_t {
    add_connection = 0x01,
    add_bridge_dst = 0x02,
    add_bridge_src = 0x04,
    dst_on_rx_device = 0x08,
    skip_mark = 0x10,
    tunnel_bound = 0x20,
};

enum class Driver { free_it, keep_it, busy };

struct Capture {
    Driver mode = Driver::free_it;
    std::vector<Bytes> frames;
    std::vector<struct sk_buff *> kept;
};

Capture capture;

int capture_xmit(struct sk_buff *skb, struct net_device *)
{
    capture.frames.emplace_back(skb->data, skb->data + skb->len);
    switch (capture.mode) {
    case Driver::free_it:
        kfree_skb(skb);
        return NETDEV_TX_OK;
    case Driver::keep_it:
        capture.kept.push_back(skb);
        return NETDEV_TX_OK;
    case Driver::busy:
        return NETDEV_TX_BUSY;
    }
    return NETDEV_TX_OK;
}

using vok::fuzz::be16;
using vok::fuzz::fail;

// Offset of the IPv4 header as the frame's own type field says (14 or 18),
// or 0 when the frame does not say IPv4.
size_t ipv4_offset(const uint8_t *f, size_t len)
{
    if (len >= 14 && be16(f + 12) == 0x0800)
        return 14;
    if (len >= 18 && be16(f + 12) == 0x8100 && be16(f + 16) == 0x0800)
        return 18;
    return 0;
}

struct Tuple {
    bool found = false;
    vok_ipc_t key{};
};

// The five-tuple as the frame carries it, read independently of the engine.
Tuple tuple_of(const uint8_t *f, size_t len)
{
    Tuple t;
    const size_t l3 = ipv4_offset(f, len);
    if (!l3 || len < l3 + 20)
        return t;
    const uint8_t *ip = f + l3;
    const size_t hlen = size_t{ip[0] & 0x0fu} * 4;
    if (len < l3 + hlen + 4)
        return t;
    memcpy(&t.key.sip, ip + 12, 4);
    memcpy(&t.key.dip, ip + 16, 4);
    t.key.proto = ip[9];
    memcpy(&t.key.sp, ip + hlen, 2);
    memcpy(&t.key.dp, ip + hlen + 2, 2);
    t.found = true;
    return t;
}

struct L3Checks {
    bool ip_valid = false;
    bool transport_valid = false;
};

L3Checks checks_of(const uint8_t *f, size_t len)
{
    L3Checks c;
    const size_t l3 = ipv4_offset(f, len);
    if (!l3)
        return c;
    c.ip_valid = vok::test::ipv4_header_csum(f + l3, len - l3) == Csum::valid;
    c.transport_valid = vok::test::transport_csum(f + l3, len - l3) == Csum::valid;
    return c;
}

// True when `out` differs from `in` only in the bytes a translation may
// change: IPv4 checksum and addresses, transport ports and checksum.
bool only_translated_fields_differ(const uint8_t *in, const uint8_t *out, size_t len)
{
    if (len < 20)
        return memcmp(in, out, len) == 0;
    const size_t th = size_t{in[0] & 0x0fu} * 4;
    const size_t csum_at = in[9] == 6 ? th + 16 : th + 6;
    for (size_t i = 0; i < len; i++) {
        if (in[i] == out[i])
            continue;
        const bool ip_field = i == 10 || i == 11 || (i >= 12 && i < 20);
        const bool port_field = i >= th && i < th + 4;
        const bool csum_field = i == csum_at || i == csum_at + 1;
        if (!ip_field && !port_field && !csum_field)
            return false;
    }
    return true;
}

void check_transmitted(const Bytes &in, const Bytes &out)
{
    const size_t l3_in = ipv4_offset(in.data(), in.size());
    const size_t l3_out = ipv4_offset(out.data(), out.size());
    if (!l3_in)
        return; // bridged non-IPv4 payload: nothing to compare at layer 3
    if (!l3_out)
        fail("an IPv4 frame left without IPv4 type");
    if (in.size() - l3_in != out.size() - l3_out)
        fail("the IPv4 packet changed its length");
    const uint8_t *ip_in = in.data() + l3_in;
    const uint8_t *ip_out = out.data() + l3_out;
    const size_t ip_len = in.size() - l3_in;
    // A routed frame leaves with the entry's dhost; a bridged one keeps its
    // own destination and is not translated at all.
    static const uint8_t routed_dhost[6] = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b};
    const bool routed = memcmp(out.data(), routed_dhost, 6) == 0;
    if (!routed && memcmp(ip_in, ip_out, ip_len) != 0)
        fail("a bridged frame's IPv4 packet changed");
    if (!only_translated_fields_differ(ip_in, ip_out, ip_len))
        fail("bytes outside the translated fields changed");
    const L3Checks before = checks_of(in.data(), in.size());
    const L3Checks after = checks_of(out.data(), out.size());
    if (before.ip_valid && !after.ip_valid)
        fail("a valid IPv4 header checksum became invalid");
    if (before.ip_valid && before.transport_valid && !after.transport_valid)
        fail("a valid TCP/UDP checksum became invalid");
}

struct Setup {
    uint8_t flags;
    unsigned headroom;
    uint32_t conn_action;
    uint32_t bridge_action;
    uint16_t vid;
    uint32_t nat_ip;
    uint16_t nat_port;
};

// The devices of one run; destroyed at its end.
struct Devices {
    struct net_device *lan = nullptr;
    struct net_device *wan = nullptr;
    struct net_device *lan_vlan = nullptr;
    struct net_device *wan_vlan = nullptr;
};

void add_entries(vok_t *vi, const Setup &s, const Bytes &frame, Devices &d)
{
    struct net_device *lan = d.lan;
    struct net_device *wan = d.wan;
    vok_fn_t &fn = vi->fn;
    fn.dev_register(vi, lan, 0);
    fn.dev_register(vi, wan, 0);
    d.lan_vlan = netdev_create_vlan(lan, s.vid);
    d.wan_vlan = netdev_create_vlan(wan, s.vid);
    fn.dev_vlan_add(vi, lan, s.vid, d.lan_vlan);
    fn.dev_vlan_add(vi, wan, s.vid, d.wan_vlan);
    if (frame.size() >= 12) {
        vok_brc_t b{};
        b.vid = s.vid;
        b.action = s.bridge_action;
        if (s.flags & add_bridge_dst) {
            memcpy(b.ea, frame.data(), 6);
            b.txifp = (s.flags & dst_on_rx_device) ? lan : wan;
            fn.brc_add(vi, &b);
        }
        if (s.flags & add_bridge_src) {
            memcpy(b.ea, frame.data() + 6, 6);
            b.txifp = lan;
            fn.brc_add(vi, &b);
        }
    }
    const Tuple t = tuple_of(frame.data(), frame.size());
    if ((s.flags & add_connection) && t.found) {
        vok_ipc_t c = t.key;
        c.vid = s.vid;
        c.txif = wan;
        c.action = s.conn_action;
        c.nat_ip = s.nat_ip;
        c.nat_port = s.nat_port;
        c.pppox_valid = (s.flags & tunnel_bound) ? 1 : 0;
        memset(c.dhost, 0x0b, sizeof c.dhost);
        memset(c.shost, 0x0a, sizeof c.shost);
        fn.ipc_add(vi, &c);
    }
}

void run_one(const uint8_t *data, size_t size)
{
    const Setup s{data[0],
                  data[1],
                  data[2] & 0x0fu,
                  (data[2] >> 4) & 0x03u,
                  data[3],
                  static_cast<uint32_t>(data[4] | data[5] << 8 | data[6] << 16 |
                                        static_cast<uint32_t>(data[7]) << 24),
                  static_cast<uint16_t>(data[8] | data[9] << 8)};
    const Bytes frame(data + header_len, data + size);

    kernel_model_reset();
    if (kmod_load(&vok_module) != 0)
        fail("module load failed");
    osl_t *osh = osl_attach("fuzz");
    vok_t *vi = vok_attach_fn(osh, "eth0", nullptr, nullptr, nullptr);
    if (!vi)
        fail("attach failed");
    Devices devs;
    devs.lan = netdev_create("lan0", nullptr, capture_xmit);
    devs.wan = netdev_create("wan0", nullptr, capture_xmit);
    capture = Capture{};
    capture.mode = static_cast<Driver>((s.flags >> 6) % 3);
    add_entries(vi, s, frame, devs);

    struct sk_buff *skb = skb_alloc_rx_headroom(frame.data(), static_cast<unsigned>(frame.size()),
                                                s.headroom, 0);
    if (!skb)
        fail("no receive buffer");
    if (s.flags & skip_mark)
        skb->flags |= SKB_FLAG_SKIP_VOK;
    unsigned char *data_before = skb->data;

    const int rc = vi->fn.forward(vi, skb, devs.lan);
    if (rc == ZUTE_ERROR) {
        if (!vok::fuzz::is_unchanged(skb, data_before, frame))
            fail("a refused frame was changed");
        if (!capture.frames.empty())
            fail("a refused frame was also sent");
        kfree_skb(skb);
    } else if (rc == 0) {
        if (capture.frames.size() != 1)
            fail("a consumed frame was not sent exactly once");
        check_transmitted(frame, capture.frames[0]);
    } else {
        fail("unexpected result");
    }

    for (struct sk_buff *kept : capture.kept)
        kfree_skb(kept);
    if (skb_live_count() != 0)
        fail("a packet was left without owner");
    kmod_unload(&vok_module);
    if (osl_detach(osh) != 0)
        fail("the client handle leaks");
    for (struct net_device *dev : {devs.lan_vlan, devs.wan_vlan, devs.lan, devs.wan})
        if (dev)
            netdev_destroy(dev);
    kernel_model_reset(); // leaves nothing of this run allocated
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < header_len)
        return 0;
    run_one(data, size);
    return 0;
}
