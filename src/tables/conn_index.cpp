// The connection cache's index and the nodes that hold its entries.
#include "tables/conn_index.hpp"

#include "platform/module.h"
#include "tables/bridge_index.hpp"
#include "tables/conn_cache.hpp"

namespace vok {

MODULE_STATE ChainedIndex<IpcNode> conn_index;
MODULE_STATE ChainedIndex<IpcNode, TunnelLink> tunnel_index;

vok_ipc_t *ipc_tunnelled_find(const IpcKey &k, unsigned *count)
{
    const uint32_t h = ipc_hash(k);
    vok_ipc_t *found = nullptr;
    *count = 0;
    tunnel_index.for_each_candidate(h, [&](IpcNode &n) {
        if (n.extra.tunnel_hash != h || !ipc_key_equal(ipc_tunnelled_key_of(n.entry), k))
            return true;
        if (++*count == 2)
            return false;
        found = &n.entry;
        return true;
    });
    return found;
}

void ipc_link(vok_ipc_t **tbl, vok_ipc_t *e)
{
    IpcNode *n = IpcNode::of(e);
    n->hash = ipc_hash(ipc_key_of(*e));
    n->extra.tunnel_hash = ipc_hash(ipc_tunnelled_key_of(*e));
    chain_push<IpcNode>(&tbl[ipc_bucket(e->sip, e->dip, e->proto, e->sp, e->dp)], e);
    conn_index.insert(n);
    tunnel_index.insert(n);
    ipc_brcp_track(e);
}

void ipc_unlink(vok_ipc_t *e)
{
    chain_unlink<IpcNode>(e);
    conn_index.remove(IpcNode::of(e));
    tunnel_index.remove(IpcNode::of(e));
    ipc_brcp_untrack(e);
}

void ipc_brcp_track(vok_ipc_t *e)
{
    IpcNodeFields &f = IpcNode::of(e)->extra;
    // ipc_add fills only the entry part of the node, so the links are nulled before the early
    // return; ipc_brcp_untrack takes a null brc_link as being in no list.
    f.brc_next = nullptr;
    f.brc_link = nullptr;
    vok_brc_t *b = e->brcp;
    // The pointer must match, not just the address: a caller's copy of a bridge entry lies in no
    // BrcNode, so it has no list head to use.
    if (!b || brc_index_find(b->ea) != b)
        return;
    vok_ipc_t **head = &BrcNode::of(b)->extra.first;
    // Adding B before A leaves the head at B, B's brc_next at A, and A's brc_link at B's brc_next.
    f.brc_next = *head;
    if (*head)
        IpcNode::of(*head)->extra.brc_link = &f.brc_next;
    *head = e;
    f.brc_link = head;
}

// Writing through brc_link serves first and later entries alike; the nulls set last make a second
// call do nothing.
void ipc_brcp_untrack(vok_ipc_t *e)
{
    IpcNodeFields &f = IpcNode::of(e)->extra;
    if (!f.brc_link)
        return;
    *f.brc_link = f.brc_next;
    if (f.brc_next)
        IpcNode::of(f.brc_next)->extra.brc_link = f.brc_link;
    f.brc_next = nullptr;
    f.brc_link = nullptr;
}

void ipc_brcp_forget(vok_brc_t *b)
{
    vok_ipc_t **head = &BrcNode::of(b)->extra.first;
    while (vok_ipc_t *e = *head) {
        // A brcp changed since the add is kept, but the entry still leaves the list; untracking
        // advances the head, which ends the loop.
        if (e->brcp == b)
            e->brcp = nullptr;
        ipc_brcp_untrack(e);
    }
}

} // namespace vok
