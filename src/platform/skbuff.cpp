// Packet buffers of the platform model.
//
// Each buffer's data block is one heap block of exactly the buffer's size,
// so that AddressSanitizer reports any access outside [head, end).  The
// record of a released buffer is kept for a while (quarantine), so that a
// second release of it is recognised and reported instead of corrupting
// the heap.
#include "platform/skbuff.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/log.h"
#include "platform/nth_failure.hpp"
#include "platform/skbuff_model.hpp"

namespace {

enum class SkbState : uint32_t { live = 0x5eb0a11e, released = 0xdeadb0f5 };

// The buffer is the first member, so the record is found from the buffer.
struct SkbRecord {
    sk_buff skb;
    SkbState state;
    int taken_native;
    // A block built around by skb_build goes back to its driver.
    skb_block_release_fn block_release;
    void *block_ctx;
    bool pooled_block; // its data block is one of the pool's size
};

static_assert(offsetof(SkbRecord, skb) == 0);

constexpr size_t quarantine_max = 4096;
// Data blocks of up to this size are one size when recycled.
constexpr size_t pooled_block = 4096;
constexpr size_t pool_max = 4096; // kept records and kept blocks, each
constexpr size_t recycling_quarantine = 64;

sk_buff *live_head = nullptr;
size_t live_count = 0;
// Kept for new buffers while recycling is on.
struct Pool {
    bool on = false;
    std::vector<SkbRecord *> records;
    std::vector<unsigned char *> blocks;

    void clear()
    {
        for (SkbRecord *rec : records)
            free(rec);
        for (unsigned char *block : blocks)
            free(block);
        records.clear();
        blocks.clear();
    }
    ~Pool() { clear(); }
};
Pool pool;

// Records of released buffers, oldest first from `first`; the last of them
// are freed when the program ends, so that a leak check at exit reports
// only buffers still live.
struct Quarantine {
    std::array<SkbRecord *, quarantine_max> ring{};
    size_t first = 0;
    size_t count = 0;

    // Adds rec; returns the oldest record when that made room for it
    // (holding at most `limit`).
    SkbRecord *push(SkbRecord *rec, size_t limit)
    {
        SkbRecord *out = count >= limit ? pop() : nullptr;
        ring[(first + count) % quarantine_max] = rec;
        count++;
        return out;
    }
    SkbRecord *pop()
    {
        SkbRecord *out = ring[first];
        first = (first + 1) % quarantine_max;
        count--;
        return out;
    }
    void clear()
    {
        for (size_t i = 0; i < count; ++i)
            free(ring[(first + i) % quarantine_max]);
        first = count = 0;
    }
    ~Quarantine() { clear(); }
};
Quarantine quarantine;
vok::NthFailure alloc_failure;

SkbRecord *record_of(sk_buff *skb) { return reinterpret_cast<SkbRecord *>(skb); }

void live_link(sk_buff *skb)
{
    skb->model_prev = nullptr;
    skb->model_next = live_head;
    if (live_head)
        live_head->model_prev = skb;
    live_head = skb;
    live_count++;
}

void live_unlink(sk_buff *skb)
{
    if (skb->model_prev)
        skb->model_prev->model_next = skb->model_next;
    else
        live_head = skb->model_next;
    if (skb->model_next)
        skb->model_next->model_prev = skb->model_prev;
    skb->model_next = skb->model_prev = nullptr;
    live_count--;
}

bool is_live(const sk_buff *skb)
{
    for (const sk_buff *p = live_head; p; p = p->model_next)
        if (p == skb)
            return true;
    return false;
}

// The record's state word answers at once; a released record stays
// readable while it is in quarantine.
SkbRecord *checked_live_record(sk_buff *skb, const char *who)
{
    if (!skb)
        panic("%s: null buffer", who);
    SkbRecord *rec = record_of(skb);
    if (rec->state == SkbState::released)
        panic("%s: buffer %p released already", who, static_cast<void *>(skb));
    if (rec->state != SkbState::live)
        panic("%s: %p is not a live buffer", who, static_cast<void *>(skb));
    return rec;
}

void quarantine_add(SkbRecord *rec)
{
    // Recycled records come back while still in the cache.
    SkbRecord *out = quarantine.push(rec, pool.on ? recycling_quarantine : quarantine_max);
    if (!out)
        return;
    if (pool.on && pool.records.size() < pool_max)
        pool.records.push_back(out);
    else
        free(out);
}

SkbRecord *new_record()
{
    if (pool.records.empty())
        return static_cast<SkbRecord *>(calloc(1, sizeof(SkbRecord)));
    SkbRecord *rec = pool.records.back();
    pool.records.pop_back();
    memset(static_cast<void *>(rec), 0, sizeof *rec);
    return rec;
}

unsigned char *new_block(size_t size)
{
    if (!pool.on || size > pooled_block)
        return static_cast<unsigned char *>(malloc(size ? size : 1));
    if (pool.blocks.empty())
        return static_cast<unsigned char *>(malloc(pooled_block));
    unsigned char *block = pool.blocks.back();
    pool.blocks.pop_back();
    return block;
}

// A buffer with `headroom` bytes of head room, `len` bytes of frame and
// `tailroom` bytes behind it, in one block of exactly that size (or a kept
// block, see set_recycling).  `filled`: the caller writes the len bytes.
sk_buff *skb_create(size_t headroom, size_t len, size_t tailroom, bool filled = false)
{
    if (alloc_failure.strikes())
        return nullptr;
    size_t size = headroom + len + tailroom;
    SkbRecord *rec = new_record();
    unsigned char *block = new_block(size);
    if (!rec || !block) {
        free(rec);
        free(block);
        return nullptr;
    }
    // Fresh buffers hold a pattern, not zeros, as a driver's ring would:
    // code that reads bytes it never wrote sees them as garbage.
    if (filled) {
        memset(block, 0x5a, headroom);
        memset(block + headroom + len, 0x5a, tailroom);
    } else {
        memset(block, 0x5a, size);
    }
    rec->state = SkbState::live;
    rec->pooled_block = pool.on && size <= pooled_block;
    sk_buff *skb = &rec->skb;
    skb->head = block;
    skb->end = block + size;
    skb->data = block + headroom;
    skb->tail = skb->data + len;
    skb->len = static_cast<unsigned int>(len);
    skb->users.counter = 1; // plain store: an armed interrupt waits for the caller's atomics
    live_link(skb);
    return skb;
}

void skb_free_block(sk_buff *skb)
{
    SkbRecord *rec = record_of(skb);
    if (rec->block_release) {
        rec->block_release(rec->block_ctx, skb->head);
        rec->block_release = nullptr;
    } else if (pool.on && rec->pooled_block && pool.blocks.size() < pool_max) {
        pool.blocks.push_back(skb->head);
    } else {
        free(skb->head);
    }
    skb->head = skb->data = skb->tail = skb->end = nullptr;
    skb->mac_header = skb->network_header = nullptr;
    skb->len = 0;
}

} // namespace

namespace vok::model {

void skb_release(sk_buff *skb, SkbReleaser by)
{
    const bool by_osl = by == SkbReleaser::osl_pktfree;
    SkbRecord *rec = checked_live_record(skb, by_osl ? "osl_pktfree" : "kfree_skb");
    live_unlink(skb);
    skb_free_block(skb);
    skb->freed_by_osl = by_osl;
    rec->state = SkbState::released;
    quarantine_add(rec);
}

void skb_mark_native(sk_buff *skb, const char *who)
{
    checked_live_record(skb, who)->taken_native = 1;
}

void set_recycling(bool on)
{
    if (!on)
        pool.clear();
    if (on && pool.records.capacity() < pool_max) {
        pool.records.reserve(pool_max);
        pool.blocks.reserve(pool_max);
    }
    while (on && quarantine.count > recycling_quarantine)
        free(quarantine.pop());
    pool.on = on;
}

} // namespace vok::model

extern "C" struct sk_buff *skb_alloc(unsigned int headroom, unsigned int size)
{
    if (headroom > size)
        return nullptr;
    return skb_create(headroom, 0, size - headroom);
}

extern "C" struct sk_buff *skb_alloc_rx(const void *frame, unsigned int len, unsigned int tailroom)
{
    return skb_alloc_rx_headroom(frame, len, NET_SKB_PAD + NET_IP_ALIGN, tailroom);
}

extern "C" struct sk_buff *skb_alloc_rx_headroom(const void *frame, unsigned int len,
                                                 unsigned int headroom, unsigned int tailroom)
{
    if (!frame && len)
        return nullptr;
    sk_buff *skb = skb_create(headroom, len, tailroom, true);
    if (skb && len)
        memcpy(skb->data, frame, len);
    return skb;
}

extern "C" struct sk_buff *skb_build(unsigned char *buf, unsigned int size, unsigned int headroom,
                                     unsigned int len, skb_block_release_fn release, void *ctx)
{
    if (!buf || !release || headroom > size || len > size - headroom || alloc_failure.strikes())
        return nullptr;
    SkbRecord *rec = new_record();
    if (!rec)
        return nullptr;
    rec->state = SkbState::live;
    rec->block_release = release;
    rec->block_ctx = ctx;
    sk_buff *skb = &rec->skb;
    skb->head = buf;
    skb->end = buf + size;
    skb->data = buf + headroom;
    skb->tail = skb->data + len;
    skb->len = len;
    skb->users.counter = 1;
    live_link(skb);
    return skb;
}

extern "C" void *skb_block_owner(const struct sk_buff *skb, skb_block_release_fn release)
{
    const auto *rec = reinterpret_cast<const SkbRecord *>(skb);
    if (!skb || rec->state != SkbState::live || !release || rec->block_release != release)
        return nullptr;
    return rec->block_ctx;
}

extern "C" void kfree_skb(struct sk_buff *skb)
{
    if (!skb)
        return;
    checked_live_record(skb, "kfree_skb");
    if (skb->users.counter <= 0)
        panic("kfree_skb: buffer %p has no user", static_cast<void *>(skb));
    if (atomic_dec_and_test(&skb->users))
        vok::model::skb_release(skb, vok::model::SkbReleaser::kfree_skb);
}

extern "C" unsigned char *skb_push(struct sk_buff *skb, unsigned int n)
{
    if (n > skb_headroom(skb))
        panic("skb_push: %u bytes asked, %u bytes of head room", n, skb_headroom(skb));
    skb->data -= n;
    skb->len += n;
    return skb->data;
}

extern "C" unsigned char *skb_pull(struct sk_buff *skb, unsigned int n)
{
    if (n > skb->len)
        return nullptr;
    skb->data += n;
    skb->len -= n;
    return skb->data;
}

extern "C" unsigned char *skb_put(struct sk_buff *skb, unsigned int n)
{
    if (n > skb_tailroom(skb))
        panic("skb_put: %u bytes asked, %u bytes of tail room", n, skb_tailroom(skb));
    unsigned char *old_tail = skb->tail;
    skb->tail += n;
    skb->len += n;
    return old_tail;
}

extern "C" void skb_trim(struct sk_buff *skb, unsigned int len)
{
    if (skb->len <= len)
        return;
    skb->len = len;
    skb->tail = skb->data + len;
}

extern "C" size_t skb_live_count(void) { return live_count; }

extern "C" int skb_is_live(const struct sk_buff *skb) { return is_live(skb) ? 1 : 0; }

extern "C" int skb_is_native(const struct sk_buff *skb)
{
    if (!is_live(skb))
        return 0;
    return reinterpret_cast<const SkbRecord *>(skb)->taken_native;
}

extern "C" void skb_fail_nth_alloc(unsigned n) { alloc_failure.arm(n); }

extern "C" void skb_model_reset(void)
{
    while (live_head) {
        sk_buff *skb = live_head;
        live_unlink(skb);
        skb_free_block(skb);
        free(record_of(skb));
    }
    quarantine.clear();
    pool.clear();
    alloc_failure.disarm();
}
