// Bridge cache: MAC address to egress device and VLAN treatment.
#include "tables/bridge_cache.hpp"

#include <cstring>

#include "platform/bh_guard.hpp"
#include "platform/byteorder.hpp"
#include "platform/section.hpp"
#include "tables/conn_cache.hpp"
#include "tables/table_memory.hpp"

namespace vok {

namespace {

// Six bytes compared as one 16-bit and one 32-bit load, at any alignment.
// The last two bytes come first: addresses of one vendor share the leading
// ones.
VOK_FASTPATH inline bool ea_equal(const uint8_t *a, const uint8_t *b)
{
    return load_raw16(a + 4) == load_raw16(b + 4) && load_raw32(a) == load_raw32(b);
}

// The link that holds the entry with this address, or null.  The caller
// holds bottom halves disabled.
inline vok_brc_t **brc_link_find(vok_brc_t **tbl, const uint8_t *ea)
{
    for (vok_brc_t **link = &tbl[brc_bucket(ea)]; *link; link = &(*link)->next)
        if (ea_equal((*link)->ea, ea))
            return link;
    return nullptr;
}

} // namespace

int brc_add(vok_t *vi, const vok_brc_t *rec)
{
    if (!vi || !rec || !vi->brc_tbl)
        return ZUTE_ERROR;
    auto *e = entry_obtain<vok_brc_t>();
    if (!e)
        return ZUTE_ERROR;
    std::memcpy(e, rec, sizeof *e);
    {
        BhGuard bh;
        if (!brc_link_find(vi->brc_tbl, e->ea)) {
            vok_brc_t **head = &vi->brc_tbl[brc_bucket(e->ea)];
            e->next = *head;
            *head = e;
            return 0;
        }
    }
    entry_release(e);
    return ZUTE_ERROR;
}

int brc_delete(vok_t *vi, const uint8_t *ea)
{
    if (!vi || !ea || !vi->brc_tbl)
        return ZUTE_ERROR;
    vok_brc_t *e;
    {
        BhGuard bh;
        vok_brc_t **link = brc_link_find(vi->brc_tbl, ea);
        if (!link)
            return ZUTE_ERROR;
        e = *link;
        *link = e->next;
        e->next = nullptr;
        ipc_forget_brc(vi, e);
    }
    entry_release(e);
    return 0;
}

int brc_update(vok_t *vi, const vok_brc_t *rec)
{
    if (!vi || !rec || !vi->brc_tbl)
        return ZUTE_ERROR;
    BhGuard bh;
    vok_brc_t **link = brc_link_find(vi->brc_tbl, rec->ea);
    if (!link)
        return ZUTE_ERROR;
    vok_brc_t *e = *link;
    e->vid = rec->vid;
    e->txifp = rec->txifp;
    e->action = rec->action;
    e->live = 0;
    return 0;
}

VOK_FASTPATH vok_brc_t *brc_lkup(vok_t *vi, const uint8_t *ea)
{
    if (!vi || !ea || !vi->brc_tbl)
        return nullptr;
    BhGuard bh;
    vok_brc_t *e = vi->brc_tbl[brc_bucket(ea)];
    while (e && !ea_equal(e->ea, ea))
        e = e->next;
    return e;
}

void brc_delete_dev(vok_t *vi, struct net_device *dev)
{
    if (!vi || !vi->brc_tbl)
        return;
    BhGuard bh;
    vok_brc_t *gone = nullptr;
    for (unsigned b = 0; b < VOK_BRC_BUCKETS; b++) {
        vok_brc_t **link = &vi->brc_tbl[b];
        while (vok_brc_t *e = *link) {
            if (e->txifp != dev) {
                link = &e->next;
                continue;
            }
            *link = e->next;
            e->next = gone;
            gone = e;
        }
    }
    ipc_forget_brc(vi, gone);
    while (vok_brc_t *e = gone) {
        gone = e->next;
        entry_release(e);
    }
}

void brc_flush(vok_t *vi)
{
    if (!vi || !vi->brc_tbl)
        return;
    BhGuard bh;
    ipc_forget_all_brc(vi);
    brc_release_all(vi->brc_tbl, entry_osh());
}

void brc_release_all(vok_brc_t **tbl, osl_t *osh)
{
    BhGuard bh;
    for (unsigned b = 0; b < VOK_BRC_BUCKETS; b++) {
        while (vok_brc_t *e = tbl[b]) {
            tbl[b] = e->next;
            osl_mfree(osh, e, sizeof *e);
        }
    }
}

} // namespace vok
