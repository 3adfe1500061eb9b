// Creation of instances: the kernel instance, made once per load, and the
// per-client instances, which also bring the shared tables into existence.
#include "engine/instance.hpp"

#include <cstring>

#include "engine/state.hpp"
#include "fastpath/forward.hpp"
#include "platform/bh_guard.hpp"
#include "platform/module.h"
#include "platform/osl.h"
#include "platform/settings.h"
#include "pppox/tunnel_ops.hpp"
#include "status/counters.hpp"
#include "status/status_files.hpp"
#include "tables/bridge_cache.hpp"
#include "tables/conn_cache.hpp"
#include "tables/device_table.hpp"
#include "tables/table_home.hpp"
#include "tables/table_memory.hpp"

namespace vok {

namespace {

// Copies at most 8 bytes up to and including the NUL, then terminates at
// the 8th character, so that the name keeps its first 7 characters.
void copy_name(char (&dst)[VOK_NAME_LEN], const char *src)
{
    if (src) {
        for (unsigned i = 0; i < VOK_NAME_LEN; i++) {
            dst[i] = src[i];
            if (src[i] == '\0')
                break;
        }
    }
    dst[VOK_NAME_LEN - 1] = '\0';
}

uint8_t enabled_from_settings() { return getintvar(nullptr, "vok_disable") == 0 ? 1 : 0; }

void *zalloc(osl_t *osh, unsigned size)
{
    void *p = osl_malloc(osh, size);
    if (p)
        std::memset(p, 0, size);
    return p;
}

// Obtains the four tables aside, in the order bridge cache, connection
// cache, device-list cell, VLAN map; on a failure releases what it has
// obtained and answers false.
bool create_tables(osl_t *osh, TableSet &t)
{
    t.brc = static_cast<vok_brc_t **>(zalloc(osh, brc_tbl_size));
    if (!t.brc)
        return false;
    t.ipc = static_cast<vok_ipc_t **>(zalloc(osh, ipc_tbl_size));
    if (!t.ipc) {
        osl_mfree(osh, t.brc, brc_tbl_size);
        return false;
    }
    t.dev = static_cast<vok_dev_t **>(zalloc(osh, dev_list_size));
    if (!t.dev) {
        osl_mfree(osh, t.brc, brc_tbl_size);
        osl_mfree(osh, t.ipc, ipc_tbl_size);
        return false;
    }
    t.vlan = static_cast<struct net_device *(*)[VOK_VLAN_MAP_DIM]>(zalloc(osh, vlan_map_size));
    if (!t.vlan) {
        osl_mfree(osh, t.dev, dev_list_size);
        osl_mfree(osh, t.brc, brc_tbl_size);
        osl_mfree(osh, t.ipc, ipc_tbl_size);
        return false;
    }
    return true;
}

bool has_tables(const vok_t &k) { return k.brc_tbl || k.ipc_tbl || k.dev_list || k.vlan_map; }

} // namespace

void fill_operations(vok_fn_t *fn)
{
    fn->detach = detach;
    fn->forward = forward;
    fn->isenabled = isenabled;
    fn->isbridge = isbridge;
    fn->brc_add = brc_add;
    fn->brc_delete = brc_delete;
    fn->brc_update = brc_update;
    fn->brc_lkup = brc_lkup;
    fn->ipc_add = ipc_add;
    fn->ipc_delete = ipc_delete;
    fn->ipc_count = ipc_count;
    fn->ipc_delete_multi = ipc_delete_multi;
    fn->ipc_delete_range = ipc_delete_range;
    fn->ipc_lkup = ipc_lkup;
    fn->enable = enable;
    fn->dev_register = dev_register;
    fn->dev_unregister = dev_unregister;
    fn->dev_vlan_add = dev_vlan_add;
    fn->dev_vlan_delete = dev_vlan_delete;
    fn->pppox_ops_register = pppox_ops_register;
    fn->pppox_ops_unregister = pppox_ops_unregister;
    fn->pppox_ops_registered = pppox_ops_registered;
    fn->pppox_assoc = pppox_assoc;
    fn->_vok_pppox_disassoc_tunnel = vok_pppox_disassoc_tunnel;
    fn->l2tp_assoc_tunnel = l2tp_assoc_tunnel;
}

void detach(vok_t *vi)
{
    if (!vi)
        return;
    vok_t **link = &state.vok_list;
    while (*link && *link != vi)
        link = &(*link)->next;
    if (!*link)
        return;
    *link = vi->next;
    // Records registered through this instance stay; they must not keep a
    // pointer to a block that is about to be released.
    dev_reown(&state.kernel, vi, &state.kernel);
    if (vi->fn.detach_cb)
        vi->fn.detach_cb(vi, vi->fn.detach_cb_arg);
    osl_mfree(vi->osh, vi, sizeof *vi);
}

} // namespace vok

using namespace vok;

extern "C" vok_t *vok_kattach(osl_t *osh, const char *name)
{
    vok_t &k = state.kernel;
    if (state.attach_done)
        return &k;
    std::memset(&k, 0, sizeof k);
    k.client_word = &state.module_word;
    k.osh = osh;
    copy_name(k.name, name);
    k.enabled = enabled_from_settings();
    fill_operations(&k.fn);
    table_home = {nullptr, &k.ipc_entries, k.osh};
    vok_proc_create_files();
    state.attach_done = 1;
    return &k;
}

extern "C" vok_t *_vok_attach(osl_t *osh, const char *name, uint32_t *client_word,
                              vok_detach_cb_t cb, void *cb_arg)
{
    vok_t &k = state.kernel;
    hit_reset_all();
    if (!has_tables(k)) {
        TableSet t;
        if (!create_tables(k.osh, t))
            return nullptr;
        // The kernel hooks may call through kvih from softirq context: the
        // tables appear all together or not at all.
        BhGuard bh;
        k.brc_tbl = t.brc;
        k.ipc_tbl = t.ipc;
        k.dev_list = t.dev;
        k.vlan_map = t.vlan;
        table_home = {t.ipc, &k.ipc_entries, k.osh};
    }
    if (!k.px_ops_holder)
        k.px_ops_holder = &px_ops;

    auto *vi = static_cast<vok_t *>(zalloc(osh, sizeof(vok_t)));
    if (!vi)
        return nullptr;
    vi->client_word = client_word ? client_word : &state.module_word;
    vi->osh = osh;
    copy_name(vi->name, name);
    vi->brc_tbl = k.brc_tbl;
    vi->ipc_tbl = k.ipc_tbl;
    vi->vlan_map = k.vlan_map;
    vi->dev_list = k.dev_list;
    vi->px_ops_holder = k.px_ops_holder;
    vi->enabled = enabled_from_settings();
    fill_operations(&vi->fn);
    vi->fn.detach_cb = cb;
    vi->fn.detach_cb_arg = cb_arg;
    vi->next = state.vok_list;
    state.vok_list = vi;
    return vi;
}
