// The table of bound L2TP peers: which tunnels' frames receive
// classification may claim.
//
// A session is bound while some connection entry holds it (its pppox_info
// points at its own l2tp_tunnel, of type L2TP).  The binding step records
// the session's outer addresses and ports (its peer) with the tuple of the
// entry that holds it; receive classification asks whether a frame's outer
// addresses and ports are such a peer's.  Removals of entries are noticed
// when a frame asks: the recorded entry is looked up again, and a peer
// whose entry has gone, or now holds another session, is handed to another
// entry of the same session or forgotten.
//
// There is no limit on the number of peers: the table is a chained hash
// index (tables/chained_index.hpp) whose nodes and buckets are obtained
// outside any bottom-half section, before the binding's own section; one
// lookup answers a frame at any number of bound sessions.  Memory per
// peer: one node (a hash link, the peer and the held tuple: 36 bytes on a
// 32-bit target) and one to two bucket heads.
#pragma once

#include <cstdint>

#include "tables/chained_index.hpp"
#include "vok/vok.h"

namespace vok {

struct L2tpPeer {
    L2tpPeer *index_next;
    uint32_t hash;
    uint32_t local_addr;   // the session record's saddr
    uint32_t peer_addr;    // its daddr
    uint16_t local_port;   // its sport
    uint16_t peer_port;    // its dport
    vok_conn_tuple_t held; // tuple of an entry that holds the session
};

// What the binding may need for a peer it has not seen: obtained before
// its section, given back after it (whatever was not used).
struct L2tpPeerReserve {
    L2tpPeer *peer = nullptr;
    IndexBuckets<L2tpPeer> buckets;
};

// Outside any section: a node (and larger buckets, if the table is due to
// grow) for the peer of `t` when it is not recorded yet.
L2tpPeerReserve l2tp_peer_reserve(const vok_l2tp_tunnel_t &t);
// Records the peer of the session that `entry` holds, with the entry's
// tuple; an entry that holds no L2TP session is ignored.  Bottom halves
// disabled.  A peer that is new and has no reserved node is not recorded
// (it is with the session's next outgoing packet).
void l2tp_peer_bind(const vok_ipc_t *entry, L2tpPeerReserve &r);
// After the section: gives back what the binding did not use.
void l2tp_peer_reserve_release(L2tpPeerReserve &r);

// The outer IPv4 source and destination and UDP ports of a received frame
// (network order, as in the headers) belong to a bound session.  Softirq
// or bottom halves disabled.
bool l2tp_peer_is_bound(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport);
// Number of peers recorded (for tests).
unsigned l2tp_peer_count();
// Forgets every peer and gives back the memory, with the handle the table
// obtained it with: the unload's step.
void l2tp_peers_clear(osl_t *osh);

} // namespace vok
