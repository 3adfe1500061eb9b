// Bridge cache: MAC address to egress device and VLAN treatment.
#include "tables/bridge_cache.hpp"

#include <cstring>

#include "platform/bh_guard.hpp"
#include "platform/section.hpp"
#include "tables/bridge_index.hpp"
#include "tables/conn_cache.hpp"
#include "tables/table_memory.hpp"

namespace vok {

// Refuses an address that is already cached and leaves its entry as it was; brc_update is the way
// to change one. The node is obtained before the section, so a duplicate costs an allocation that
// is given back at the end.
int brc_add(vok_t *vi, const vok_brc_t *rec)
{
    if (!vi || !rec || !vi->brc_tbl)
        return ZUTE_ERROR;
    vok_brc_t *e = indexed_entry_obtain<BrcNode>();
    if (!e)
        return ZUTE_ERROR;
    // Fills only the record part; brc_link sets the node header and overwrites the copied next.
    std::memcpy(e, rec, sizeof *e);
    // A larger index is obtained here, outside the section; without memory
    // for it the present one serves on.
    IndexBuckets<BrcNode> grown = index_growth_prepare(bridge_index, brc_index_buckets_per_entry);
    bool added = false;
    {
        BhGuard bh;
        // Runs even when the address turns out to be a duplicate, so each add that gets here also
        // advances a move under way.
        bridge_index.adopt(grown);
        // Checked in the same section as the link, so no other add can slip the same address in
        // between.
        if (!brc_index_find(e->ea)) {
            brc_link(vi->brc_tbl, e);
            added = true;
        }
    }
    index_buckets_release(grown);
    if (added)
        return 0;
    indexed_entry_release<BrcNode>(e);
    return ZUTE_ERROR;
}

int brc_delete(vok_t *vi, const uint8_t *ea)
{
    if (!vi || !ea || !vi->brc_tbl)
        return ZUTE_ERROR;
    vok_brc_t *e;
    {
        BhGuard bh;
        e = brc_index_find(ea);
        if (!e)
            return ZUTE_ERROR;
        brc_unlink(e);
        // Makes the entry a list of one, the form brc_delete_dev also hands over.
        e->next = nullptr;
        ipc_forget_brc(vi, e);
    }
    indexed_entry_release<BrcNode>(e);
    return 0;
}

int brc_update(vok_t *vi, const vok_brc_t *rec)
{
    if (!vi || !rec || !vi->brc_tbl)
        return ZUTE_ERROR;
    BhGuard bh;
    vok_brc_t *e = brc_index_find(rec->ea);
    if (!e)
        return ZUTE_ERROR;
    // Changed in place: the address stays, so chain, index and the connections' brcp remain valid.
    e->vid = rec->vid;
    e->txifp = rec->txifp;
    e->action = rec->action;
    e->live = 0;
    return 0;
}

VOK_FASTPATH vok_brc_t *brc_lkup(vok_t *vi, const uint8_t *ea) { return brc_find(vi, ea); }

void brc_delete_dev(vok_t *vi, struct net_device *dev)
{
    if (!vi || !vi->brc_tbl)
        return;
    BhGuard bh;
    vok_brc_t *gone = nullptr;
    for (unsigned b = 0; b < VOK_BRC_BUCKETS; b++) {
        vok_brc_t *e = vi->brc_tbl[b];
        while (e) {
            // Read first, because a match has its next reused for the gone list.
            vok_brc_t *next = e->next;
            if (e->txifp == dev) {
                brc_unlink(e);
                e->next = gone;
                gone = e;
            }
            e = next;
        }
    }
    ipc_forget_brc(vi, gone);
    while (vok_brc_t *e = gone) {
        gone = e->next;
        indexed_entry_release<BrcNode>(e);
    }
}

void brc_flush(vok_t *vi)
{
    if (!vi || !vi->brc_tbl)
        return;
    BhGuard bh;
    // Must precede the release, or connections would keep brcp pointers to freed entries.
    ipc_forget_all_brc(vi);
    brc_release_all(vi->brc_tbl, entry_osh());
}

void brc_release_all(vok_brc_t **tbl, osl_t *osh)
{
    BhGuard bh;
    for (unsigned b = 0; b < VOK_BRC_BUCKETS; b++) {
        while (vok_brc_t *e = tbl[b]) {
            tbl[b] = e->next;
            // The block begins at the node header, so the node's address and size are passed, not
            // the entry's.
            osl_mfree(osh, BrcNode::of(e), sizeof(BrcNode));
        }
    }
    // The index still points at freed nodes here; clear drops its heads without reading any node.
    bridge_index.clear(osh);
}

} // namespace vok
