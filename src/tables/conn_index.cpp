// The connection cache's index and the nodes that hold its entries.
#include "tables/conn_index.hpp"

#include "platform/module.h"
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
        if (n.extra.hash != h || !ipc_key_equal(ipc_tunnelled_key_of(n.entry), k))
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
    n->extra.hash = ipc_hash(ipc_tunnelled_key_of(*e));
    chain_push<IpcNode>(&tbl[ipc_bucket(e->sip, e->dip, e->proto, e->sp, e->dp)], e);
    conn_index.insert(n);
    tunnel_index.insert(n);
}

void ipc_unlink(vok_ipc_t *e)
{
    chain_unlink<IpcNode>(e);
    conn_index.remove(IpcNode::of(e));
    tunnel_index.remove(IpcNode::of(e));
}

} // namespace vok
