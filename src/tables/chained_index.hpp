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
// growth, which moves nodes without reading a key.  Buckets are a power of
// two, at least as many per entry as the cache asks for (two for the
// connections' five-tuples and for the bridge cache, one for the tunnelled
// tuples) while memory allows (memory per entry: the node header plus one
// to two bucket heads for each bucket asked for).
//
// Growth: the caller obtains a larger bucket array outside any bottom-half
// section (index_growth_prepare) and hands it to the index inside its own
// section (adopt).  New nodes go into the larger array at once; the nodes
// of the old one move over a bounded number at a time, in the sections of
// the adds that follow (each adopt moves at most index_move_nodes nodes,
// from the stored hashes, never reading a key), and lookups look in both
// arrays until the old one is empty.  No section moves the whole index,
// however large.  Whichever array is left over (the fresh one when it was
// not taken, the old one once drained) is given back after the section.  If the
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
    // conn[3] times the protocol numbers of TCP and UDP, made with the
    // multipliers: the fast path, which knows its protocol, adds one of
    // them where it would multiply.
    uint32_t conn_tcp;
    uint32_t conn_udp;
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
// What one step of a move into a larger array does at most, in one section.
constexpr uint32_t index_move_nodes = 64;
constexpr uint32_t index_move_buckets = 256;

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
    // While the index moves into a larger array, the array it leaves: its
    // buckets below `moving_next` are empty, the others still hold nodes
    // that a lookup finds there.  Null when no move is under way.
    Node **moving;
    uint32_t moving_shift;
    uint32_t moving_next;
    bool moving_owned;
    Node *initial[index_initial_buckets];

    uint32_t buckets() const { return heads ? 1u << (32 - shift) : index_initial_buckets; }
    static uint32_t shift_for(uint32_t buckets) { return 32u - __builtin_ctz(buckets); }
    bool is_moving() const { return moving != nullptr; }

    // The bucket array the index should have for `entries` entries, or an
    // empty record when the present one will do (or a move is still under
    // way).  Outside any section.
    IndexBuckets<Node> growth_prepare(osl_t *osh, uint32_t entries) const
    {
        IndexBuckets<Node> fresh;
        uint32_t want = buckets();
        if (moving || entries <= want || want >= index_max_buckets)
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

    // Takes `fresh` as the index's array when it is larger than the present
    // one and no move is under way (new nodes go there from now on, and the
    // present array is left to be drained), then moves a bounded part of
    // the array being drained (move_step).  `fresh` then holds what is to
    // be released after the section: `fresh` itself when it was not taken,
    // or the drained array once it is empty.  Bottom halves disabled.
    void adopt(IndexBuckets<Node> &fresh)
    {
        if (fresh.heads && !moving && fresh.count > buckets()) {
            if (heads) {
                moving = heads;
                moving_shift = shift;
                moving_next = 0;
                moving_owned = heads_owned;
            }
            heads = fresh.heads;
            shift = shift_for(fresh.count);
            heads_owned = true;
            fresh = IndexBuckets<Node>{};
        }
        move_step(fresh);
    }

    // Moves at most index_move_nodes nodes and passes at most
    // index_move_buckets buckets of the array being drained, so that no
    // section is long however large the index.  When the array is empty it
    // is handed over in `done` (if `done` is free; else at a later step).
    void move_step(IndexBuckets<Node> &done)
    {
        if (!moving)
            return;
        const uint32_t count = 1u << (32 - moving_shift);
        uint32_t moved = 0;
        for (uint32_t passed = 0; moving_next < count && passed < index_move_buckets; passed++) {
            Node **bucket = &moving[moving_next];
            while (*bucket && moved < index_move_nodes) {
                Node *n = *bucket;
                *bucket = Link::next(*n);
                Node **head = &heads[Link::hash(*n) >> shift];
                Link::next(*n) = *head;
                *head = n;
                moved++;
            }
            if (*bucket)
                return;
            moving_next++;
        }
        if (moving_next < count || done.heads)
            return;
        if (moving_owned) {
            done.heads = moving;
            done.count = count;
        }
        moving = nullptr;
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
        if (!unlink_from(&heads[Link::hash(*n) >> shift], n))
            unlink_from(&moving[Link::hash(*n) >> moving_shift], n);
        size--;
    }

    // The first node with this hash for which `is` holds, or null.  A node
    // not yet moved out of the array being drained is found there.  Bottom
    // halves disabled.
    template <class Pred> [[gnu::always_inline]] Node *find(uint32_t hash, Pred is) const
    {
        if (!heads)
            return nullptr;
        for (Node *n = heads[hash >> shift]; n; n = Link::next(*n))
            if (is(*n))
                return n;
        if (moving) [[unlikely]]
            return find_unmoved(hash, is);
        return nullptr;
    }

    // Calls `visit` for every node in the hash's buckets until it answers
    // false.  Bottom halves disabled.
    template <class Visit> void for_each_candidate(uint32_t hash, Visit visit) const
    {
        if (!heads)
            return;
        for (Node *n = heads[hash >> shift]; n; n = Link::next(*n))
            if (!visit(*n))
                return;
        if (Node *const *bucket = unmoved_bucket(hash))
            for (Node *n = *bucket; n; n = Link::next(*n))
                if (!visit(*n))
                    return;
    }

    // Takes every node out (the caller releases each in `take`), then
    // forgets the index as clear() does.  Bottom halves disabled.
    template <class Take> void drain(osl_t *osh, Take take)
    {
        const auto empty = [&](Node **arr, uint32_t count) {
            for (uint32_t b = 0; arr && b < count; b++)
                while (Node *n = arr[b]) {
                    arr[b] = Link::next(*n);
                    take(n);
                }
        };
        empty(heads, buckets());
        if (moving)
            empty(moving, 1u << (32 - moving_shift));
        clear(osh);
    }

    // Forgets every node (they are released by the caller) and gives back
    // the bucket arrays; the index is empty and unallocated afterwards.
    void clear(osl_t *osh)
    {
        IndexBuckets<Node> owned, left;
        if (heads_owned) {
            owned.heads = heads;
            owned.count = buckets();
        }
        if (moving && moving_owned) {
            left.heads = moving;
            left.count = 1u << (32 - moving_shift);
        }
        std::memset(static_cast<void *>(this), 0, sizeof *this);
        owned.release(osh);
        left.release(osh);
    }

private:
    static bool unlink_from(Node **link, Node *n)
    {
        for (; *link; link = &Link::next(**link))
            if (*link == n) {
                *link = Link::next(*n);
                return true;
            }
        return false;
    }

    [[gnu::always_inline]] Node *const *unmoved_bucket(uint32_t hash) const
    {
        if (!moving)
            return nullptr;
        const uint32_t b = hash >> moving_shift;
        return b >= moving_next ? &moving[b] : nullptr;
    }

    template <class Pred> [[gnu::always_inline]] Node *find_unmoved(uint32_t hash, Pred is) const
    {
        if (Node *const *bucket = unmoved_bucket(hash))
            for (Node *n = *bucket; n; n = Link::next(*n))
                if (is(*n))
                    return n;
        return nullptr;
    }
};

} // namespace vok
