// The bridge cache's index and the nodes that hold its entries.
#include "tables/bridge_index.hpp"

#include "platform/module.h"
#include "tables/bridge_cache.hpp"
#include "tables/table_memory.hpp"

namespace vok {

MODULE_STATE ChainedIndex<BrcNode> bridge_index;

vok_brc_t *brc_entry_obtain()
{
    BrcNode *n = entry_obtain<BrcNode>();
    return n ? &n->entry : nullptr;
}

void brc_entry_release(vok_brc_t *e) { entry_release(BrcNode::of(e)); }

void brc_link(vok_brc_t **tbl, vok_brc_t *e)
{
    BrcNode *n = BrcNode::of(e);
    n->hash = brc_hash(e->ea);
    chain_push(&tbl[brc_bucket(e->ea)], e);
    bridge_index.insert(n);
}

void brc_unlink(vok_brc_t *e)
{
    chain_unlink(e);
    bridge_index.remove(BrcNode::of(e));
}

IndexBuckets<BrcNode> brc_index_growth_prepare()
{
    return bridge_index.growth_prepare(entry_osh(), bridge_index.size + 1);
}

void brc_index_adopt(IndexBuckets<BrcNode> &fresh) { bridge_index.adopt(fresh); }

void brc_index_release(IndexBuckets<BrcNode> &left_over) { left_over.release(entry_osh()); }

void brc_index_clear(osl_t *osh) { bridge_index.clear(osh); }

uint32_t brc_index_size() { return bridge_index.size; }

uint32_t brc_index_buckets() { return bridge_index.buckets(); }

} // namespace vok
