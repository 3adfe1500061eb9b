// The connection cache's index: every entry by its whole five-tuple, in
// constant expected time at any number of entries, beside the 128 chains
// that keep the order and semantics of the cache (chained_index.hpp).
//
// Each entry the cache holds lives in an IpcNode obtained with the
// tables' OS-layer handle.  A second index finds entries by the tuple
// their packets carry inside a tunnel (for the L2TP association).  Memory
// per entry on top of vok_ipc_t: the node header (7 words: 28 bytes on a
// 32-bit target, 56 on a 64-bit one) and two to four bucket heads (8 to
// 16 bytes, or 16 to 32), two indexes' worth.
//
// Callers hold bottom halves disabled for everything but the growth
// preparation, which allocates and therefore runs outside any section.
#pragma once

#include <cstddef>

#include "net/protocols.hpp"
#include "platform/bh_guard.hpp"
#include "platform/byteorder.hpp"
#include "tables/chained_index.hpp"
#include "vok/vok.h"

namespace vok {

struct IpcNodeFields;
using IpcNode = IndexedNode<vok_ipc_t, IpcNodeFields>;

// What a connection node holds besides the index header.
struct IpcNodeFields {
    // Its place in the second index, by the tuple with which a packet of
    // the connection travels inside a tunnel (ipc_tunnelled_key_of).
    IpcNode *tunnel_next;
    uint32_t tunnel_hash;
    // Its place in the list of the bridge entry that its brcp named when
    // it was added (see ipc_brcp_track): the next connection of that list,
    // and the link that holds this one (the bridge node's head or the
    // previous connection's brc_next); null when in no list.
    vok_ipc_t *brc_next;
    vok_ipc_t **brc_link;
};

struct TunnelLink {
    static IpcNode *&next(IpcNode &n) { return n.extra.tunnel_next; }
    static uint32_t &hash(IpcNode &n) { return n.extra.tunnel_hash; }
};

// The indexes of the one connection cache, by the entry's own tuple and by
// its tunnelled tuple; module state.
extern ChainedIndex<IpcNode> conn_index;
extern ChainedIndex<IpcNode, TunnelLink> tunnel_index;

// Every routed frame looks its connection up, and a frame of no cached
// connection passes every node of its bucket, so the five-tuple index keeps
// at least two buckets per entry: half as many nodes passed, whatever the
// number of entries, for one bucket head more per entry.  The tunnelled
// index serves only the L2TP association and keeps one.
constexpr uint32_t ipc_index_buckets_per_entry = 2;

// The five-tuple as the index keys it: the two ports as one word, in
// memory order (source port first), as they stand in a TCP or UDP header,
// so that the fast path reads them with one load.
struct IpcKey {
    uint32_t sip;
    uint32_t dip;
    uint32_t ports;
    uint8_t proto;
};

[[gnu::always_inline]] inline uint32_t ipc_ports_word(uint16_t sp, uint16_t dp)
{
    return host_is_little_endian() ? sp | (uint32_t{dp} << 16) : (uint32_t{sp} << 16) | dp;
}

[[gnu::always_inline]] inline IpcKey ipc_key(const vok_conn_tuple_t &t)
{
    return {t.sip, t.dip, ipc_ports_word(t.sp, t.dp), t.proto};
}

// The entry's ports word.  sp and dp stand side by side in a word of the
// entry, so that the compiler reads them with one load.
[[gnu::always_inline]] inline uint32_t ipc_entry_ports(const vok_ipc_t &e)
{
    static_assert(offsetof(vok_ipc_t, dp) == offsetof(vok_ipc_t, sp) + sizeof e.sp &&
                  offsetof(vok_ipc_t, sp) % 4 == 0);
    return ipc_ports_word(e.sp, e.dp);
}

[[gnu::always_inline]] inline IpcKey ipc_key_of(const vok_ipc_t &e)
{
    return {e.sip, e.dip, ipc_entry_ports(e), e.proto};
}

// The protocol's term of the hash: taken ready-made from the seeds where
// the protocol is TCP or UDP and known to the compiler (the fast path's
// lookups), else multiplied out; the same value either way.
[[gnu::always_inline]] inline uint32_t ipc_proto_term(uint8_t proto)
{
    if (__builtin_constant_p(proto) && proto == ipproto_tcp)
        return index_seeds.conn_tcp;
    if (__builtin_constant_p(proto) && proto == ipproto_udp)
        return index_seeds.conn_udp;
    return proto * index_seeds.conn[3];
}

[[gnu::always_inline]] inline uint32_t ipc_hash(const IpcKey &k)
{
    const uint32_t *m = index_seeds.conn;
    return k.sip * m[0] + k.dip * m[1] + k.ports * m[2] + ipc_proto_term(k.proto);
}

// The tuple with which a packet of the entry's connection travels inside a
// tunnel: it has been source-translated already, so an entry that
// translates its source (VOK_ACT_SNAT) has its translated address and port
// in place of its own, where those are set (non-zero).
[[gnu::always_inline]] inline IpcKey ipc_tunnelled_key_of(const vok_ipc_t &e)
{
    const bool snat = (e.action & VOK_ACT_SNAT) != 0;
    const uint32_t sip = snat && e.nat_ip ? e.nat_ip : e.sip;
    const uint16_t sp = snat && e.nat_port ? e.nat_port : e.sp;
    return {sip, e.dip, ipc_ports_word(sp, e.dp), e.proto};
}

[[gnu::always_inline]] inline bool ipc_key_equal(const IpcKey &a, const IpcKey &b)
{
    return ((a.sip ^ b.sip) | (a.dip ^ b.dip) | (a.ports ^ b.ports) |
            static_cast<uint32_t>(a.proto ^ b.proto)) == 0;
}

// All five key fields equal.  A compare and a branch for each word, the
// ports first: flows that share a bucket come mostly from the same hosts,
// and a node passed on the way to the match then costs one compare.
[[gnu::always_inline]] inline bool ipc_has_key(const vok_ipc_t &e, const IpcKey &k)
{
    return ipc_entry_ports(e) == k.ports && e.sip == k.sip && e.dip == k.dip && e.proto == k.proto;
}

// The entry with this key, or null.  Bottom halves disabled.
[[gnu::always_inline]] inline vok_ipc_t *ipc_index_find(const IpcKey &k)
{
    IpcNode *n = conn_index.find(ipc_hash(k),
                                 [&](const IpcNode &c) { return ipc_has_key(c.entry, k); });
    return n ? &n->entry : nullptr;
}

// The lookup behind ipc_lkup, compiled into the per-frame paths that call
// it: null for a null instance or one without a connection table, else the
// entry with the key (found in a section of its own), or null.
[[gnu::always_inline]] inline vok_ipc_t *ipc_find(const vok_t *vi, const IpcKey &k)
{
    if (!vi || !vi->ipc_tbl)
        return nullptr;
    BhGuard bh;
    return ipc_index_find(k);
}

// The entries whose tunnelled tuple is `k`: none (null, *count 0), one (it,
// *count 1), or more (the first found, *count 2; which of them comes first
// in the order of the chains the index cannot tell).  Bottom halves
// disabled.
vok_ipc_t *ipc_tunnelled_find(const IpcKey &k, unsigned *count);

// Puts a new entry at the head of its chain, into both indexes and into
// the list of its brcp bridge entry (ipc_brcp_track).  Bottom halves
// disabled; the tuple is not present.
void ipc_link(vok_ipc_t **tbl, vok_ipc_t *e);
// Takes an entry out of its chain, out of both indexes and out of its
// bridge entry's list (not released).  Bottom halves disabled.
void ipc_unlink(vok_ipc_t *e);

// Every bridge entry keeps the list of the connections whose brcp named
// it when they were added, so that releasing the entry clears those brcp
// fields without a walk of the connection cache.  A brcp that names no
// entry of the bridge cache when the connection is added (the address
// the record's brcp points to is read to tell) is in no list.  All three
// run with bottom halves disabled.
//
// Sets the list fields of an entry just linked and puts it into the list
// of the entry its brcp names, if that is one of the bridge cache's.
void ipc_brcp_track(vok_ipc_t *e);
// Takes e out of the list it is in, if any.
void ipc_brcp_untrack(vok_ipc_t *e);
// Clears the brcp of every connection in b's list that still names b, and
// empties the list.
void ipc_brcp_forget(vok_brc_t *b);

} // namespace vok
