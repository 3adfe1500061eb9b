// A hash index over the entries of a cache, beside the cache's own fixed
// chains: the chains keep their order (what the status listing shows and
// the removals walk), the index answers "which entry has this key" in
// constant expected time at any number of entries.
//
// The index is intrusive: every entry lives in a node of the cache's own
// making, whose header holds the entry's full hash and the link of its
// index chain, so that a lookup reads one bucket head and then the node it
// needs anyway.  A lookup compares keys, the word that differs most often
// first (most nodes it passes differ there); the stored hash serves the
// growth, which moves nodes without reading a key.  Buckets are a power of two, at least one per entry while memory
// allows (memory per entry: the node header plus one to two bucket heads).
//
// Growth: the caller obtains a larger bucket array outside any bottom-half
// section (index_growth_prepare), moves the index into it inside its own
// section (adopt, which reads only the stored hashes, never a key), and
// gives back whichever array is left over after the section.  If the
// allocation fails, the index keeps its buckets and its chains get longer:
// it never refuses an entry.  Until the first entry arrives the index uses
// buckets of its own state, so that it works without any allocation.
//
// State lives in module statics (zero at every load is the empty index);
// every change and every lookup runs with bottom halves disabled, as the
// cache's own chains do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/osl.h"

namespace vok {

// The hashes are multiply-add-shift hashes with secret multipliers:
// each 32-bit word of the key is multiplied by its own odd multiplier, the
// products are added (modulo 2^32), and a bucket is chosen by the top bits
// of the sum.  The multipliers are drawn at every load (index_seeds_choose,
// from the platform's random bytes), so that which keys share a bucket
// changes from load to load and cannot be worked out from outside: for
// two keys that differ in one word, the chance that they share one of 2^b
// buckets is at most 2/2^b over the choice of its multiplier (Dietzfelbinger
// et al., "A reliable randomized algorithm for the closest-pair problem").
// The fixed chains of the caches do not use these hashes: their bucket
// functions, and with them the listing order, stay as they are.
struct IndexSeeds {
    uint32_t conn[4];   // connection keys: sip, dip, ports word, protocol
    uint32_t bridge[2]; // MAC addresses: bytes 0-3, bytes 4-5
    uint32_t peer[3];   // bound L2TP peers: local and peer address, ports
};
// Module state: all zero until the load chooses them (every key then falls
// into one bucket, which is slow but still right).
extern IndexSeeds index_seeds;

// Draws new multipliers.  Only while every index is empty (the module's
// load), since the nodes keep hashes made with the old ones.
void index_seeds_choose();

constexpr uint32_t index_initial_buckets = 64;
// Beyond this, chains grow instead of the bucket array.
constexpr uint32_t index_max_buckets = 1u << 24;

// A bucket array obtained outside any section, waiting to be adopted, or
// given back after one.
template <class Node> struct IndexBuckets {
    Node **heads = nullptr;
    uint32_t count = 0;

    void release(osl_t *osh)
    {
        if (heads)
            osl_mfree(osh, heads, count * sizeof(Node *));
        heads = nullptr;
        count = 0;
    }
};

struct NoExtra {};

// The block a cache obtains for each entry: the index header in front of
// the entry the cache hands out.  `chain_link` is the link (bucket head or
// predecessor's `next`) that holds the entry in its fixed chain, so that an
// entry leaves its chain without a walk; `extra` holds what a cache with a
// second index keeps for it (nothing by default).
template <class Entry, class Extra = NoExtra> struct IndexedNode {
    IndexedNode *index_next;
    uint32_t hash;
    Entry **chain_link;
    [[no_unique_address]] Extra extra;
    Entry entry;

    // The node of an entry that the cache handed out.  The entry is a
    // member of its node, so the node's address is the entry's less the
    // member's offset (and as aligned as the block the node came in).
    static IndexedNode *of(Entry *e)
    {
        char *base = reinterpret_cast<char *>(e) - offsetof(IndexedNode, entry);
        return static_cast<IndexedNode *>(static_cast<void *>(base));
    }
};

// The fixed chains, newest first.  Both keep every node's chain_link in
// step.  Bottom halves disabled.
template <class Node, class Entry> void chain_push(Entry **head, Entry *e)
{
    e->next = *head;
    if (*head)
        Node::of(*head)->chain_link = &e->next;
    *head = e;
    Node::of(e)->chain_link = head;
}

template <class Node, class Entry> void chain_unlink(Entry *e)
{
    Entry **link = Node::of(e)->chain_link;
    *link = e->next;
    if (e->next)
        Node::of(e->next)->chain_link = link;
}

// Where an index keeps its link and the hash in a node: the node's own
// index_next and hash, unless a second index names others.
struct NodeLink {
    template <class Node> static Node *&next(Node &n) { return n.index_next; }
    template <class Node> static uint32_t &hash(Node &n) { return n.hash; }
};

template <class Node, class Link = NodeLink> struct ChainedIndex {
    Node **heads;     // null until the first insertion
    uint32_t shift;   // 32 - log2(bucket count): a bucket is hash >> shift
    uint32_t size;    // nodes in the index
    bool heads_owned; // heads came from the OS layer, not from `initial`
    Node *initial[index_initial_buckets];

    uint32_t buckets() const { return heads ? 1u << (32 - shift) : index_initial_buckets; }
    static uint32_t shift_for(uint32_t buckets) { return 32u - __builtin_ctz(buckets); }

    // The bucket array the index should have for `entries` entries, or an
    // empty record when the present one will do.  Outside any section.
    IndexBuckets<Node> growth_prepare(osl_t *osh, uint32_t entries) const
    {
        IndexBuckets<Node> fresh;
        uint32_t want = buckets();
        if (entries <= want || want >= index_max_buckets)
            return fresh;
        while (want < entries && want < index_max_buckets)
            want *= 2;
        void *p = osl_malloc(osh, want * sizeof(Node *));
        if (!p)
            return fresh;
        std::memset(p, 0, want * sizeof(Node *));
        fresh.heads = static_cast<Node **>(p);
        fresh.count = want;
        return fresh;
    }

    // Moves the index into `fresh` when it is larger than the present
    // buckets; `fresh` then holds the array that was replaced (empty for
    // the index's own), to be released after the section.  Bottom halves
    // disabled.
    void adopt(IndexBuckets<Node> &fresh)
    {
        if (!fresh.heads || fresh.count <= buckets())
            return;
        const uint32_t new_shift = shift_for(fresh.count);
        const uint32_t old_count = buckets();
        if (heads) {
            for (uint32_t b = 0; b < old_count; b++) {
                while (Node *n = heads[b]) {
                    heads[b] = Link::next(*n);
                    Link::next(*n) = fresh.heads[Link::hash(*n) >> new_shift];
                    fresh.heads[Link::hash(*n) >> new_shift] = n;
                }
            }
        }
        IndexBuckets<Node> old;
        if (heads_owned) {
            old.heads = heads;
            old.count = old_count;
        }
        heads = fresh.heads;
        shift = new_shift;
        heads_owned = true;
        fresh = old;
    }

    // Bottom halves disabled.
    void insert(Node *n)
    {
        if (!heads) {
            heads = initial;
            shift = shift_for(index_initial_buckets);
        }
        Node **head = &heads[Link::hash(*n) >> shift];
        Link::next(*n) = *head;
        *head = n;
        size++;
    }

    // Bottom halves disabled; n is in the index.
    void remove(Node *n)
    {
        Node **link = &heads[Link::hash(*n) >> shift];
        while (*link != n)
            link = &Link::next(**link);
        *link = Link::next(*n);
        size--;
    }

    // The first node of the hash's bucket; the caller follows the link
    // and compares hash and key.  Bottom halves disabled.
    [[gnu::always_inline]] Node *first(uint32_t hash) const
    {
        return heads ? heads[hash >> shift] : nullptr;
    }

    // Forgets every node (they are released by the caller) and gives back
    // the bucket array; the index is empty and unallocated afterwards.
    void clear(osl_t *osh)
    {
        IndexBuckets<Node> owned;
        if (heads_owned) {
            owned.heads = heads;
            owned.count = buckets();
        }
        std::memset(static_cast<void *>(this), 0, sizeof *this);
        owned.release(osh);
    }
};

} // namespace vok
