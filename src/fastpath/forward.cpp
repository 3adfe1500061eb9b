// The per-frame entry.  The tests run in a fixed order, one per line; each
// refusal counts its one reason and returns at once, and nothing in the
// frame changes before the last test has passed.
//
// The common frame (untagged IPv4 with a 20-byte header, placed as receive
// buffers place it, no tunnel classifier registered) is compiled into
// forward itself, so that the headers are read once and what they held
// stays in registers from the first test to the transmit.  Every other
// frame, and every rare step of the common one (a VLAN step with work to
// do, an enable of bottom halves that runs queued work), goes out of line,
// so that the common frame makes no call but the driver's transmit entry
// and saves few registers.
#include "fastpath/forward.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fastpath/nat.hpp"
#include "fastpath/tunnel_rx.hpp"
#include "fastpath/vlan_egress.hpp"
#include "fastpath/xmit.hpp"
#include "net/frame.hpp"
#include "platform/bh.h"
#include "platform/jiffies.h"
#include "platform/section.hpp"
#include "platform/skbuff.h"
#include "pppox/dispatch.hpp"
#include "status/counters.hpp"
#include "tables/bridge_index.hpp"
#include "tables/conn_index.hpp"

namespace vok {

namespace {

// What the checks found out about one frame.
struct RxFrame {
    EtherView eth;
    VlanArrival arrival;
    uint32_t prio;
};

// Refusals are the exception on the path this function is laid out for;
// as a cold call they keep their code out of the way of accepted frames.
[[gnu::cold, gnu::noinline]] VOK_FASTPATH int refuse(Hit reason)
{
    hit(reason);
    return ZUTE_ERROR;
}

[[gnu::always_inline]] inline Hit ether_refusal(EtherKind kind)
{
    return kind == EtherKind::tagged_other ? Hit::ether_type_1q_unknown : Hit::ether_type_unknown;
}

// The tunnel classification answers 0 for every frame while no classifier
// is registered; the test spares the common router without tunnels a call.
[[gnu::always_inline]] inline bool tunnel_classifier_registered(const vok_t *vi)
{
    const vok_pppox_ops *ops = registered_ops(vi);
    return ops && ops->pppox_rcv_classify;
}

// A frame can only be finished for a device to send on, and, when it has
// to gain a tag, with the head room for it.  Tested before the frame
// changes; a frame that fails is refused as one whose Ethernet layer the
// fast path cannot build.
[[gnu::always_inline]] inline bool egress_is_possible(const struct sk_buff *skb, const RxFrame &rx,
                                                      const Egress &eg)
{
    const uint32_t room = vlan_egress_headroom(rx.arrival, eg.action);
    return eg.dev && (room == 0 || skb_headroom(skb) >= room);
}

// The frame's lookups (the destination MAC address, then the source
// address or the connection) run in one section with bottom halves
// disabled, opened before the first and left after the last, before the
// frame changes or goes to a tunnel path or a driver.  A refusal in
// between leaves it on the way out.
class LookupSection {
public:
    [[gnu::always_inline]] LookupSection() { local_bh_disable(); }
    [[gnu::always_inline]] ~LookupSection()
    {
        if (open_)
            local_bh_enable();
    }
    LookupSection(const LookupSection &) = delete;
    LookupSection &operator=(const LookupSection &) = delete;

    // Leaves the section.  False when the enable has to call out (it has
    // work to run): the section then counts as left, and the caller makes
    // that call itself with local_bh_enable() (see leave_then).
    [[gnu::always_inline]] bool leave_inline()
    {
        open_ = false;
        return local_bh_enable_inline();
    }

private:
    bool open_ = true;
};

// The views of the common frame (see common_frame_read), or false.
[[gnu::always_inline]] inline bool common_rx_read(uint8_t *frame, uint32_t len,
                                                  struct net_device *rxdev, RxFrame &rx, Ipv4View &ip)
{
    if (!common_frame_read(frame, len, rx.eth, rx.prio, ip))
        return false;
    rx.arrival = VlanArrival{rxdev, false, 0};
    return true;
}

// The rare steps of the common frame after its lookups (an enable of
// bottom halves that has work to run, a VLAN step with work to do) resume
// it out of line, so that nothing they need is held across a call on the
// common path, which would make forward save and restore registers for
// every frame.  The frame's views are not handed over but made again from
// the frame, which has not changed (a record passed by value would be
// built in memory on the common path too); its place in the buffer, its
// protocol and whether it is bridged (dst given) or routed (conn given)
// are found again the same way.  One function for each step, not one per
// kind of frame: the compiler does not place template instantiations in
// the fast-path section.
enum class Resume {
    after_enable, // leave the section, then go on from the lookups
    vlan_step,    // go on from the egress, the VLAN step included
};

int resume_after_enable(vok_t *vi, struct sk_buff *skb, struct net_device *rxdev, vok_ipc_t *conn,
                        const vok_brc_t *dst, vok_brc_t *src);
int resume_vlan_step(vok_t *vi, struct sk_buff *skb, struct net_device *rxdev, vok_ipc_t *conn,
                     const vok_brc_t *dst, vok_brc_t *src);

[[gnu::always_inline]] inline int resume_out_of_line(Resume step, vok_t *vi, struct sk_buff *skb,
                                                     const RxFrame &rx, vok_ipc_t *conn,
                                                     const vok_brc_t *dst, vok_brc_t *src)
{
    if (step == Resume::after_enable)
        return resume_after_enable(vi, skb, rx.arrival.rxdev, conn, dst, src);
    return resume_vlan_step(vi, skb, rx.arrival.rxdev, conn, dst, src);
}

[[gnu::always_inline]] inline int resume(vok_t *vi, struct sk_buff *skb, const RxFrame &rx,
                                         Resume step, vok_ipc_t *conn)
{
    return resume_out_of_line(step, vi, skb, rx, conn, nullptr, nullptr);
}

[[gnu::always_inline]] inline int resume(vok_t *vi, struct sk_buff *skb, const RxFrame &rx,
                                         Resume step, const vok_brc_t *dst, vok_brc_t *src)
{
    return resume_out_of_line(step, vi, skb, rx, nullptr, dst, src);
}

// Leaves the section, then answers what Rest(vi, skb, rx, ip, entries...)
// answers (the entries are what the lookups found).  When the enable has
// to call out, the common frame resumes out of line; any other frame is
// out of line already and makes the call where it is.
template <bool Common, auto Rest, class... Entries>
[[gnu::always_inline]] inline int leave_then(LookupSection &section, vok_t *vi, struct sk_buff *skb,
                                             const RxFrame &rx, const Ipv4View &ip,
                                             Entries *...entries)
{
    if (section.leave_inline()) [[likely]]
        return Rest(vi, skb, rx, ip, entries...);
    if constexpr (Common) {
        return resume(vi, skb, rx, Resume::after_enable, entries...);
    } else {
        local_bh_enable();
        return Rest(vi, skb, rx, ip, entries...);
    }
}

// The lookups of brc_lkup and ipc_lkup inside a LookupSection: nothing
// without an instance or its table.
[[gnu::always_inline]] inline vok_brc_t *brc_lookup(const vok_t *vi, const uint8_t *ea)
{
    return vi && vi->brc_tbl ? brc_index_find(ea) : nullptr;
}

[[gnu::always_inline]] inline vok_ipc_t *ipc_lookup(const vok_t *vi, const IpcKey &k)
{
    return vi && vi->ipc_tbl ? ipc_index_find(k) : nullptr;
}

// Receive buffers place the frame 2 bytes past a 32-bit boundary, so that
// its IPv4 header (behind 14 bytes, or 18 with a tag) and the transport
// header (a whole number of words further) start on one; its addresses and
// fields of 16 bits are halfword aligned then.
// Where a load or store of any alignment costs what an aligned one does
// (x86), the alignment is not worth a test: every frame is compiled as
// one placed anywhere.
#if defined(__x86_64__) || defined(__i386__)
constexpr bool alignment_pays = false;
#else
constexpr bool alignment_pays = true;
#endif

[[gnu::always_inline]] inline bool frame_is_ip_aligned(const uint8_t *frame)
{
    return alignment_pays && (reinterpret_cast<uintptr_t>(frame) & 3u) == 2u;
}

// A pointer into a frame, `offset` bytes from its first byte, with what is
// known of its alignment told to the compiler: in the instantiation for a
// frame laid out as receive buffers lay it out, every field may be read
// and written with one aligned access (the strict-alignment targets need
// several for a field of unknown alignment).
template <bool IpAligned>
[[gnu::always_inline]] inline uint8_t *frame_at(uint8_t *frame, uint32_t offset)
{
    if constexpr (IpAligned)
        return static_cast<uint8_t *>(__builtin_assume_aligned(frame + offset, 4, (2 + offset) % 4));
    return frame + offset;
}

// The entry's two addresses stand side by side, as in the frame: where
// the alignment does not pay, the twelve bytes go as one 8-byte and one
// 4-byte access; elsewhere as each address's accesses of known alignment.
[[gnu::always_inline]] inline void ether_addrs_write(uint8_t *frame, const vok_ipc_t *conn)
{
    static_assert(offsetof(vok_ipc_t, shost) == offsetof(vok_ipc_t, dhost) + 6);
    const uint8_t *dhost = record_bytes_at<vok_ipc_t, offsetof(vok_ipc_t, dhost)>(*conn);
    if constexpr (!alignment_pays) {
        store_raw64(frame, load_raw64(dhost));
        store_raw32(frame + 8, load_raw32(dhost + 8));
    } else {
        ether_addr_copy(frame, dhost);
        ether_addr_copy(frame + 6, record_bytes_at<vok_ipc_t, offsetof(vok_ipc_t, shost)>(*conn));
    }
}

[[gnu::always_inline]] inline int egress_send(vok_t *vi, struct sk_buff *skb, const RxFrame &rx,
                                              const Egress &eg)
{
    if (vlan_egress_needed(rx.arrival, eg.action))
        vlan_egress(vi, skb, rx.arrival, eg, rx.prio);
    hit(Hit::start_xmit);
    dev_xmit_sequence(vi, skb, eg.dev, rx.prio);
    return 0;
}

template <bool IpAligned>
[[gnu::always_inline]] inline int bridged_egress(vok_t *vi, struct sk_buff *skb, const RxFrame &rx,
                                                 const Ipv4View &, const vok_brc_t *dst,
                                                 vok_brc_t *src)
{
    const Egress eg{dst->txifp, dst->vid, dst->action};
    if (!egress_is_possible(skb, rx, eg))
        return refuse(Hit::ether_type_unknown);

    src->live = static_cast<uint32_t>(jiffies);
    return egress_send(vi, skb, rx, eg);
}

// A common frame whose VLAN step has work to do takes the steps from its
// egress on out of line; on the inline path the compiler then knows that
// the step has nothing to do and that the frame needs no head room.
template <bool IpAligned, bool Common>
[[gnu::always_inline]] inline int bridged_send(vok_t *vi, struct sk_buff *skb, const RxFrame &rx,
                                               const Ipv4View &ip, const vok_brc_t *dst,
                                               vok_brc_t *src)
{
    if (!src)
        return refuse(Hit::brcp_notfound);
    if (Common && vlan_egress_needed(rx.arrival, dst->action)) [[unlikely]]
        return resume(vi, skb, rx, Resume::vlan_step, dst, src);
    return bridged_egress<IpAligned>(vi, skb, rx, ip, dst, src);
}

template <bool IpAligned, bool Common>
[[gnu::always_inline]] inline int forward_bridged(vok_t *vi, struct sk_buff *skb, const RxFrame &rx,
                                                  const vok_brc_t *dst, LookupSection &section)
{
    if (dst->txifp == rx.arrival.rxdev)
        return refuse(Hit::bridge_no_loopback);
    vok_brc_t *src = brc_lookup(vi, frame_at<IpAligned>(rx.eth.frame, 6));
    return leave_then<Common, bridged_send<IpAligned, Common>>(section, vi, skb, rx, Ipv4View{},
                                                               dst, src);
}

// The tunnel path sends or frees whatever buffer the reference holds when
// it returns; on ZUTE_ERROR it has left the frame as it was.
[[gnu::always_inline]] inline int forward_into_tunnel(vok_t *vi, struct sk_buff *skb, vok_ipc_t *conn)
{
    if (!conn->pppox_info)
        return refuse(Hit::pxvalid_no_ppp);
    return vok_pppox_xmit(vi, &skb, conn);
}

template <bool IpAligned, uint8_t Proto>
[[gnu::always_inline]] inline int connection_egress(vok_t *vi, struct sk_buff *skb, const RxFrame &rx,
                                                    const Ipv4View &ip, vok_ipc_t *conn)
{
    const Egress eg{conn->txif, conn->vid, conn->action};
    if (!egress_is_possible(skb, rx, eg))
        return refuse(Hit::ether_type_unknown);

    nat_translate_as<Proto>(ip.iph, ip.th, conn);
    ether_addrs_write(frame_at<IpAligned>(rx.eth.frame, 0), conn);
    conn_stamp(conn, static_cast<uint32_t>(jiffies));
    return egress_send(vi, skb, rx, eg);
}

// The routed frame after its connection lookup, compiled for TCP and for
// UDP, so that the protocol is tested once.  The VLAN step as in
// bridged_send.
template <bool IpAligned, bool Common, uint8_t Proto>
[[gnu::always_inline]] inline int connection_send(vok_t *vi, struct sk_buff *skb, const RxFrame &rx,
                                                  const Ipv4View &ip, vok_ipc_t *conn)
{
    if (!conn)
        return refuse(Hit::ipcp_not_found);
    if (conn->pppox_valid)
        return forward_into_tunnel(vi, skb, conn);
    if (Common && vlan_egress_needed(rx.arrival, conn->action)) [[unlikely]]
        return resume(vi, skb, rx, Resume::vlan_step, conn);
    return connection_egress<IpAligned, Proto>(vi, skb, rx, ip, conn);
}

template <bool IpAligned, bool Common, uint8_t Proto>
[[gnu::always_inline]] inline int forward_connection(vok_t *vi, struct sk_buff *skb,
                                                     const RxFrame &rx, const Ipv4View &ip,
                                                     LookupSection &section)
{
    vok_ipc_t *conn = ipc_lookup(vi, {ipv4_saddr(ip), ipv4_daddr(ip), transport_ports(ip), Proto});
    return leave_then<Common, connection_send<IpAligned, Common, Proto>>(section, vi, skb, rx, ip,
                                                                         conn);
}

// `ip` is the IPv4 view when the common frame's reader has made it (its
// version is 4 then: Common), else it is made here.
template <bool IpAligned, bool Common>
[[gnu::always_inline]] inline int forward_routed(vok_t *vi, struct sk_buff *skb, const RxFrame &rx,
                                                 Ipv4View ip, LookupSection &section)
{
    if (!Common &&
        (!ipv4_view_read(rx.eth.frame, rx.eth.len, rx.eth.l3_offset, ip) || ipv4_version(ip) != 4))
        return refuse(Hit::unknown_ipver);
    if constexpr (IpAligned) {
        // Both headers start on a word, at 16 or 20 bytes and a whole
        // number of words further.
        ip.iph = static_cast<uint8_t *>(__builtin_assume_aligned(ip.iph, 4));
        ip.th = static_cast<uint8_t *>(__builtin_assume_aligned(ip.th, 4));
    }
    if (ipv4_is_fragment(ip))
        return refuse(Hit::ip_frag);
    if (ipv4_dst_is_multicast(ip))
        return refuse(Hit::ip_mcast);
    if (!transport_fits(ip))
        return refuse(Hit::unknown_trans_protocol);
    if (tcp_has_control_flags(ip))
        return refuse(Hit::tcp_rsvd_flags);
    if (ipv4_protocol(ip) == ipproto_tcp)
        return forward_connection<IpAligned, Common, ipproto_tcp>(vi, skb, rx, ip, section);
    return forward_connection<IpAligned, Common, ipproto_udp>(vi, skb, rx, ip, section);
}

// From the group-bit test on.  Compiled once for the most common frame
// (untagged IPv4 with a 20-byte header), whose layout is then known to
// the compiler as constants (no tag, the headers at 14 and 34 bytes), and
// once for any other.
template <bool IpAligned, bool Common> [[gnu::always_inline]] inline int
forward_eth(vok_t *vi, struct sk_buff *skb, const RxFrame &rx, Ipv4View ip)
{
    if (ether_dst_is_group(rx.eth))
        return refuse(Hit::ether_mcast);
    LookupSection section;
    if (const vok_brc_t *dst = brc_lookup(vi, rx.eth.frame))
        return forward_bridged<IpAligned, Common>(vi, skb, rx, dst, section);
    return forward_routed<IpAligned, Common>(vi, skb, rx, ip, section);
}

// A frame that is not the common one, from the Ethernet header on: the
// general readers.
template <bool IpAligned> [[gnu::always_inline]] inline int
forward_other_frame_as(vok_t *vi, struct sk_buff *skb, struct net_device *rxdev)
{
    RxFrame rx;
    Ipv4View ip;
    const EtherKind kind = ether_view_read(frame_at<IpAligned>(skb->data, 0), skb_headlen(skb),
                                           rx.eth);
    if (kind != EtherKind::ipv4)
        return refuse(ether_refusal(kind));
    rx.prio = ether_rx_priority(rx.eth);
    rx.arrival = VlanArrival{rxdev, rx.eth.tagged, rx.eth.vid};
    return forward_eth<IpAligned, false>(vi, skb, rx, ip);
}

// Out of line, so that the registers this code needs are not saved and
// restored for the common frame too.
[[gnu::noinline]] VOK_FASTPATH int forward_other_frame(vok_t *vi, struct sk_buff *skb,
                                                       struct net_device *rxdev)
{
    if (frame_is_ip_aligned(skb->data))
        return forward_other_frame_as<true>(vi, skb, rxdev);
    return forward_other_frame_as<false>(vi, skb, rxdev);
}

// Any frame from the Ethernet header on: the common frame inline, any
// other out of line.
template <bool IpAligned> [[gnu::always_inline]] inline int
forward_frame(vok_t *vi, struct sk_buff *skb, struct net_device *rxdev)
{
    RxFrame rx;
    Ipv4View ip;
    if (!common_rx_read(frame_at<IpAligned>(skb->data, 0), skb_headlen(skb), rxdev, rx, ip))
        [[unlikely]]
        return forward_other_frame(vi, skb, rxdev);
    return forward_eth<IpAligned, true>(vi, skb, rx, ip);
}

// A frame placed anywhere else in its buffer than receive buffers place
// it: out of line.
[[gnu::noinline]] VOK_FASTPATH int forward_any_frame(vok_t *vi, struct sk_buff *skb,
                                                     struct net_device *rxdev)
{
    if (frame_is_ip_aligned(skb->data))
        return forward_frame<true>(vi, skb, rxdev);
    return forward_frame<false>(vi, skb, rxdev);
}

// The frame by its place in the buffer: the instantiation for frames
// placed as receive buffers place them inline, the other out of line
// (inline where the alignment does not pay).
[[gnu::always_inline]] inline int forward_placed(vok_t *vi, struct sk_buff *skb,
                                                 struct net_device *rxdev)
{
    if constexpr (!alignment_pays)
        return forward_frame<false>(vi, skb, rxdev);
    if (!frame_is_ip_aligned(skb->data)) [[unlikely]]
        return forward_any_frame(vi, skb, rxdev);
    return forward_frame<true>(vi, skb, rxdev);
}

// A call without an instance finds nothing in either cache: the frame is
// refused at the first lookup that would need one, after the same tests.
// Out of the way, so that the instance is known to be there on the
// common path and tested only once.
[[gnu::cold, gnu::noinline]] VOK_FASTPATH int forward_without_instance(struct sk_buff *skb,
                                                                       struct net_device *rxdev)
{
    return forward_frame<false>(nullptr, skb, rxdev);
}

// With a tunnel classifier registered, the classifier sees the frame
// first; a frame it does not claim takes the path of any other.
[[gnu::noinline]] VOK_FASTPATH int forward_classified(vok_t *vi, struct sk_buff *skb,
                                                      struct net_device *rxdev)
{
    uint32_t inner_offset = 0;
    if (vok_pppox_rcv_classify(vi, skb, &inner_offset)) {
        hit(Hit::pppox_forward);
        return vok_pppox_forward(vi, skb, inner_offset);
    }
    return forward_placed(vi, skb, rxdev);
}

template <bool IpAligned>
[[gnu::always_inline]] inline int resume_as(Resume step, vok_t *vi, struct sk_buff *skb,
                                            struct net_device *rxdev, vok_ipc_t *conn,
                                            const vok_brc_t *dst, vok_brc_t *src)
{
    RxFrame rx{};
    Ipv4View ip;
    common_rx_read(frame_at<IpAligned>(skb->data, 0), skb_headlen(skb), rxdev, rx, ip);
    const bool after_enable = step == Resume::after_enable;
    if (after_enable)
        local_bh_enable();
    if (dst)
        return after_enable ? bridged_send<IpAligned, true>(vi, skb, rx, ip, dst, src)
                            : bridged_egress<IpAligned>(vi, skb, rx, ip, dst, src);
    if (ipv4_protocol(ip) == ipproto_tcp)
        return after_enable ? connection_send<IpAligned, true, ipproto_tcp>(vi, skb, rx, ip, conn)
                            : connection_egress<IpAligned, ipproto_tcp>(vi, skb, rx, ip, conn);
    return after_enable ? connection_send<IpAligned, true, ipproto_udp>(vi, skb, rx, ip, conn)
                        : connection_egress<IpAligned, ipproto_udp>(vi, skb, rx, ip, conn);
}

[[gnu::always_inline]] inline int common_resume(Resume step, vok_t *vi, struct sk_buff *skb,
                                                struct net_device *rxdev, vok_ipc_t *conn,
                                                const vok_brc_t *dst, vok_brc_t *src)
{
    if (frame_is_ip_aligned(skb->data))
        return resume_as<true>(step, vi, skb, rxdev, conn, dst, src);
    return resume_as<false>(step, vi, skb, rxdev, conn, dst, src);
}

[[gnu::noinline]] VOK_FASTPATH int resume_after_enable(vok_t *vi, struct sk_buff *skb,
                                                       struct net_device *rxdev, vok_ipc_t *conn,
                                                       const vok_brc_t *dst, vok_brc_t *src)
{
    return common_resume(Resume::after_enable, vi, skb, rxdev, conn, dst, src);
}

[[gnu::noinline]] VOK_FASTPATH int resume_vlan_step(vok_t *vi, struct sk_buff *skb,
                                                    struct net_device *rxdev, vok_ipc_t *conn,
                                                    const vok_brc_t *dst, vok_brc_t *src)
{
    return common_resume(Resume::vlan_step, vi, skb, rxdev, conn, dst, src);
}

} // namespace

VOK_FASTPATH int forward(vok_t *vi, struct sk_buff *skb, struct net_device *rxdev)
{
    if (!skb)
        return ZUTE_BADARG;
    hit(Hit::enter);
    if (skb_is_skip_marked(skb))
        return refuse(Hit::skipvok);
    if (!vi)
        return forward_without_instance(skb, rxdev);
    if (tunnel_classifier_registered(vi))
        return forward_classified(vi, skb, rxdev);
    return forward_placed(vi, skb, rxdev);
}

} // namespace vok
