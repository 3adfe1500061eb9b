// Connection cache: addition, removal and lookup by five-tuple, and the
// count kept in the home's instance.
#include "tables/conn_cache.hpp"

#include <cstring>

#include "platform/bh_guard.hpp"
#include "platform/section.hpp"
#include "tables/table_home.hpp"
#include "tables/table_memory.hpp"

namespace vok {

namespace {

// Whether e holds this tuple.  The stored network-order values are
// compared as they are.  The source port comes first: it is what most
// often tells apart the entries of one chain (the connections of one host
// to one server differ in nothing else).
VOK_FASTPATH inline bool ipc_matches(const vok_ipc_t *e, const vok_conn_tuple_t &key)
{
    return e->sp == key.sp && e->dip == key.dip && e->sip == key.sip && e->dp == key.dp &&
           e->proto == key.proto;
}

VOK_FASTPATH inline vok_ipc_t **ipc_chain_head(vok_ipc_t **tbl, const vok_conn_tuple_t &key)
{
    return &tbl[ipc_bucket(key.sip, key.dip, key.proto, key.sp, key.dp)];
}

// The link (bucket head or a `next` field) that holds the entry with this
// tuple, or null.  The caller holds bottom halves disabled.
inline vok_ipc_t **ipc_link_find(vok_ipc_t **tbl, const vok_conn_tuple_t &key)
{
    for (vok_ipc_t **link = ipc_chain_head(tbl, key); *link; link = &(*link)->next)
        if (ipc_matches(*link, key))
            return link;
    return nullptr;
}

vok_conn_tuple_t ipc_key_of(const vok_ipc_t *e) { return {e->sip, e->dip, e->sp, e->dp, e->proto}; }

// The table whose brcp fields may name bridge entries of this instance.
vok_ipc_t **brcp_table(const vok_t *vi)
{
    vok_ipc_t **tbl = table_home.ipc_tbl;
    return tbl ? tbl : vi->ipc_tbl;
}

VOK_FASTPATH inline vok_ipc_t *ipc_chain_find(vok_ipc_t **tbl, const vok_conn_tuple_t &key)
{
    vok_ipc_t *e = *ipc_chain_head(tbl, key);
    while (e && !ipc_matches(e, key))
        e = e->next;
    return e;
}

// The tuple with which a tunnelled packet of the entry's connection
// travels: see ipc_lkup_tunnelled.
VOK_FASTPATH inline bool ipc_carries_tunnelled(const vok_ipc_t &e, const vok_conn_tuple_t &t)
{
    uint32_t sip = e.sip;
    uint16_t sp = e.sp;
    if (e.action & VOK_ACT_SNAT) {
        if (e.nat_ip)
            sip = e.nat_ip;
        if (e.nat_port)
            sp = e.nat_port;
    }
    return e.proto == t.proto && e.dp == t.dp && e.dip == t.dip && sip == t.sip && sp == t.sp;
}

bool chain_holds(const vok_brc_t *chain, const vok_brc_t *b)
{
    for (; chain; chain = chain->next)
        if (chain == b)
            return true;
    return false;
}

template <class Forget> void ipc_forget_brc_if(vok_t *vi, Forget forget)
{
    if (!vi)
        return;
    vok_ipc_t **tbl = brcp_table(vi);
    if (!tbl)
        return;
    BhGuard bh;
    ipc_for_each(tbl, [&](vok_ipc_t &e) {
        if (e.brcp && forget(e.brcp))
            e.brcp = nullptr;
        return true;
    });
}

} // namespace

int ipc_add(vok_t *vi, const vok_ipc_t *rec)
{
    if (!vi || !rec || !vi->ipc_tbl)
        return ZUTE_ERROR;
    auto *e = entry_obtain<vok_ipc_t>();
    if (!e)
        return ZUTE_ERROR;
    std::memcpy(e, rec, sizeof *e);
    {
        BhGuard bh;
        vok_ipc_t **tbl = vi->ipc_tbl;
        const vok_conn_tuple_t key = ipc_key_of(e);
        if (!ipc_link_find(tbl, key)) {
            vok_ipc_t **head = ipc_chain_head(tbl, key);
            e->next = *head;
            *head = e;
            ++*table_home.ipc_entries;
            return 0;
        }
    }
    entry_release(e);
    return ZUTE_ERROR;
}

int ipc_delete(vok_t *vi, uint32_t sip, uint32_t dip, uint8_t proto, uint16_t sp, uint16_t dp)
{
    if (!vi || !vi->ipc_tbl)
        return ZUTE_ERROR;
    vok_ipc_t *e;
    {
        BhGuard bh;
        vok_ipc_t **link = ipc_link_find(vi->ipc_tbl, {sip, dip, sp, dp, proto});
        if (!link)
            return ZUTE_ERROR;
        e = *link;
        *link = e->next;
        --*table_home.ipc_entries;
    }
    entry_release(e);
    return 0;
}

int ipc_count(vok_t *vi)
{
    if (!vi || !vi->ipc_tbl)
        return ZUTE_BADARG;
    return *table_home.ipc_entries;
}

VOK_FASTPATH vok_ipc_t *ipc_lkup(vok_t *vi, uint32_t sip, uint32_t dip, uint8_t proto,
                                 uint16_t sp, uint16_t dp)
{
    if (!vi || !vi->ipc_tbl)
        return nullptr;
    const vok_conn_tuple_t key{sip, dip, sp, dp, proto};
    BhGuard bh;
    return ipc_chain_find(vi->ipc_tbl, key);
}

VOK_FASTPATH vok_ipc_t *ipc_home_lkup(const vok_conn_tuple_t &key)
{
    BhGuard bh;
    vok_ipc_t **tbl = table_home.ipc_tbl;
    return tbl ? ipc_chain_find(tbl, key) : nullptr;
}

VOK_FASTPATH vok_ipc_t *ipc_lkup_tunnelled(vok_t *vi, const vok_conn_tuple_t &tuple)
{
    if (!vi)
        return nullptr;
    return ipc_find_if(vi->ipc_tbl,
                       [&](const vok_ipc_t &e) { return ipc_carries_tunnelled(e, tuple); });
}

void ipc_forget_brc(vok_t *vi, const vok_brc_t *gone)
{
    ipc_forget_brc_if(vi, [gone](const vok_brc_t *b) { return chain_holds(gone, b); });
}

void ipc_forget_all_brc(vok_t *vi)
{
    ipc_forget_brc_if(vi, [](const vok_brc_t *) { return true; });
}

void ipc_release_all(vok_ipc_t **tbl, osl_t *osh)
{
    BhGuard bh;
    for (unsigned b = 0; b < VOK_IPC_BUCKETS; b++) {
        while (vok_ipc_t *e = tbl[b]) {
            tbl[b] = e->next;
            osl_mfree(osh, e, sizeof *e);
        }
    }
}

} // namespace vok
