// Connection cache bulk removal: by masked key, by ranges, by egress device
// and all at once.  Each walks every chain of the table in one section.
#include <cstring>

#include "platform/bh_guard.hpp"
#include "platform/byteorder.hpp"
#include "tables/conn_cache.hpp"
#include "tables/conn_index.hpp"
#include "tables/table_home.hpp"
#include "tables/table_memory.hpp"

namespace vok {

namespace {

// Unlinks and releases every entry that `matches`, keeping the home's
// count in step.  Releases happen inside the section, so that
// nothing can see a half-unlinked chain.
template <class Match> void ipc_remove_if(vok_t *vi, Match matches)
{
    BhGuard bh;
    for (unsigned b = 0; b < VOK_IPC_BUCKETS; b++) {
        vok_ipc_t *e = vi->ipc_tbl[b];
        while (e) {
            vok_ipc_t *next = e->next;
            if (matches(*e)) {
                ipc_unlink(e);
                --*table_home.ipc_entries;
                indexed_entry_release<IpcNode>(e);
            }
            e = next;
        }
    }
}

template <class T> bool masked_equal(T value, T key, T mask) { return ((value ^ key) & mask) == 0; }

bool masked_equal_bytes(const uint8_t *value, const uint8_t *key, const uint8_t *mask)
{
    for (unsigned i = 0; i < 6; i++)
        if (!masked_equal(value[i], key[i], mask[i]))
            return false;
    return true;
}

bool ipc_matches_mask(const vok_ipc_t &e, const vok_ipc_t &key, const vok_ipc_t &mask)
{
    return masked_equal_bytes(e.sa, key.sa, mask.sa) &&
           masked_equal_bytes(e.dhost, key.dhost, mask.dhost) &&
           masked_equal(e.sip, key.sip, mask.sip) && masked_equal(e.dip, key.dip, mask.dip) &&
           masked_equal(e.sp, key.sp, mask.sp) && masked_equal(e.dp, key.dp, mask.dp) &&
           masked_equal(e.proto, key.proto, mask.proto) &&
           masked_equal(e.nat_ip, key.nat_ip, mask.nat_ip) &&
           masked_equal(e.nat_port, key.nat_port, mask.nat_port);
}

bool is_zero_address(const uint8_t *a)
{
    static constexpr uint8_t zero[6] = {};
    return std::memcmp(a, zero, sizeof zero) == 0;
}

// An all-zero lower address does not filter; any other must equal the
// entry's address.
bool address_admits(const uint8_t *lower, const uint8_t *value)
{
    return is_zero_address(lower) || std::memcmp(lower, value, 6) == 0;
}

// Bounds of 0 and 0 leave a field free.  Otherwise the value must lie in
// [lower, upper] as numbers, so the stored network-order fields are brought
// to host order first; a non-zero lower bound with an upper bound of 0 thus
// admits nothing.
template <class T> bool range_admits(T lower, T upper, T value)
{
    return (lower == 0 && upper == 0) || (lower <= value && value <= upper);
}

bool range_admits_be32(uint32_t lower, uint32_t upper, uint32_t value)
{
    return range_admits(ntoh32(lower), ntoh32(upper), ntoh32(value));
}

bool range_admits_be16(uint16_t lower, uint16_t upper, uint16_t value)
{
    return range_admits(ntoh16(lower), ntoh16(upper), ntoh16(value));
}

bool ipc_matches_range(const vok_ipc_t &e, const vok_ipc_t &lo, const vok_ipc_t &hi)
{
    return (!lo.txif || lo.txif == e.txif) && address_admits(lo.sa, e.sa) &&
           address_admits(lo.dhost, e.dhost) && range_admits_be32(lo.sip, hi.sip, e.sip) &&
           range_admits_be32(lo.dip, hi.dip, e.dip) && range_admits_be16(lo.sp, hi.sp, e.sp) &&
           range_admits_be16(lo.dp, hi.dp, e.dp) && range_admits(lo.proto, hi.proto, e.proto) &&
           range_admits_be32(lo.nat_ip, hi.nat_ip, e.nat_ip) &&
           range_admits_be16(lo.nat_port, hi.nat_port, e.nat_port);
}

} // namespace

int ipc_delete_multi(vok_t *vi, const vok_ipc_t *key, const vok_ipc_t *mask)
{
    if (!vi || !vi->ipc_tbl || !key || !mask)
        return ZUTE_BADARG;
    ipc_remove_if(vi, [&](const vok_ipc_t &e) { return ipc_matches_mask(e, *key, *mask); });
    return ZUTE_ERROR;
}

int ipc_delete_range(vok_t *vi, const vok_ipc_t *lower, const vok_ipc_t *upper)
{
    if (!vi || !vi->ipc_tbl || !lower || !upper)
        return ZUTE_BADARG;
    ipc_remove_if(vi, [&](const vok_ipc_t &e) { return ipc_matches_range(e, *lower, *upper); });
    return ZUTE_ERROR;
}

void ipc_delete_dev(vok_t *vi, struct net_device *dev)
{
    if (!vi || !vi->ipc_tbl)
        return;
    ipc_remove_if(vi, [dev](const vok_ipc_t &e) { return e.txif == dev; });
}

void ipc_flush(vok_t *vi)
{
    if (!vi || !vi->ipc_tbl)
        return;
    ipc_remove_if(vi, [](const vok_ipc_t &) { return true; });
}

} // namespace vok
