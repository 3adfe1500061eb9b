// The router platform's OS layer: accounted memory and packet release.
#include "platform/osl.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "platform/bh.h"
#include "platform/log.h"
#include "platform/nth_failure.hpp"
#include "platform/skbuff_model.hpp"

// Hands out memory under named handles and records the size of each block, so that leaks and
// mismatched releases show up. osl_malloc enters a block in its handle's map, osl_mfree demands
// the same handle and size or panics, and osl_detach reports and frees what is left. Packet calls
// go on to the skb model and are counted here. Handles, counters and the armed failure are global
// until osl_model_reset clears them.
struct osl_info {
    std::string name;
    std::map<void *, unsigned int> blocks; // address -> size
    size_t bytes = 0;
};

namespace {

// The null handle stands for the kernel's own allocations.
osl_info kernel_handle{"kernel", {}, 0};
std::set<osl_info *> handles;

size_t alloc_calls = 0;
size_t alloc_calls_in_bh = 0;
size_t free_calls_in_bh = 0;
vok::NthFailure alloc_failure;
size_t frmnative_count = 0;
size_t pktfree_count = 0;

// The pointer is looked up in the set before anything is read through it, so a stale or foreign
// handle ends in a panic that names the caller.
osl_info *handle_of(osl_t *osh, const char *who)
{
    if (!osh)
        return &kernel_handle;
    if (!handles.count(osh))
        panic("%s: unknown handle %p", who, static_cast<void *>(osh));
    return osh;
}

const osl_info *handle_of(const osl_t *osh, const char *who)
{
    // The cast selects the non-const overload; without it this function would call itself.
    return handle_of(const_cast<osl_t *>(osh), who);
}

// The handle that holds addr, for the message of a release on the wrong one.
const osl_info *owner_of(const void *addr)
{
    if (kernel_handle.blocks.count(const_cast<void *>(addr)))
        return &kernel_handle;
    for (const osl_info *h : handles)
        if (h->blocks.count(const_cast<void *>(addr)))
            return h;
    return nullptr;
}

void release_all_blocks(osl_info *h)
{
    for (auto &[addr, size] : h->blocks)
        free(addr);
    h->blocks.clear();
    h->bytes = 0;
}

} // namespace

extern "C" osl_t *osl_attach(const char *name)
{
    auto *h = new osl_info;
    h->name = name ? name : "";
    handles.insert(h);
    return h;
}

extern "C" size_t osl_detach(osl_t *osh)
{
    osl_info *h = handle_of(osh, "osl_detach");
    // Taken before release_all_blocks empties the map.
    size_t leaked = h->blocks.size();
    for (auto &[addr, size] : h->blocks)
        printk("osl_detach: %s: leaked block of %u bytes\n", h->name.c_str(), size);
    release_all_blocks(h);
    // The kernel's handle is a static object: detaching null frees its blocks but keeps the handle
    // for further use.
    if (h != &kernel_handle) {
        handles.erase(h);
        delete h;
    }
    return leaked;
}

extern "C" void *osl_malloc(osl_t *osh, unsigned int size)
{
    osl_info *h = handle_of(osh, "osl_malloc");
    // Counted before the injected failure is decided, so calls that return null are included.
    alloc_calls++;
    if (bh_depth() > 0)
        alloc_calls_in_bh++;
    if (alloc_failure.strikes())
        return nullptr;
    // malloc(0) may return null, which would look like a failure. The block is still recorded with
    // size 0 and must be released with size 0.
    void *addr = malloc(size ? size : 1);
    if (!addr)
        return nullptr;
    // Like kmalloc, a block starts out with whatever was there before.
    memset(addr, 0xa5, size);
    h->blocks[addr] = size;
    h->bytes += size;
    return addr;
}

extern "C" void osl_mfree(osl_t *osh, void *addr, unsigned int size)
{
    osl_info *h = handle_of(osh, "osl_mfree");
    if (bh_depth() > 0)
        free_calls_in_bh++;
    // A null address is never in the map, so releasing null panics too.
    auto it = h->blocks.find(addr);
    if (it == h->blocks.end()) {
        if (const osl_info *owner = owner_of(addr))
            panic("osl_mfree: %s: block %p belongs to handle %s", h->name.c_str(), addr,
                  owner->name.c_str());
        panic("osl_mfree: %s: %p is not an allocated block", h->name.c_str(), addr);
    }
    if (it->second != size)
        panic("osl_mfree: %s: block %p of %u bytes released with size %u", h->name.c_str(), addr,
              it->second, size);
    h->bytes -= size;
    h->blocks.erase(it);
    free(addr);
}

extern "C" void *osl_pkt_frmnative(osl_t *osh, struct sk_buff *skb)
{
    // Called only for its check of the handle; the packet is not recorded under it.
    handle_of(osh, "osl_pkt_frmnative");
    if (!skb)
        return nullptr;
    vok::model::skb_mark_native(skb, "osl_pkt_frmnative");
    frmnative_count++;
    return skb;
}

extern "C" void osl_pktfree(osl_t *osh, void *pkt, int)
{
    handle_of(osh, "osl_pktfree");
    if (!pkt)
        return;
    auto *skb = static_cast<sk_buff *>(pkt);
    vok::model::skb_release(skb, vok::model::SkbReleaser::osl_pktfree);
    // Null packets have returned by now and are not counted.
    pktfree_count++;
}

extern "C" size_t osl_malloced(const osl_t *osh) { return handle_of(osh, "osl_malloced")->bytes; }

extern "C" size_t osl_blocks(const osl_t *osh)
{
    return handle_of(osh, "osl_blocks")->blocks.size();
}

extern "C" size_t osl_total_blocks(void)
{
    size_t n = kernel_handle.blocks.size();
    for (const osl_info *h : handles)
        n += h->blocks.size();
    return n;
}

extern "C" size_t osl_pktfree_count(void) { return pktfree_count; }

extern "C" size_t osl_frmnative_count(void) { return frmnative_count; }

// Counted from this call on: with n = 2 the next osl_malloc succeeds, the one after returns null,
// and later ones succeed again.
extern "C" void osl_fail_nth_alloc(unsigned n) { alloc_failure.arm(n); }

extern "C" size_t osl_alloc_calls(void) { return alloc_calls; }

extern "C" size_t osl_alloc_calls_in_bh(void) { return alloc_calls_in_bh; }

extern "C" size_t osl_free_calls_in_bh(void) { return free_calls_in_bh; }

extern "C" void osl_model_reset(void)
{
    // Emptied but not deleted, unlike the attached handles, whose osl_t pointers are invalid after
    // the reset.
    release_all_blocks(&kernel_handle);
    for (osl_info *h : handles) {
        release_all_blocks(h);
        delete h;
    }
    handles.clear();
    alloc_calls = 0;
    alloc_calls_in_bh = 0;
    free_calls_in_bh = 0;
    alloc_failure.disarm();
    frmnative_count = 0;
    pktfree_count = 0;
}
