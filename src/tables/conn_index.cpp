// The connection cache's index and the nodes that hold its entries.
#include "tables/conn_index.hpp"

#include "platform/module.h"
#include "tables/conn_cache.hpp"

namespace vok {

MODULE_STATE ChainedIndex<IpcNode> conn_index;

void ipc_link(vok_ipc_t **tbl, vok_ipc_t *e)
{
    IpcNode *n = IpcNode::of(e);
    n->hash = ipc_hash(ipc_key_of(*e));
    chain_push(&tbl[ipc_bucket(e->sip, e->dip, e->proto, e->sp, e->dp)], e);
    conn_index.insert(n);
}

void ipc_unlink(vok_ipc_t *e)
{
    chain_unlink(e);
    conn_index.remove(IpcNode::of(e));
}

} // namespace vok
