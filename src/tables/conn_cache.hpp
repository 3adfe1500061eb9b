// Connection cache: 128 chains of vok_ipc_t keyed by the five-tuple as it
// stands in the headers.  One cache, shared by every instance; its count is
// kept in the kernel instance.  Every walk and change runs with bottom
// halves disabled.
#pragma once

#include "vok/vok.h"

namespace vok {

// Bucket of a tuple: additive over the stored (network-order) values.
constexpr unsigned ipc_bucket(uint32_t sip, uint32_t dip, uint8_t proto, uint16_t sp,
                              uint16_t dp)
{
    return (sip + dip + proto + sp + dp) % VOK_IPC_BUCKETS;
}

// Operation table members.
int ipc_add(vok_t *vi, const vok_ipc_t *rec);
int ipc_delete(vok_t *vi, uint32_t sip, uint32_t dip, uint8_t proto, uint16_t sp, uint16_t dp);
int ipc_count(vok_t *vi);
// The lookup behind the member ipc_lkup; the fast path calls it directly.
// The entry stays valid until it is removed.
vok_ipc_t *ipc_lkup(vok_t *vi, uint32_t sip, uint32_t dip, uint8_t proto, uint16_t sp,
                    uint16_t dp);

// Bulk removals.  The two members return ZUTE_BADARG for a missing
// instance, table or record, otherwise ZUTE_ERROR after the walk.
int ipc_delete_multi(vok_t *vi, const vok_ipc_t *key, const vok_ipc_t *mask);
int ipc_delete_range(vok_t *vi, const vok_ipc_t *lower, const vok_ipc_t *upper);
void ipc_delete_dev(vok_t *vi, struct net_device *dev);
void ipc_flush(vok_t *vi);

// Clears every connection entry's brcp that names an entry of the chain
// `gone` (linked through next), or, for ipc_forget_all_brc, every brcp.  A
// bridge removal calls one of them inside its own section, before it
// releases the entries, so that no connection keeps a pointer to a released
// bridge entry.  brcp values are compared, never followed.
void ipc_forget_brc(vok_t *vi, const vok_brc_t *gone);
void ipc_forget_all_brc(vok_t *vi);

// Releases every entry of a bucket array that is no longer published (the
// teardown's last step) and empties its heads; counts nothing.
void ipc_release_all(vok_ipc_t **tbl, osl_t *osh);

// The kernel instance, whose ipc_entries every instance's changes update.
vok_t *kernel_instance();

} // namespace vok
