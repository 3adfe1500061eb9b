// The table of bound L2TP peers.
#include "pppox/l2tp_peers.hpp"

#include "platform/bh_guard.hpp"
#include "platform/module.h"
#include "platform/section.hpp"
#include "tables/conn_cache.hpp"
#include "tables/table_home.hpp"
#include "tables/table_memory.hpp"

namespace vok {

namespace {

// Keeps one node per L2TP session, found by a hash over its four outer addresses and ports, and
// checks on use that a connection entry still holds that session. Nodes are added in three steps:
// reserve, bind with bottom halves disabled, then release of what is left. A received frame runs a
// lookup, then a liveness check, and only if that fails a walk for another holder.
MODULE_STATE ChainedIndex<L2tpPeer> bound_peers;

// The peer's addresses and ports as the session record holds them (local
// end first).
struct PeerKey {
    uint32_t local_addr;
    uint32_t peer_addr;
    uint16_t local_port;
    uint16_t peer_port;
};

// The ports share one word, local port on top: 0x1234 and 0x5678 give 0x12345678. Sums and
// products wrap modulo 2^32.
VOK_FASTPATH inline uint32_t peer_hash(const PeerKey &k)
{
    const uint32_t *m = index_seeds.peer;
    return k.local_addr * m[0] + k.peer_addr * m[1] +
           ((uint32_t{k.local_port} << 16) | k.peer_port) * m[2];
}

PeerKey key_of(const vok_l2tp_tunnel_t &t) { return {t.saddr, t.daddr, t.sport, t.dport}; }

VOK_FASTPATH inline bool peer_is(const L2tpPeer &p, const PeerKey &k)
{
    return p.peer_addr == k.peer_addr && p.local_addr == k.local_addr &&
           p.peer_port == k.peer_port && p.local_port == k.local_port;
}

VOK_FASTPATH L2tpPeer *peer_find(const PeerKey &k)
{
    const uint32_t h = peer_hash(k);
    // Different keys may share a hash, so the full comparison decides; the stored hash merely
    // rejects other nodes cheaply.
    return bound_peers.find(h, [&](const L2tpPeer &p) { return p.hash == h && peer_is(p, k); });
}

VOK_FASTPATH bool entry_holds_session(const vok_ipc_t *e)
{
    // The pointer test matters because disassociation clears pppox_info but leaves the type and
    // the l2tp_tunnel record as they were.
    return e && e->pppox_type == VOK_PPPOX_L2TP && e->pppox_info == &e->l2tp_tunnel;
}

VOK_FASTPATH bool entry_holds_session_of(const vok_ipc_t *e, const L2tpPeer &p)
{
    return entry_holds_session(e) && peer_is(p, key_of(e->l2tp_tunnel));
}

VOK_FASTPATH void peer_hold(L2tpPeer &p, const vok_ipc_t *e)
{
    // The tuple is copied instead of keeping a pointer to the entry, so removing the entry leaves
    // nothing dangling here.
    p.held = {e->sip, e->dip, e->sp, e->dp, e->proto};
}

VOK_FASTPATH bool peer_entry_is_live(const L2tpPeer &p)
{
    return entry_holds_session_of(ipc_home_lkup(p.held), p);
}

VOK_FASTPATH void peer_forget(L2tpPeer *p)
{
    bound_peers.remove(p);
    entry_release(p);
}

// The recorded entry has gone or been rebound: another entry of the same
// session takes its place, or the peer is forgotten.  A walk of the whole
// table, but only once for each entry that goes.
VOK_FASTPATH bool peer_rehome(L2tpPeer *p)
{
    BhGuard bh;
    const vok_ipc_t *e = ipc_find_if(
        table_home.ipc_tbl, [p](const vok_ipc_t &c) { return entry_holds_session_of(&c, *p); });
    if (e) {
        peer_hold(*p, e);
        return true;
    }
    peer_forget(p);
    return false;
}

} // namespace

L2tpPeerReserve l2tp_peer_reserve(const vok_l2tp_tunnel_t &t)
{
    L2tpPeerReserve r;
    bool known;
    {
        BhGuard bh;
        // Only the yes or no leaves the section, because the peer may be forgotten once it ends;
        // the binding therefore searches again.
        known = peer_find(key_of(t)) != nullptr;
    }
    if (known)
        return r;
    r.peer = entry_obtain<L2tpPeer>();
    if (r.peer)
        r.buckets = index_growth_prepare(bound_peers);
    return r;
}

VOK_FASTPATH void l2tp_peer_bind(const vok_ipc_t *entry, L2tpPeerReserve &r)
{
    if (!entry_holds_session(entry))
        return;
    const PeerKey k = key_of(entry->l2tp_tunnel);
    BhGuard bh;
    L2tpPeer *p = peer_find(k);
    if (!p) {
        if (!r.peer)
            return;
        p = r.peer;
        // The table owns the node from here on; clearing the pointer keeps the later release from
        // freeing it.
        r.peer = nullptr;
        p->local_addr = k.local_addr;
        p->peer_addr = k.peer_addr;
        p->local_port = k.local_port;
        p->peer_port = k.peer_port;
        p->hash = peer_hash(k);
        bound_peers.adopt(r.buckets);
        bound_peers.insert(p);
    }
    peer_hold(*p, entry);
}

void l2tp_peer_reserve_release(L2tpPeerReserve &r)
{
    if (r.peer)
        entry_release(r.peer);
    r.peer = nullptr;
    index_buckets_release(r.buckets);
}

VOK_FASTPATH bool l2tp_peer_is_bound(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport)
{
    // Source and destination swap, as the key puts the local end first: a frame from port 1701 to
    // port 5000 looks for local port 5000 and peer port 1701.
    L2tpPeer *p = peer_find({daddr, saddr, dport, sport});
    // A failed rehoming has already released p, so it must not be used afterwards.
    return p && (peer_entry_is_live(*p) || peer_rehome(p));
}

unsigned l2tp_peer_count() { return bound_peers.size; }

void l2tp_peers_clear(osl_t *osh)
{
    BhGuard bh;
    bound_peers.drain(osh, [&](L2tpPeer *p) { osl_mfree(osh, p, sizeof *p); });
}

} // namespace vok
