// Memory of the tables and of cache entries.
//
// The two caches are shared by every instance and outlive the clients that
// fill them: an entry added through a driver's instance stays after that
// driver has detached and given back its OS-layer handle.  Entries are
// therefore obtained and released with the handle that the tables
// themselves belong to (the home's, see table_home.hpp), whichever instance
// an operation is called through; a release never names a handle other than
// the one the block came from.
#pragma once

#include "platform/osl.h"
#include "tables/chained_index.hpp"
#include "tables/table_home.hpp"

namespace vok {

// Sizes of the four table blocks (bucket heads, the device-list cell, the
// VLAN map) that the engine obtains with the first attach and releases at
// the teardown.
constexpr unsigned brc_tbl_size = VOK_BRC_BUCKETS * sizeof(vok_brc_t *);
constexpr unsigned ipc_tbl_size = VOK_IPC_BUCKETS * sizeof(vok_ipc_t *);
constexpr unsigned dev_list_size = sizeof(vok_dev_t *);
constexpr unsigned vlan_map_size = VOK_VLAN_MAP_DIM * VOK_VLAN_MAP_DIM * sizeof(struct net_device *);

inline osl_t *entry_osh() { return table_home.osh; }

template <class Entry> Entry *entry_obtain()
{
    return static_cast<Entry *>(osl_malloc(entry_osh(), sizeof(Entry)));
}

template <class Entry> void entry_release(Entry *e) { osl_mfree(entry_osh(), e, sizeof(Entry)); }

// An entry of an indexed cache lives in its node (chained_index.hpp).
template <class Node> auto *indexed_entry_obtain()
{
    Node *n = entry_obtain<Node>();
    return n ? &n->entry : nullptr;
}

template <class Node, class Entry> void indexed_entry_release(Entry *e)
{
    entry_release(Node::of(e));
}

// The bucket array an index needs for one entry more, with at least
// `per_entry` buckets for each entry, obtained outside any section (empty
// when the present one will do or there is no memory), and the release of
// whichever array is left over after the section.
template <class Node, class Link>
IndexBuckets<Node> index_growth_prepare(const ChainedIndex<Node, Link> &index, uint32_t per_entry = 1)
{
    return index.growth_prepare(entry_osh(), per_entry * (index.size + 1));
}

template <class Node> void index_buckets_release(IndexBuckets<Node> &left_over)
{
    left_over.release(entry_osh());
}

} // namespace vok
