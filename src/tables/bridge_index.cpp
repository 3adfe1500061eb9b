// The bridge cache's index and the nodes that hold its entries.
#include "tables/bridge_index.hpp"

#include "platform/module.h"
#include "tables/bridge_cache.hpp"

namespace vok {

MODULE_STATE ChainedIndex<BrcNode> bridge_index;

void brc_link(vok_brc_t **tbl, vok_brc_t *e)
{
    BrcNode *n = BrcNode::of(e);
    n->hash = brc_hash(e->ea);
    n->extra.first = nullptr;
    chain_push<BrcNode>(&tbl[brc_bucket(e->ea)], e);
    bridge_index.insert(n);
}

void brc_unlink(vok_brc_t *e)
{
    chain_unlink<BrcNode>(e);
    bridge_index.remove(BrcNode::of(e));
}

} // namespace vok
