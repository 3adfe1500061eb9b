/*
 * Judges a tracked connection by comparing its two tuples and its status bits, then writes one
 * record per direction. translation_of supplies the Translation that build_entries takes;
 * is_settled is a separate test that build_entries does not repeat. No state is kept between
 * calls, and addresses and ports stay in network byte order until describe and ip_text turn them
 * into text.
 */
#include "flow_plan.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack_tcp.h>

#include "net/protocols.hpp"

namespace vok::live {

namespace {

constexpr uint8_t kProtoTcp = ipproto_tcp;

void fill_key(vok_ipc_t &e, uint8_t proto, const CtTuple &t)
{
    e.sip = t.src;
    e.dip = t.dst;
    e.sp = t.sport;
    e.dp = t.dport;
    e.proto = proto;
}

void fill_egress(vok_ipc_t &e, const Egress &out, uint32_t now)
{
    std::memcpy(e.dhost, out.dhost, 6);
    std::memcpy(e.shost, out.shost, 6);
    e.txif = out.dev;
    e.vid = out.vid;
    e.action = out.vid ? VOK_ACT_TAG : VOK_ACT_STRIP;
    e.brcp = out.brcp;
    e.live = now;
}

// Adds to the tag or strip action already in the record, so it must follow fill_egress, which
// assigns `action` afresh.
void translate(vok_ipc_t &e, uint32_t action, uint32_t ip, uint16_t port)
{
    e.action |= action;
    e.nat_ip = ip;
    e.nat_port = port;
}

} // namespace

bool Egress::operator==(const Egress &o) const
{
    return dev == o.dev && std::memcmp(dhost, o.dhost, 6) == 0 &&
           std::memcmp(shost, o.shost, 6) == 0 && vid == o.vid && brcp == o.brcp;
}

Translation translation_of(const CtFlow &f)
{
    // Without NAT the reply is the original tuple mirrored. If the source port was 40000 and
    // replies go to port 61000, `src` is true even when the addresses agree.
    const bool src = f.reply.dst != f.orig.src || f.reply.dport != f.orig.sport;
    const bool dst = f.reply.src != f.orig.dst || f.reply.sport != f.orig.dport;
    if (src && dst)
        return Translation::both;
    if (src)
        return Translation::snat;
    if (dst)
        return Translation::dnat;
    return Translation::none;
}

bool is_settled(const CtFlow &f)
{
    // The bits say that each NAT step has been decided, not that an address changed, so both are
    // required of untranslated connections too. Comparing with the whole mask rejects a flow that
    // has only one.
    constexpr uint32_t nat_done = IPS_SRC_NAT_DONE | IPS_DST_NAT_DONE;
    if ((f.status & nat_done) != nat_done || (f.status & IPS_ASSURED) == 0)
        return false;
    if ((f.status & IPS_DYING) != 0)
        return false;
    if (f.proto == kProtoTcp)
        return f.has_tcp_state && f.tcp_state == TCP_CONNTRACK_ESTABLISHED;
    return true;
}

uint32_t orig_destination(const CtFlow &f) { return f.reply.src; }
uint32_t reply_destination(const CtFlow &f) { return f.orig.src; }

EntryPair build_entries(const CtFlow &f, Translation t, const Egress &orig_out,
                        const Egress &reply_out, uint32_t now)
{
    EntryPair p;
    fill_key(p.orig, f.proto, f.orig);
    fill_key(p.reply, f.proto, f.reply);
    fill_egress(p.orig, orig_out, now);
    fill_egress(p.reply, reply_out, now);
    // With source port 40000 translated to 61000, the original record writes 61000 and the reply
    // record, keyed by 61000, writes 40000 back.
    switch (t) {
    case Translation::snat:
        // Out with the translated source; back in to the original source.
        translate(p.orig, VOK_ACT_SNAT, f.reply.dst, f.reply.dport);
        translate(p.reply, VOK_ACT_DNAT, f.orig.src, f.orig.sport);
        break;
    case Translation::dnat:
        // A port forward: in to the inside server; its answers leave with
        // the address the client spoke to.
        translate(p.orig, VOK_ACT_DNAT, f.reply.src, f.reply.sport);
        translate(p.reply, VOK_ACT_SNAT, f.orig.dst, f.orig.dport);
        break;
    case Translation::none:
        break;
    case Translation::both:
    default:
        // One entry translates one side only: callers never ask for this.
        break;
    }
    return p;
}

std::string ip_text(uint32_t ip)
{
    char buf[INET_ADDRSTRLEN];
    in_addr a{ip};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

std::string describe(const CtFlow &f)
{
    return std::string(f.proto == kProtoTcp ? "tcp " : "udp ") + ip_text(f.orig.src) + ":" +
           std::to_string(ntohs(f.orig.sport)) + " -> " + ip_text(f.orig.dst) + ":" +
           std::to_string(ntohs(f.orig.dport));
}

} // namespace vok::live
