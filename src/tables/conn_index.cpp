// The connection cache's index and the nodes that hold its entries.
#include "tables/conn_index.hpp"

#include "platform/module.h"
#include "tables/conn_cache.hpp"
#include "tables/table_memory.hpp"

namespace vok {

MODULE_STATE ChainedIndex<IpcNode> conn_index;

vok_ipc_t *ipc_entry_obtain()
{
    IpcNode *n = entry_obtain<IpcNode>();
    return n ? &n->entry : nullptr;
}

void ipc_entry_release(vok_ipc_t *e) { entry_release(IpcNode::of(e)); }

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

IndexBuckets<IpcNode> ipc_index_growth_prepare()
{
    return conn_index.growth_prepare(entry_osh(), conn_index.size + 1);
}

void ipc_index_adopt(IndexBuckets<IpcNode> &fresh) { conn_index.adopt(fresh); }

void ipc_index_release(IndexBuckets<IpcNode> &left_over) { left_over.release(entry_osh()); }

void ipc_index_clear(osl_t *osh) { conn_index.clear(osh); }

uint32_t ipc_index_size() { return conn_index.size; }

uint32_t ipc_index_buckets() { return conn_index.buckets(); }

} // namespace vok
