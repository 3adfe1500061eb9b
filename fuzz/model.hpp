// The fuzz targets' own model of what the engine must do with a frame,
// written from the engine's documented behaviour and sharing no code with
// it: plain byte readers, checksums summed from scratch, the expected frame
// rebuilt field by field, and a shadow of the tables that the model keeps
// itself (every lookup a linear search of its own records).
//
// A model step takes the shadow and one input and returns an Expect: the
// result code, the change of every forwarding counter, the frames a driver
// must be given (bytes, device, priority), the packets released through the
// OS layer, the lines logged, and what the hand-off to a tunnel module must
// show it.  It also applies to the shadow what the step changes in the
// tables (last-use stamps, tunnel counts, VLAN device statistics, route
// identifications), so that a harness can compare every field afterwards.
#pragma once

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frames/frame_builder.hpp"
#include "platform/netdevice.h"
#include "platform/route.h"
#include "vok/vok.h"

namespace vok::fuzz {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

// ---- bytes ---------------------------------------------------------------

inline uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t be32(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void put_be16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
// A field as the tables store it: the network-order bytes kept as they are.
inline uint32_t stored32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline uint16_t stored16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
// The network-order value of a stored field.
inline uint16_t value16(uint16_t stored)
{
    uint8_t b[2];
    memcpy(b, &stored, 2);
    return be16(b);
}
inline void append(Bytes &to, const uint8_t *p, size_t n) { to.insert(to.end(), p, p + n); }
inline void append16(Bytes &to, uint16_t v)
{
    to.push_back(static_cast<uint8_t>(v >> 8));
    to.push_back(static_cast<uint8_t>(v));
}
template <class T> void append_stored(Bytes &to, const T &field)
{
    append(to, reinterpret_cast<const uint8_t *>(&field), sizeof field);
}

// The byte ranges in which two frames differ ("24-25, 40"), at most six,
// and a note when their lengths differ.
inline std::string differences(const Bytes &a, const Bytes &b)
{
    std::string d;
    unsigned spans = 0;
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n && spans < 6; i++) {
        if (a[i] == b[i])
            continue;
        size_t j = i;
        while (j + 1 < n && a[j + 1] != b[j + 1])
            j++;
        d += (d.empty() ? "" : ", ") + std::to_string(i);
        if (j > i)
            d += "-" + std::to_string(j);
        spans++;
        i = j;
    }
    if (a.size() != b.size())
        d += (d.empty() ? "" : ", ") + std::string("length ") + std::to_string(a.size()) +
             " instead of " + std::to_string(b.size());
    return d;
}

inline std::string hex(const Bytes &b, size_t max = 128)
{
    std::string s;
    char x[4];
    for (size_t i = 0; i < b.size() && i < max; i++) {
        snprintf(x, sizeof x, "%02x", b[i]);
        s += x;
    }
    if (b.size() > max)
        s += "...";
    return s;
}

// ---- checksums, summed from scratch ---------------------------------------

// Sum of the big-endian 16-bit words of p[0..n), an odd last byte padded.
inline uint64_t words_sum(const uint8_t *p, size_t n)
{
    uint64_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        s += be16(p + i);
    if (n & 1)
        s += uint32_t{p[n - 1]} << 8;
    return s;
}

// One's complement fold: congruent to `s` modulo 0xFFFF, 0 only for 0.
inline uint16_t ones_fold(uint64_t s)
{
    if (s == 0)
        return 0;
    const uint64_t r = s % 0xffff;
    return static_cast<uint16_t>(r == 0 ? 0xffff : r);
}

// The IPv4 header checksum the header at iph (hlen bytes) must carry.
inline uint16_t ipv4_checksum_of(const uint8_t *iph, size_t hlen)
{
    return static_cast<uint16_t>(~ones_fold(words_sum(iph, hlen) - be16(iph + 10)));
}

// The sum of the pseudo-header and the segment seg[0..n), checksum field
// (at csum_at) left out.
inline uint64_t segment_sum(const uint8_t *iph, const uint8_t *seg, size_t n, size_t csum_at)
{
    return words_sum(iph + 12, 8) + iph[9] + n + words_sum(seg, n) - be16(seg + csum_at);
}

// RFC 1624: HC' = ~(~HC + ~m + m') over the replaced 16-bit words.
inline uint16_t checksum_replaced(uint16_t hc, std::initializer_list<uint16_t> olds,
                                  std::initializer_list<uint16_t> news)
{
    uint64_t s = static_cast<uint16_t>(~hc);
    for (uint16_t o : olds)
        s += static_cast<uint16_t>(~o);
    for (uint16_t n : news)
        s += n;
    return static_cast<uint16_t>(~ones_fold(s));
}

// Where the checksums of an IPv4 packet at iph (avail bytes) lie: the
// header length (0 when no header fits), and the TCP or UDP segment that
// the total length places inside the bytes, with its checksum field (none
// for a UDP checksum of zero, which says that none was computed).
struct ChecksumPlaces {
    size_t hlen = 0;
    size_t seg_len = 0, csum_at = 0; // csum_at 0: no segment checksum
};

inline ChecksumPlaces checksum_places(const uint8_t *iph, size_t avail)
{
    ChecksumPlaces p;
    if (avail < 20)
        return p;
    const size_t hlen = size_t{iph[0] & 0x0fu} * 4;
    if (hlen < 20 || hlen > avail)
        return p;
    p.hlen = hlen;
    const size_t total = be16(iph + 2);
    if (total < hlen || total > avail)
        return p;
    const uint8_t *seg = iph + hlen;
    p.seg_len = total - hlen;
    if (iph[9] == 6 && p.seg_len >= 20)
        p.csum_at = 16;
    else if (iph[9] == 17 && p.seg_len >= 8 && be16(seg + 6) != 0)
        p.csum_at = 6;
    return p;
}

// The segment checksum the packet must carry (UDP's zero sent as 0xFFFF).
inline uint16_t segment_checksum_of(const uint8_t *iph, const ChecksumPlaces &p)
{
    const uint16_t c = static_cast<uint16_t>(
        ~ones_fold(segment_sum(iph, iph + p.hlen, p.seg_len, p.csum_at)));
    return iph[9] == 17 && c == 0 ? 0xffff : c;
}

// What a receiver sees: header and segment checksums that verify.
struct ChecksumState {
    bool header_ok = false;
    bool segment_ok = false; // also false where the segment cannot be summed
};

inline ChecksumState checksums_of(const uint8_t *iph, size_t avail)
{
    ChecksumState c;
    const ChecksumPlaces p = checksum_places(iph, avail);
    if (!p.hlen)
        return c;
    c.header_ok = ipv4_checksum_of(iph, p.hlen) == be16(iph + 10);
    if (p.csum_at) {
        // As a receiver checks it: everything summed, the checksum too.
        const uint16_t have = be16(iph + p.hlen + p.csum_at);
        c.segment_ok = ones_fold(segment_sum(iph, iph + p.hlen, p.seg_len, p.csum_at) + have) ==
                       0xffff;
    }
    return c;
}

// Writes valid checksums into an IPv4 packet (header, and a TCP or UDP
// segment that the total length places inside the bytes).
inline void checksums_fill(uint8_t *iph, size_t avail)
{
    const ChecksumPlaces p = checksum_places(iph, avail);
    if (!p.hlen)
        return;
    put_be16(iph + 10, ipv4_checksum_of(iph, p.hlen));
    if (p.csum_at)
        put_be16(iph + p.hlen + p.csum_at, segment_checksum_of(iph, p));
}

// ---- the frame as the engine must read it ---------------------------------

enum class L2 { ipv4, tagged_other, other };

struct EtherRead {
    L2 kind = L2::other;
    size_t l3 = 0;
    bool tagged = false;
    uint16_t vid = 0;  // low 12 bits of the tag control
    uint32_t prio = 0; // IP precedence, top of an IPv6 traffic class, 0 tagged
};

inline EtherRead ether_read(const Bytes &f)
{
    EtherRead e;
    if (f.size() < 14)
        return e;
    const uint16_t type = be16(&f[12]);
    if (type == 0x0800) {
        e.kind = L2::ipv4;
        e.l3 = 14;
    } else if (type == 0x8100) {
        if (f.size() < 18 || be16(&f[16]) != 0x0800) {
            e.kind = L2::tagged_other;
            return e;
        }
        e.kind = L2::ipv4;
        e.l3 = 18;
        e.tagged = true;
        e.vid = be16(&f[14]) & 0x0fff;
        return e;
    } else {
        return e;
    }
    if (f.size() >= 16) {
        const uint8_t v = f[14] >> 4;
        e.prio = v == 4 ? f[15] >> 5 : v == 6 ? (f[14] >> 1) & 7u : 0;
    }
    return e;
}

// An IPv4 header at `at` that lies inside the bytes, with its transport
// header.  The version is reported, not tested.
struct IpRead {
    bool ok = false;
    size_t at = 0, th = 0, th_avail = 0;
    unsigned version = 0;
    uint8_t proto = 0;
    bool fragment = false, multicast = false;
    bool transport_fits = false; // TCP with 20 bytes, UDP with 8
    bool tcp_control = false;    // FIN, SYN or RST
    vok_conn_tuple_t tuple{};
};

inline IpRead ip_read(const Bytes &f, size_t at)
{
    IpRead r;
    if (at > f.size() || f.size() - at < 20)
        return r;
    const uint8_t *ip = &f[at];
    const size_t hlen = size_t{ip[0] & 0x0fu} * 4;
    if (hlen < 20 || hlen > f.size() - at)
        return r;
    r.ok = true;
    r.at = at;
    r.th = at + hlen;
    r.th_avail = f.size() - r.th;
    r.version = ip[0] >> 4;
    r.proto = ip[9];
    r.fragment = (be16(ip + 6) & 0x3fff) != 0;
    r.multicast = (ip[16] & 0xf0) == 0xe0;
    r.transport_fits = (r.proto == 6 && r.th_avail >= 20) || (r.proto == 17 && r.th_avail >= 8);
    if (r.transport_fits) {
        r.tcp_control = r.proto == 6 && (f[r.th + 13] & 0x07) != 0;
        r.tuple = {stored32(ip + 12), stored32(ip + 16), stored16(&f[r.th]), stored16(&f[r.th + 2]),
                   r.proto};
    }
    return r;
}

// A connection record keyed by `t`, with the Ethernet addresses the
// targets give their routed frames (dhost 0b:.., shost 0a:..: never equal,
// so that one written in the other's place shows).
inline vok_ipc_t conn_record(const vok_conn_tuple_t &t)
{
    vok_ipc_t c{};
    c.sip = t.sip;
    c.dip = t.dip;
    c.sp = t.sp;
    c.dp = t.dp;
    c.proto = t.proto;
    memset(c.dhost, 0x0b, sizeof c.dhost);
    memset(c.shost, 0x0a, sizeof c.shost);
    return c;
}

// ---- the shadow of the tables ---------------------------------------------

struct ShadowBridge {
    Mac ea{};
    uint16_t vid = 0;
    struct net_device *txifp = nullptr;
    uint32_t action = 0;
    uint32_t live = 0;
};

struct ShadowConn {
    vok_ipc_t rec{};         // as added; next, brcp and the tunnel state are kept below
    std::optional<Mac> brcp; // the bridge entry it names, while that entry lives
    uint32_t live = 0;
    int32_t tolan = 0, towan = 0;
    uint32_t pppox_type = 0;
    void *info = nullptr;  // an outside module's tunnel object
    bool info_own = false; // pppox_info points at the entry's own l2tp_tunnel
    vok_l2tp_tunnel_t tunnel{};

    bool has_info() const { return info_own || info; }
    bool holds_l2tp_session() const { return info_own && pppox_type == VOK_PPPOX_L2TP; }
    bool keyed(const vok_conn_tuple_t &t) const
    {
        return rec.sip == t.sip && rec.dip == t.dip && rec.proto == t.proto && rec.sp == t.sp &&
               rec.dp == t.dp;
    }
};

struct ShadowDevice {
    struct net_device *dev = nullptr;
    std::array<std::pair<uint16_t, struct net_device *>, VOK_DEV_VLAN_SLOTS> slots{};
};

// What a fake tunnel module's operations do; the harness implements them,
// the model predicts their effect.
enum class Encap : uint8_t {
    fail,         // 0, packet untouched
    push,         // LAN header replaced by `hdr_len` bytes of `pattern`
    replace,      // the same into a new buffer put in the caller's place
    replace_fail, // a new buffer put in place, then 0
    no_device,    // 1 without naming a device
};
constexpr unsigned encap_modes = 5;

struct FakeSession {
    uint8_t validate_ok = 1;
    Encap encap = Encap::push;
    uint8_t hdr_len = 8;
    uint8_t pattern = 0x5a;
    struct net_device *egress = nullptr;
};

// The outside tunnel module's receive classifier: claims frames whose
// Ethernet type is `type` and names `offset`.
struct FakeClassifier {
    bool present = true;
    uint16_t type = 0x8864;
    uint32_t offset = 22;
};

enum class Registered { none, fake, fake_without_members, l2tp };

struct Shadow {
    std::vector<ShadowConn> conns; // in order of addition
    std::vector<ShadowBridge> bridges;
    std::vector<ShadowDevice> devices;
    struct net_device *vlan_map[VOK_VLAN_MAP_DIM][VOK_VLAN_MAP_DIM]{};
    std::map<const struct net_device *, vlan_dev_stats> vlan_stats;
    std::map<const struct rtable *, uint16_t> route_ident;
    Registered ops = Registered::none;
    FakeClassifier classifier;
    bool enabled = true;
    uint32_t jiffies = 0;

    ShadowConn *conn(const vok_conn_tuple_t &t)
    {
        for (ShadowConn &c : conns)
            if (c.keyed(t))
                return &c;
        return nullptr;
    }
    ShadowBridge *bridge(const uint8_t *ea)
    {
        for (ShadowBridge &b : bridges)
            if (memcmp(b.ea.data(), ea, 6) == 0)
                return &b;
        return nullptr;
    }
    ShadowDevice *device(const struct net_device *d)
    {
        for (ShadowDevice &s : devices)
            if (s.dev == d)
                return &s;
        return nullptr;
    }
    // The VLAN device registered for (dev, vid): the 8 by 8 map for small
    // interface indexes and VLAN ids, else the first occupied slot.
    struct net_device *vlan_lookup(const struct net_device *dev, uint16_t vid)
    {
        if (!dev)
            return nullptr;
        if (dev->ifindex >= 0 && dev->ifindex < VOK_VLAN_MAP_DIM && vid < VOK_VLAN_MAP_DIM)
            return vlan_map[dev->ifindex][vid];
        ShadowDevice *d = device(dev);
        if (!d)
            return nullptr;
        for (auto &[slot_vid, vdev] : d->slots)
            if (vdev && slot_vid == vid)
                return vdev;
        return nullptr;
    }
    vlan_dev_stats *stats_of(const struct net_device *dev, uint16_t vid)
    {
        struct net_device *v = vlan_lookup(dev, vid);
        if (!v || !is_vlan_dev(v) || !v->priv)
            return nullptr;
        return &vlan_stats[v];
    }
};

// ---- bulk removal -----------------------------------------------------------

// ipc_delete_multi: no bit differs from the key where the mask has one, in
// sa, dhost, the five key fields, nat_ip and nat_port.
inline bool masked_match(const vok_ipc_t &e, const vok_ipc_t &key, const vok_ipc_t &mask)
{
    auto same = [](const auto &v, const auto &k, const auto &m) { return ((v ^ k) & m) == 0; };
    for (unsigned i = 0; i < 6; i++)
        if (!same(e.sa[i], key.sa[i], mask.sa[i]) || !same(e.dhost[i], key.dhost[i], mask.dhost[i]))
            return false;
    return same(e.sip, key.sip, mask.sip) && same(e.dip, key.dip, mask.dip) &&
           same(e.sp, key.sp, mask.sp) && same(e.dp, key.dp, mask.dp) &&
           same(e.proto, key.proto, mask.proto) && same(e.nat_ip, key.nat_ip, mask.nat_ip) &&
           same(e.nat_port, key.nat_port, mask.nat_port);
}

// ipc_delete_range: lower's txif, sa and dhost filter when set; every
// other field is free when both bounds are 0, else its value (as a number)
// lies in [lower, upper].
inline bool range_match(const vok_ipc_t &e, const vok_ipc_t &lo, const vok_ipc_t &hi)
{
    auto value = [](const auto &stored) {
        const auto *b = reinterpret_cast<const uint8_t *>(&stored);
        uint64_t v = 0;
        for (size_t i = 0; i < sizeof stored; i++)
            v = v << 8 | b[i];
        return v;
    };
    auto admits = [&](const auto &l, const auto &h, const auto &v) {
        return (value(l) == 0 && value(h) == 0) || (value(l) <= value(v) && value(v) <= value(h));
    };
    static const uint8_t zero[6] = {};
    auto address_admits = [](const uint8_t *l, const uint8_t *v) {
        return memcmp(l, zero, 6) == 0 || memcmp(l, v, 6) == 0;
    };
    return (!lo.txif || lo.txif == e.txif) && address_admits(lo.sa, e.sa) &&
           address_admits(lo.dhost, e.dhost) && admits(lo.sip, hi.sip, e.sip) &&
           admits(lo.dip, hi.dip, e.dip) && admits(lo.sp, hi.sp, e.sp) &&
           admits(lo.dp, hi.dp, e.dp) && admits(lo.proto, hi.proto, e.proto) &&
           admits(lo.nat_ip, hi.nat_ip, e.nat_ip) && admits(lo.nat_port, hi.nat_port, e.nat_port);
}

// ---- what a step must do --------------------------------------------------

struct SentFrame {
    Bytes bytes;
    struct net_device *dev = nullptr;
    uint32_t prio = 0;
};

struct Expect {
    int rc = ZUTE_ERROR;
    std::array<int64_t, VOK_HIT_COUNTERS> hits{};
    std::optional<SentFrame> sent; // handed to a driver's transmit entry
    bool discarded = false;        // freed by the tunnel path after its encapsulation failed
    std::vector<std::string> log;
    // The hand-off to an outside tunnel module, when it is reached.
    bool validate_called = false;
    bool encap_called = false;
    vok_pppox_xmit_info xi{};
    Bytes at_validate; // the frame validate must be shown
    Bytes at_encap;    // and encapsulate (translated)
};

enum Counter : unsigned {
    c_enter,
    c_skipvok,
    c_pppox_forward,
    c_ether_type_1q_unknown,
    c_ether_type_unknown,
    c_ether_mcast,
    c_bridge_no_loopback,
    c_brcp_notfound,
    c_unknown_ipver,
    c_ip_frag,
    c_ip_mcast,
    c_tcp_rsvd_flags,
    c_unknown_trans_protocol,
    c_ipcp_not_found,
    c_pxvalid_no_ppp,
    c_start_xmit,
    c_px_l2tp_xmited,
    c_px_l2tp_fail,
    c_px_pptp_xmited,
    c_px_pptp_fail,
    c_px_pppoe_xmited,
    c_px_pppoe_fail,
    c_px_unknown_proto,
    c_px_ipver_unknown,
    c_px_ip_mcast,
    c_px_tcp_rxvd_flags,
    c_px_unknown_transproto,
    c_px_ipcp_notfound,
    c_px_xmited,
};

inline int refuse(Expect &x, Counter c)
{
    x.hits[c]++;
    x.rc = ZUTE_ERROR;
    return x.rc;
}

// ---- translation ----------------------------------------------------------

// The connection's translation applied to the IPv4 packet that `ip`
// describes (TCP or UDP whose header fits): one address and one port, the
// transport checksum (a UDP checksum of zero stays zero, a UDP result of
// zero goes out as 0xFFFF) and the header checksum updated by RFC 1624.
inline void translate(Bytes &f, const IpRead &ip, const vok_ipc_t &c)
{
    if (!(c.action & (VOK_ACT_SNAT | VOK_ACT_DNAT)))
        return;
    const bool source = c.action & VOK_ACT_SNAT;
    uint8_t *iph = &f[ip.at];
    uint8_t *addr = iph + (source ? 12 : 16);
    uint8_t *port = &f[ip.th + (source ? 0 : 2)];
    uint8_t *csum = &f[ip.th + (ip.proto == 6 ? 16 : 6)];
    uint8_t na[4], np[2];
    memcpy(na, &c.nat_ip, 4);
    memcpy(np, &c.nat_port, 2);
    const uint16_t a_hi = be16(addr), a_lo = be16(addr + 2), p = be16(port);
    const uint16_t n_hi = be16(na), n_lo = be16(na + 2), n_p = be16(np);
    const uint16_t hc = be16(csum);
    if (ip.proto == 6 || hc != 0) {
        uint16_t v = checksum_replaced(hc, {p, a_hi, a_lo}, {n_p, n_hi, n_lo});
        if (ip.proto == 17 && v == 0)
            v = 0xffff;
        put_be16(csum, v);
    }
    put_be16(iph + 10, checksum_replaced(be16(iph + 10), {a_hi, a_lo}, {n_hi, n_lo}));
    memcpy(addr, na, 4);
    memcpy(port, np, 2);
}

inline void stamp(Shadow &s, ShadowConn &c)
{
    c.live = s.jiffies;
    if (c.brcp)
        if (ShadowBridge *b = s.bridge(c.brcp->data()))
            b->live = s.jiffies;
}

// ---- egress ---------------------------------------------------------------

// The 802.1Q step of an accepted routed or bridged frame, and the counts in
// the VLAN devices it bypasses.
inline Bytes vlan_step(Shadow &s, Bytes f, const EtherRead &eth, struct net_device *rxdev,
                       struct net_device *txdev, uint16_t vid, uint32_t action, uint32_t prio)
{
    auto count_rx = [&](size_t len) {
        if (vlan_dev_stats *st = s.stats_of(rxdev, eth.vid)) {
            st->rx_packets++;
            st->rx_bytes += static_cast<uint32_t>(len);
        }
    };
    if (action & VOK_ACT_TAG) {
        const uint16_t tci = static_cast<uint16_t>((prio << 13) | vid);
        if (eth.tagged) {
            count_rx(f.size());
            put_be16(&f[14], tci);
        } else {
            Bytes t(f.begin(), f.begin() + 12);
            append16(t, 0x8100);
            append16(t, tci);
            t.insert(t.end(), f.begin() + 12, f.end());
            f = std::move(t);
        }
        if (vlan_dev_stats *st = s.stats_of(txdev, vid)) {
            st->tx_packets++;
            st->tx_bytes += static_cast<uint32_t>(f.size());
        }
    } else if ((action & VOK_ACT_STRIP) && eth.tagged) {
        count_rx(f.size());
        f.erase(f.begin() + 12, f.begin() + 16);
    }
    return f;
}

// ---- the IPv4 tests before the connection lookup ---------------------------

// The counters the routed path and the tunnel-receive path move for the
// same tests; the tunnel path counts no fragment.
struct Refusals {
    Counter version;
    std::optional<Counter> fragment;
    Counter multicast, protocol, tcp_flags, no_entry;
};
constexpr Refusals routed_refusals{c_unknown_ipver,          c_ip_frag,        c_ip_mcast,
                                   c_unknown_trans_protocol, c_tcp_rsvd_flags, c_ipcp_not_found};
constexpr Refusals tunnel_refusals{c_px_ipver_unknown,  std::nullopt,
                                   c_px_ip_mcast,       c_px_unknown_transproto,
                                   c_px_tcp_rxvd_flags, c_px_ipcp_notfound};

// The connection of the packet `ip` describes, after the tests in their
// order; null with the refusal counted.
inline ShadowConn *packet_conn(Shadow &s, Expect &x, const IpRead &ip, const Refusals &r)
{
    x.rc = ZUTE_ERROR;
    std::optional<Counter> reason;
    if (!ip.ok || ip.version != 4)
        reason = r.version;
    else if (ip.fragment)
        reason = r.fragment;
    else if (ip.multicast)
        reason = r.multicast;
    else if (!ip.transport_fits)
        reason = r.protocol;
    else if (ip.tcp_control)
        reason = r.tcp_flags;
    else if (ShadowConn *c = s.conn(ip.tuple))
        return c;
    else
        reason = r.no_entry;
    if (reason)
        x.hits[*reason]++;
    return nullptr;
}

// ---- the tunnel-receive path ----------------------------------------------

// vok_pppox_forward: the inner packet at `offset` checked, looked up,
// translated, given the connection's Ethernet header and sent with
// priority 0.
inline int model_tunnel_rx(Shadow &s, Expect &x, const Bytes &f, uint32_t offset, unsigned headroom)
{
    const IpRead ip = ip_read(f, offset);
    ShadowConn *c = packet_conn(s, x, ip, tunnel_refusals);
    if (!c)
        return x.rc;
    const uint32_t hdr = c->rec.vid ? 18 : 14;
    if (!c->rec.txif || uint64_t{headroom} + offset < hdr)
        return x.rc = ZUTE_ERROR;

    Bytes inner(f.begin() + offset, f.end());
    IpRead in = ip;
    in.at = 0;
    in.th = ip.th - offset;
    translate(inner, in, c->rec);
    stamp(s, *c);
    Bytes out;
    append(out, c->rec.dhost, 6);
    append(out, c->rec.shost, 6);
    if (c->rec.vid) {
        append16(out, 0x8100);
        append16(out, c->rec.vid);
    }
    append16(out, 0x0800);
    out.insert(out.end(), inner.begin(), inner.end());
    if (c->rec.vid)
        if (vlan_dev_stats *st = s.stats_of(c->rec.txif, c->rec.vid)) {
            st->tx_packets++;
            st->tx_bytes += static_cast<uint32_t>(out.size());
        }
    x.sent = SentFrame{out, c->rec.txif, 0};
    c->tolan++;
    x.hits[c_px_xmited]++;
    return x.rc = 0;
}

// ---- the L2TP operations --------------------------------------------------

constexpr uint16_t l2tp_port = 1701;

inline uint32_t l2tp_hdr_len_for(uint16_t flags)
{
    return 6u + ((flags & 0x4000) ? 2u : 0u) + ((flags & 0x0800) ? 4u : 0u) +
           ((flags & 0x0200) ? 4u : 0u);
}
inline bool l2tp_v2_data(uint16_t flags) { return !(flags & 0x8000) && (flags & 7) == 2; }

// A session is bound while a connection entry holds it; frames from its
// peer to its local end are the tunnel's.
inline bool l2tp_peer_bound(Shadow &s, const vok_conn_tuple_t &outer)
{
    for (const ShadowConn &c : s.conns)
        if (c.holds_l2tp_session() && c.tunnel.daddr == outer.sip && c.tunnel.saddr == outer.dip &&
            c.tunnel.dport == outer.sp && c.tunnel.sport == outer.dp)
            return true;
    return false;
}

// _rcv_classify: the offset of the inner IPv4 header of an L2TP version 2
// data frame carrying PPP FF 03 00 21 from a bound peer, or nothing.
inline std::optional<uint32_t> model_l2tp_classify(Shadow &s, const Bytes &f)
{
    const EtherRead eth = ether_read(f);
    if (eth.kind != L2::ipv4)
        return std::nullopt;
    const IpRead ip = ip_read(f, eth.l3);
    if (!ip.ok || ip.version != 4 || ip.fragment || ip.proto != 17 || !ip.transport_fits)
        return std::nullopt;
    if (be16(&f[ip.th + 2]) != l2tp_port && be16(&f[ip.th]) != l2tp_port)
        return std::nullopt;
    const size_t l2tp = ip.th + 8;
    if (f.size() - l2tp < 2)
        return std::nullopt;
    const uint16_t flags = be16(&f[l2tp]);
    if (!l2tp_v2_data(flags))
        return std::nullopt;
    if ((flags & 0x4000) && (f.size() - l2tp < 4 || l2tp + be16(&f[l2tp + 2]) != f.size()))
        return std::nullopt;
    const size_t ppp = l2tp + l2tp_hdr_len_for(flags);
    static const uint8_t ppp_ipv4[4] = {0xff, 0x03, 0x00, 0x21};
    if (ppp > f.size() || f.size() - ppp < 4 || memcmp(&f[ppp], ppp_ipv4, 4) != 0)
        return std::nullopt;
    if (!l2tp_peer_bound(s, ip.tuple))
        return std::nullopt;
    return static_cast<uint32_t>(ppp + 4);
}

// A session record as the association builds it.
inline bool l2tp_record_sound(const vok_l2tp_tunnel_t &t)
{
    const uint16_t flags = value16(t.l2tp_flags);
    return l2tp_v2_data(flags) && t.l2tp_hdr_len == l2tp_hdr_len_for(flags) &&
           (t.ppp_hdr_len == 1 || t.ppp_hdr_len == 2 || t.ppp_hdr_len == 4) && t.proto == 17;
}

// The platform's route to a session's peer as the model sees it.
struct RouteView {
    const struct rtable *rt = nullptr;
    bool usable = false;
    size_t ether_len = 14;
    struct net_device *egress = nullptr;
};

inline RouteView route_view(const struct rtable *rt)
{
    RouteView r;
    r.rt = rt;
    if (!rt || !rt->dev)
        return r;
    if (is_vlan_dev(rt->dev)) {
        const auto *v = static_cast<const struct vlan_dev_info *>(rt->dev->priv);
        if (!v || !v->real_dev)
            return r;
        r.ether_len = 18;
        r.egress = v->real_dev;
    } else {
        r.egress = rt->dev;
    }
    r.usable = true;
    return r;
}

inline uint32_t l2tp_tunnel_hdrs(const vok_l2tp_tunnel_t &t)
{
    return t.ppp_hdr_len + t.l2tp_hdr_len + 28;
}

inline std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// _xmit_validate for a LAN frame of `len` bytes with `headroom` in front.
inline bool model_l2tp_validate(Expect &x, const vok_l2tp_tunnel_t &t, const RouteView &route,
                                size_t len, unsigned headroom, const vok_pppox_xmit_info &xi)
{
    if (len < xi.l2_hdr_len || !l2tp_record_sound(t))
        return false;
    if (value16(t.l2tp_flags) & 0x0800)
        return false;
    if (!route.usable) {
        x.log.push_back("_xmit_validate: *** ip_route_output_key failed ");
        return false;
    }
    const uint64_t tunnel_len = l2tp_tunnel_hdrs(t) + (len - xi.l2_hdr_len);
    const unsigned mtu = route.rt->dev->mtu;
    if (mtu < tunnel_len || tunnel_len > 0xffff) {
        x.log.push_back(format("_xmit_validate: *** l2tp pkt len bigger then tunnel network MTU "
                               "(%d:%d:%d)",
                               static_cast<int>(len), static_cast<int>(tunnel_len),
                               static_cast<int>(mtu)));
        return false;
    }
    const uint64_t front = l2tp_tunnel_hdrs(t) + route.ether_len;
    return headroom + uint64_t{xi.l2_hdr_len} >= front;
}

// _xmit_encapsulate: the complete frame for the WAN, built field by field;
// nothing when it must fail.  `ident` is the route's next identification.
inline std::optional<Bytes> model_l2tp_encapsulate(Expect &x, const vok_l2tp_tunnel_t &t,
                                                   const RouteView &route, const Bytes &lan,
                                                   unsigned headroom, const vok_pppox_xmit_info &xi,
                                                   uint16_t ident)
{
    if (lan.size() < xi.l2_hdr_len || !l2tp_record_sound(t))
        return std::nullopt;
    if (!route.usable) {
        x.log.push_back("_xmit_encapsulate: *** ip_route_output_key failed ");
        return std::nullopt;
    }
    const size_t inner = lan.size() - xi.l2_hdr_len;
    const uint64_t ip_len = l2tp_tunnel_hdrs(t) + inner;
    if (ip_len > 0xffff || headroom + uint64_t{xi.l2_hdr_len} < l2tp_tunnel_hdrs(t) + route.ether_len)
        return std::nullopt;
    const uint16_t flags = value16(t.l2tp_flags);
    if (flags & 0x0800)
        x.log.push_back("_xmit_encapsulate\t*** WARNING: S bit is present ***");
    if (flags & 0x0200)
        x.log.push_back("_xmit_encapsulate\t*** WARNING: O bit is present ***");

    const struct rtable *rt = route.rt;
    Bytes out;
    append(out, rt->neigh_ha, 6);
    append(out, rt->dev->dev_addr, 6);
    if (route.ether_len == 18) {
        const auto *v = static_cast<const struct vlan_dev_info *>(rt->dev->priv);
        append16(out, 0x8100);
        append16(out, static_cast<uint16_t>(((xi.prio & 7u) << 13) | (v->vlan_id & 0x0fffu)));
    }
    append16(out, 0x0800);
    const size_t iph = out.size();
    out.push_back(0x45);
    out.push_back(t.tos);
    append16(out, static_cast<uint16_t>(ip_len));
    append16(out, ident);
    append16(out, 0);
    out.push_back(static_cast<uint8_t>(rt->hoplimit));
    out.push_back(t.proto);
    append16(out, 0);
    append_stored(out, rt->rt_src);
    append_stored(out, rt->rt_dst);
    const size_t udp = out.size();
    const size_t udp_len = ip_len - 20;
    append_stored(out, t.sport);
    append_stored(out, t.dport);
    append16(out, static_cast<uint16_t>(udp_len));
    append16(out, 0);
    const size_t l2tp = out.size();
    append_stored(out, t.l2tp_flags);
    if (flags & 0x4000)
        append16(out, static_cast<uint16_t>(udp_len - 8));
    append_stored(out, t.tunnel_id);
    append_stored(out, t.session_id);
    if (flags & 0x0800)
        out.insert(out.end(), 4, 0);
    if (flags & 0x0200) {
        append16(out, 2);
        append16(out, 0);
    }
    if (out.size() - l2tp != t.l2tp_hdr_len)
        return std::nullopt; // an unsound record, refused above
    append(out, t.ppp_hdr, t.ppp_hdr_len);
    out.insert(out.end(), lan.begin() + xi.l2_hdr_len, lan.end());
    put_be16(&out[iph + 10], ipv4_checksum_of(&out[iph], 20));
    ChecksumPlaces places;
    places.hlen = udp - iph;
    places.seg_len = udp_len;
    places.csum_at = 6;
    put_be16(&out[udp + 6], segment_checksum_of(&out[iph], places));
    return out;
}

// ---- the tunnel transmit family -------------------------------------------

struct TunnelNames {
    const char *name, *validate_name, *slow_path;
    Counter sent, failed;
};

inline const TunnelNames &tunnel_names(uint32_t type)
{
    static const TunnelNames names[3] = {
        {"vok_pppoe_xmit", "_vok_pppoe_xmit_validate",
         "_vok_pppoe_xmit_validate faild, go to slow path", c_px_pppoe_xmited, c_px_pppoe_fail},
        {"vok_l2tp_xmit", "_vok_l2tp_xmit_validate", "pass this pkt to slow path", c_px_l2tp_xmited,
         c_px_l2tp_fail},
        {"vok_pptp_xmit", "_vok_pptp_xmit_validate", "go to slow path", c_px_pptp_xmited,
         c_px_pptp_fail},
    };
    return names[type];
}

// The route the platform gives for a destination, as the harness set it up.
struct Routes {
    std::map<uint32_t, const struct rtable *> by_daddr;
    const struct rtable *find(uint32_t daddr) const
    {
        auto it = by_daddr.find(daddr);
        return it == by_daddr.end() ? nullptr : it->second;
    }
};

// vok_pppoe_xmit, vok_l2tp_xmit or vok_pptp_xmit (`type`) for the LAN
// frame `f` of connection `c`: validate with the registered operations,
// translate, encapsulate, send.  The operations fit the type: the module's
// own L2TP operations for L2TP, an outside module's for the others.
inline int model_tunnel_xmit(Shadow &s, const Routes &routes, Expect &x, ShadowConn *c,
                             uint32_t type, const Bytes &f, unsigned headroom)
{
    const TunnelNames &n = tunnel_names(type);
    if (!c || !c->has_info()) {
        x.log.push_back(format("%s: *** Exit (ZUTE_ERROR). invalid arg *** ", n.name));
        return x.rc = ZUTE_ERROR;
    }
    const EtherRead eth = ether_read(f);
    if (eth.kind == L2::other) {
        x.log.push_back(format("%s: *** (ZUTE_ERROR). Invalid Ethernet or Vlan type", n.name));
        return x.rc = ZUTE_ERROR;
    }
    if (eth.kind == L2::tagged_other)
        return x.rc = ZUTE_ERROR;
    const vok_pppox_xmit_info xi{0x0800, static_cast<uint32_t>(eth.l3),
                                 static_cast<uint16_t>(eth.prio)};
    auto slow_path = [&] {
        x.log.push_back(format("%s: %s", n.name, n.slow_path));
        return x.rc = ZUTE_ERROR;
    };
    if (s.ops == Registered::none) {
        x.log.push_back(format("%s: *** BAD vok_pppox_ops. px_ops=NULL", n.validate_name));
        return slow_path();
    }
    if (s.ops == Registered::fake_without_members) {
        x.log.push_back(
            format("%s: *** BAD vok_pppox_ops. pppox_xmit_validate=NULL", n.validate_name));
        return slow_path();
    }
    const bool l2tp = type == VOK_PPPOX_L2TP;
    if ((s.ops == Registered::l2tp) != l2tp)
        return slow_path();
    const auto *fake = static_cast<const FakeSession *>(c->info);
    RouteView route;
    if (l2tp) {
        route = route_view(routes.find(c->tunnel.daddr));
        if (!model_l2tp_validate(x, c->tunnel, route, f.size(), headroom, xi))
            return slow_path();
    } else {
        x.validate_called = true;
        x.at_validate = f;
        x.xi = xi;
        if (!fake->validate_ok)
            return slow_path();
    }
    const IpRead ip = ip_read(f, eth.l3);
    if (!ip.ok || ip.version != 4 || !ip.transport_fits) {
        x.log.push_back(format("%s: *** nat action fails", n.name));
        return x.rc = ZUTE_ERROR;
    }
    Bytes translated = f;
    translate(translated, ip, c->rec);

    auto discard = [&] {
        x.log.push_back(format("%s: *** discarding the packet", n.name));
        x.discarded = true;
        return x.rc = 0;
    };
    std::optional<Bytes> out;
    struct net_device *dev = nullptr;
    if (l2tp) {
        const uint16_t ident = route.rt ? s.route_ident[route.rt] : 0;
        out = model_l2tp_encapsulate(x, c->tunnel, route, translated, headroom, xi, ident);
        if (out)
            s.route_ident[route.rt] = static_cast<uint16_t>(ident + 1);
        dev = route.egress;
    } else {
        x.encap_called = true;
        x.at_encap = translated;
        Bytes tunnelled(fake->hdr_len, fake->pattern);
        tunnelled.insert(tunnelled.end(), translated.begin() + eth.l3, translated.end());
        switch (fake->encap) {
        case Encap::fail:
            break;
        case Encap::push:
            if (headroom + eth.l3 >= fake->hdr_len)
                out = tunnelled;
            break;
        case Encap::replace:
            out = tunnelled;
            break;
        case Encap::replace_fail:
            break;
        case Encap::no_device:
            break;
        }
        dev = fake->egress;
    }
    if (!out || !dev)
        return discard();
    x.sent = SentFrame{*out, dev, xi.prio};
    c->towan++;
    return x.rc = 0;
}

// vok_pppox_xmit: the transmit function of the entry's tunnel type, its
// result counted for that type.
inline int model_dispatch(Shadow &s, const Routes &routes, Expect &x, ShadowConn &c, const Bytes &f,
                          unsigned headroom)
{
    if (c.pppox_type > VOK_PPPOX_PPTP)
        return refuse(x, c_px_unknown_proto);
    const int rc = model_tunnel_xmit(s, routes, x, &c, c.pppox_type, f, headroom);
    x.hits[rc == 0 ? tunnel_names(c.pppox_type).sent : tunnel_names(c.pppox_type).failed]++;
    return rc;
}

// ---- classification -------------------------------------------------------

// What the registered classifier answers for bytes it is shown.
inline std::optional<uint32_t> model_classifier(Shadow &s, const Bytes &shown)
{
    switch (s.ops) {
    case Registered::l2tp:
        return model_l2tp_classify(s, shown);
    case Registered::fake:
        if (s.classifier.present && shown.size() >= 14 && be16(&shown[12]) == s.classifier.type)
            return s.classifier.offset;
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

inline bool classifier_registered(const Shadow &s)
{
    return s.ops == Registered::l2tp || (s.ops == Registered::fake && s.classifier.present);
}

// vok_pptp_rcv_classify: the IPv4 packet behind the Ethernet header shown
// to the classifier, the cell preset to that header's length.
struct PptpClassify {
    int rc = 0;
    std::optional<uint32_t> cell; // what the cell must hold afterwards (nothing: untouched)
    bool shown = false;           // the classifier was called
    size_t shown_from = 0;
};

inline PptpClassify model_pptp_classify(Shadow &s, const Bytes &f)
{
    PptpClassify r;
    const EtherRead eth = ether_read(f);
    if (eth.kind != L2::ipv4)
        return r;
    r.cell = static_cast<uint32_t>(eth.l3);
    if (!classifier_registered(s))
        return r;
    r.shown = true;
    r.shown_from = eth.l3;
    const Bytes shown(f.begin() + eth.l3, f.end());
    if (auto off = model_classifier(s, shown)) {
        r.rc = 1;
        r.cell = *off;
    }
    return r;
}

// ---- forward --------------------------------------------------------------

struct RxInput {
    Bytes frame;
    unsigned headroom = 66;
    bool skip = false;
    struct net_device *rxdev = nullptr;
};

inline int model_forward(Shadow &s, const Routes &routes, Expect &x, const RxInput &in)
{
    const Bytes &f = in.frame;
    x.hits[c_enter]++;
    if (in.skip)
        return refuse(x, c_skipvok);
    if (classifier_registered(s))
        if (auto offset = model_classifier(s, f)) {
            x.hits[c_pppox_forward]++;
            return model_tunnel_rx(s, x, f, *offset, in.headroom);
        }
    const EtherRead eth = ether_read(f);
    if (eth.kind == L2::other)
        return refuse(x, c_ether_type_unknown);
    if (eth.kind == L2::tagged_other)
        return refuse(x, c_ether_type_1q_unknown);
    if (f[0] & 1)
        return refuse(x, c_ether_mcast);
    // The frame can be finished: a device to send on, and the head room for
    // a tag it gains.
    auto egress_possible = [&](struct net_device *dev, uint32_t action) {
        return dev && !((action & VOK_ACT_TAG) && !eth.tagged && in.headroom < 4);
    };
    auto send = [&](Bytes out, struct net_device *dev, uint16_t vid, uint32_t action) {
        out = vlan_step(s, std::move(out), eth, in.rxdev, dev, vid, action, eth.prio);
        x.hits[c_start_xmit]++;
        x.sent = SentFrame{std::move(out), dev, eth.prio};
        return x.rc = 0;
    };
    if (ShadowBridge *dst = s.bridge(&f[0])) {
        if (dst->txifp == in.rxdev)
            return refuse(x, c_bridge_no_loopback);
        ShadowBridge *src = s.bridge(&f[6]);
        if (!src)
            return refuse(x, c_brcp_notfound);
        if (!egress_possible(dst->txifp, dst->action))
            return refuse(x, c_ether_type_unknown);
        src->live = s.jiffies;
        return send(f, dst->txifp, dst->vid, dst->action);
    }
    const IpRead ip = ip_read(f, eth.l3);
    ShadowConn *c = packet_conn(s, x, ip, routed_refusals);
    if (!c)
        return x.rc;
    if (c->rec.pppox_valid) {
        if (!c->has_info())
            return refuse(x, c_pxvalid_no_ppp);
        return model_dispatch(s, routes, x, *c, f, in.headroom);
    }
    if (!egress_possible(c->rec.txif, c->rec.action))
        return refuse(x, c_ether_type_unknown);
    Bytes out = f;
    translate(out, ip, c->rec);
    memcpy(&out[0], c->rec.dhost, 6);
    memcpy(&out[6], c->rec.shost, 6);
    stamp(s, *c);
    return send(std::move(out), c->rec.txif, c->rec.vid, c->rec.action);
}

// ---- the L2TP association -------------------------------------------------

// An entry carries the tunnelled packet of `t`: its own tuple, except that
// a source-translating entry is known by its translated address and port
// where those are set.
inline bool carries(const ShadowConn &c, const vok_conn_tuple_t &t)
{
    uint32_t sip = c.rec.sip;
    uint16_t sp = c.rec.sp;
    if (c.rec.action & VOK_ACT_SNAT) {
        if (c.rec.nat_ip)
            sip = c.rec.nat_ip;
        if (c.rec.nat_port)
            sp = c.rec.nat_port;
    }
    return c.rec.proto == t.proto && c.rec.dp == t.dp && c.rec.dip == t.dip && sip == t.sip &&
           sp == t.sp;
}

struct Assoc {
    int rc = ZUTE_ERROR;
    vok_l2tp_tunnel_t rec{};
    vok_conn_tuple_t tuple{};
    std::vector<size_t> candidates; // indexes into Shadow::conns; the engine binds one
    std::vector<std::string> log;
};

// vok_l2tp_assoc_tunnel for the outgoing packet `p` whose outer IPv4 header
// is at `nh` (past the data when nh > size), leaving on `dev`.
inline Assoc model_assoc(Shadow &s, const Bytes &p, size_t nh, struct net_device *dev)
{
    Assoc a;
    if (nh > p.size())
        return a;
    const IpRead outer = ip_read(p, nh);
    if (!outer.ok || outer.proto != 17 || !outer.transport_fits)
        return a;
    if (be16(&p[outer.th + 2]) != l2tp_port && be16(&p[outer.th]) != l2tp_port)
        return a;
    size_t avail = outer.th_avail - 8;
    const size_t l2tp = outer.th + 8;
    if (avail < 2)
        return a;
    const uint16_t flags = be16(&p[l2tp]);
    if (!l2tp_v2_data(flags))
        return a;
    const uint32_t hl = l2tp_hdr_len_for(flags);
    if (avail < hl)
        return a;
    avail -= hl;
    const uint8_t *ppp = &p[l2tp + hl];
    uint32_t ppp_len = 0;
    if (avail >= 2 && ppp[0] == 0x21 && (ppp[1] >> 4) == 4)
        ppp_len = 1;
    else if (avail >= 4 && ppp[0] == 0xff && ppp[1] == 0x03 && ppp[2] == 0 && ppp[3] == 0x21)
        ppp_len = 4;
    else if (avail >= 2 && ppp[0] == 0 && ppp[1] == 0x21)
        ppp_len = 2;
    if (!ppp_len)
        return a;
    const IpRead inner = ip_read(p, l2tp + hl + ppp_len);
    if (!inner.ok || inner.version != 4 || !inner.transport_fits)
        return a;

    const uint8_t *oip = &p[nh];
    vok_l2tp_tunnel_t &r = a.rec;
    r.dev = dev;
    r.saddr = stored32(oip + 12);
    r.daddr = stored32(oip + 16);
    r.proto = oip[9];
    r.tos = outer.version == 4   ? oip[1]
            : outer.version == 6 ? static_cast<uint8_t>(((oip[0] & 0x0f) << 4) | (oip[1] >> 4))
                                 : 0;
    r.prio = static_cast<uint16_t>(r.tos >> 5);
    r.sport = stored16(&p[outer.th]);
    r.dport = stored16(&p[outer.th + 2]);
    r.l2tp_flags = stored16(&p[l2tp]);
    const size_t ids = l2tp + ((flags & 0x4000) ? 4 : 2);
    r.tunnel_id = stored16(&p[ids]);
    r.session_id = stored16(&p[ids + 2]);
    r.l2tp_hdr_len = hl;
    memcpy(r.ppp_hdr, ppp, ppp_len);
    r.ppp_hdr_len = ppp_len;
    if (flags & 0x0800)
        a.log.push_back("_vok_init_pppol2tp_tunnel: *** WARNING: S bit is present ***");
    if (flags & 0x0200)
        a.log.push_back("_vok_init_pppol2tp_tunnel: *** WARNING: O bit is present ***");
    a.tuple = inner.tuple;
    for (size_t i = 0; i < s.conns.size(); i++)
        if (carries(s.conns[i], a.tuple))
            a.candidates.push_back(i);
    a.rc = 0;
    return a;
}

// The binding's effect on the entry the engine chose.
inline void assoc_bind(Shadow &s, ShadowConn &c, const vok_l2tp_tunnel_t &rec)
{
    c.tunnel = rec;
    c.pppox_type = VOK_PPPOX_L2TP;
    c.info = nullptr;
    c.info_own = true;
    if (s.enabled)
        s.ops = Registered::l2tp;
}

// ---- frames for the harnesses to send ---------------------------------------
// Built with the shared frame builder (frames/frame_builder.hpp), whose
// checksums are summed over the whole packet.

// The numeric value of a field as the tables store it.
inline uint32_t numeric32(uint32_t stored)
{
    uint8_t b[4];
    memcpy(b, &stored, 4);
    return be32(b);
}

// An IPv4 TCP or UDP packet of a connection as its sender builds it, with
// valid checksums.
struct PacketSpec {
    vok_conn_tuple_t t{}; // as stored: network-order bytes
    uint8_t tos = 0;
    uint16_t frag = 0x4000;
    uint8_t tcp_flags = 0x18; // ACK, PSH
    bool udp_sum = true;
    size_t payload = 11;
};

inline Bytes conn_packet(const PacketSpec &p)
{
    const uint32_t src = numeric32(p.t.sip), dst = numeric32(p.t.dip);
    Bytes payload;
    for (size_t i = 0; i < p.payload; i++)
        payload.push_back(static_cast<uint8_t>('v' + i));
    Bytes seg;
    if (p.t.proto == 17) {
        seg = frames::udp_datagram(src, dst, value16(p.t.sp), value16(p.t.dp), payload, p.udp_sum);
    } else {
        frames::TcpHeader tcp;
        tcp.sport = value16(p.t.sp);
        tcp.dport = value16(p.t.dp);
        tcp.seq = 0x01020304;
        tcp.ack = 0x0a0b0c0d;
        tcp.flags = p.tcp_flags;
        tcp.window = 0xfaf0;
        seg = frames::tcp_segment(src, dst, tcp, payload);
    }
    frames::Ipv4Header ip;
    ip.src = src;
    ip.dst = dst;
    ip.proto = p.t.proto;
    ip.tos = p.tos;
    ip.id = 0x1234;
    ip.frag = p.frag;
    return frames::ipv4_packet(ip, seg);
}

// An outgoing L2TP data message in UDP in IPv4 around `inner`: outer
// addresses and ports as stored, the flags word (its L, S and O bits add
// their fields), the PPP header in one of its three forms (1, 2 or 4
// octets).
struct L2tpSpec {
    uint32_t saddr = 0, daddr = 0;
    uint16_t sport = 0, dport = 0;
    uint8_t tos = 0;
    uint16_t flags = 0x0002;
    uint16_t tunnel_id = 0x1a2b, session_id = 0x3c4d;
    uint32_t ppp_len = 4;
};

inline Bytes l2tp_outgoing(const L2tpSpec &l, const Bytes &inner)
{
    static const uint8_t ppp4[4] = {0xff, 0x03, 0x00, 0x21}, ppp2[2] = {0x00, 0x21};
    Bytes ppp;
    if (l.ppp_len == 4)
        append(ppp, ppp4, 4);
    else if (l.ppp_len == 2)
        append(ppp, ppp2, 2);
    else
        ppp.push_back(0x21);
    ppp.insert(ppp.end(), inner.begin(), inner.end());
    frames::L2tpHeader h;
    h.flags = l.flags;
    h.tunnel_id = l.tunnel_id;
    h.session_id = l.session_id;
    Bytes msg = frames::l2tp_header(h, ppp.size());
    msg.insert(msg.end(), ppp.begin(), ppp.end());
    const uint32_t src = numeric32(l.saddr), dst = numeric32(l.daddr);
    frames::Ipv4Header ip;
    ip.src = src;
    ip.dst = dst;
    ip.proto = 17;
    ip.tos = l.tos;
    ip.id = 0x0001;
    ip.frag = 0;
    return frames::ipv4_packet(
        ip, frames::udp_datagram(src, dst, value16(l.sport), value16(l.dport), msg));
}

} // namespace vok::fuzz
