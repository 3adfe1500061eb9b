// The writer's user address space and the page allocator of the model.
#include "platform/uaccess.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "platform/log.h"
#include "platform/nth_failure.hpp"

namespace {

// One user range: base is the heap block that the map's destructor or uspace_model_reset frees,
// and len is the length asked for, so it stays 0 for an empty mapping although its block has one
// byte.
struct Mapping {
    char *base;
    size_t len;
    std::vector<bool> unreadable;
};

// Keyed by start address, so the mapping holding an address is found by
// looking at the one that starts at or below it.
// The blocks behind both are freed when the program ends, like the memory
// of a process that exits.
struct Mappings : std::map<uintptr_t, Mapping> {
    ~Mappings()
    {
        for (auto &[start, m] : *this)
            free(m.base);
    }
};
Mappings mappings;

struct Pages : std::map<unsigned long, unsigned int> { // address -> order
    ~Pages()
    {
        for (auto &[addr, order] : *this)
            free(reinterpret_cast<void *>(addr));
    }
};
Pages pages;
vok::NthFailure pages_failure;

const Mapping *mapping_of(const void *addr)
{
    auto a = reinterpret_cast<uintptr_t>(addr);
    // upper_bound finds the first start above a, so the entry before it is the only candidate.
    // With 16 bytes mapped at 0x1000, 0x100f is found and 0x1010 is not; an empty mapping holds no
    // address.
    auto it = mappings.upper_bound(a);
    if (it == mappings.begin())
        return nullptr;
    --it;
    const Mapping &m = it->second;
    return a < it->first + m.len ? &m : nullptr;
}

} // namespace

extern "C" char *uspace_map(const void *bytes, size_t len)
{
    // A mapping of zero bytes still gets an address of its own.
    auto *base = static_cast<char *>(calloc(len ? len : 1, 1));
    if (!base)
        return nullptr;
    if (bytes && len)
        memcpy(base, bytes, len);
    mappings[reinterpret_cast<uintptr_t>(base)] = Mapping{base, len, std::vector<bool>(len, false)};
    return base;
}

extern "C" void uspace_poison(const char *addr, size_t len)
{
    auto a = reinterpret_cast<uintptr_t>(addr);
    for (auto &[start, m] : mappings) {
        if (a + len <= start || a >= start + m.len)
            continue;
        // Clips the range to this mapping, since it may begin before it or run past its end. For
        // 16 bytes at 0x1000, poisoning 8 bytes from 0x100c marks indices 12 to 15.
        size_t from = a > start ? a - start : 0;
        size_t to = a + len < start + m.len ? a + len - start : m.len;
        for (size_t i = from; i < to; i++)
            m.unreadable[i] = true;
    }
}

extern "C" void uspace_model_reset(void)
{
    for (auto &[start, m] : mappings)
        free(m.base);
    // Dropping the entries keeps the destructor from freeing the same blocks again.
    mappings.clear();
}

extern "C" int access_ok(const void *addr, unsigned long len)
{
    // Tested before the lookup, so that an empty range passes even at an unmapped address.
    if (len == 0)
        return 1;
    const Mapping *m = mapping_of(addr);
    if (!m)
        return 0;
    size_t offset = static_cast<size_t>(static_cast<const char *>(addr) - m->base);
    // mapping_of guarantees offset < m->len, so the subtraction cannot wrap, whereas offset + len
    // could. Poisoned bytes are not considered here: __copy_user may still stop short in an
    // accepted range.
    return len <= m->len - offset;
}

extern "C" unsigned long __copy_user(void *to, const void *from, unsigned long n)
{
    const Mapping *m = mapping_of(from);
    if (!m)
        return n;
    size_t offset = static_cast<size_t>(static_cast<const char *>(from) - m->base);
    size_t copied = 0;
    // Counts the readable prefix first, then copies it at once. With n = 8 from offset 2 and byte
    // 5 poisoned, 3 bytes are copied and 5 is returned.
    while (copied < n && offset + copied < m->len && !m->unreadable[offset + copied])
        copied++;
    if (copied)
        memcpy(to, from, copied);
    return n - copied;
}

extern "C" unsigned long __get_free_pages(unsigned int, unsigned int order)
{
    // A refused order short-circuits the test, so it does not reach the failure counter.
    if (order != 0 || pages_failure.strikes())
        return 0;
    void *page = aligned_alloc(PAGE_SIZE, PAGE_SIZE);
    if (!page)
        return 0;
    memset(page, 0x6b, PAGE_SIZE); // old contents, not zeros
    auto addr = reinterpret_cast<unsigned long>(page);
    pages[addr] = order;
    return addr;
}

extern "C" void free_pages(unsigned long addr, unsigned int order)
{
    if (addr == 0)
        return;
    // Only a page's start address matches; an address inside a page is fatal too.
    auto it = pages.find(addr);
    if (it == pages.end())
        panic("free_pages: %#lx is not an allocated page", addr);
    if (it->second != order)
        panic("free_pages: %#lx of order %u freed with order %u", addr, it->second, order);
    pages.erase(it);
    free(reinterpret_cast<void *>(addr));
}

extern "C" size_t pages_outstanding(void) { return pages.size(); }

extern "C" void pages_fail_nth_alloc(unsigned n) { pages_failure.arm(n); }

extern "C" void pages_model_reset(void)
{
    for (auto &[addr, order] : pages)
        free(reinterpret_cast<void *>(addr));
    pages.clear();
    // A failure still armed must not carry over past the reset.
    pages_failure.disarm();
}
