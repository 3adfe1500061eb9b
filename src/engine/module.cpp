// Module load, teardown and unload.
#include "engine/module.h"

#include "engine/instance.hpp"
#include "engine/state.hpp"
#include "platform/bh_guard.hpp"
#include "platform/hooks.h"
#include "platform/log.h"
#include "platform/osl.h"
#include "platform/proc.h"
#include "pppox/l2tp_peers.hpp"
#include "status/status_files.hpp"
#include "tables/bridge_cache.hpp"
#include "tables/chained_index.hpp"
#include "tables/conn_cache.hpp"
#include "tables/device_table.hpp"
#include "tables/table_home.hpp"
#include "tables/table_memory.hpp"

namespace vok {

MODULE_STATE ModuleState state;

namespace {

// Takes the tables out of the kernel instance in one section, so that a
// softirq calling through kvih sees either all of them or none.
TableSet unpublish_tables(vok_t &k)
{
    BhGuard bh;
    TableSet t{k.brc_tbl, k.ipc_tbl, k.dev_list, k.vlan_map};
    k.brc_tbl = nullptr;
    k.ipc_tbl = nullptr;
    k.dev_list = nullptr;
    k.vlan_map = nullptr;
    k.ipc_entries = 0;
    table_home.ipc_tbl = nullptr;
    return t;
}

// The device records were flushed before the clients went; a record that
// a detach callback or softirq work registered since is released with the
// cell, not left behind.
void release_tables(const TableSet &t, osl_t *osh)
{
    if (t.brc)
        brc_release_all(t.brc, osh);
    if (t.ipc)
        ipc_release_all(t.ipc, osh);
    if (t.dev)
        dev_release_all(t.dev);
    if (t.brc)
        osl_mfree(osh, t.brc, brc_tbl_size);
    if (t.ipc)
        osl_mfree(osh, t.ipc, ipc_tbl_size);
    if (t.dev)
        osl_mfree(osh, t.dev, dev_list_size);
    if (t.vlan)
        osl_mfree(osh, t.vlan, vlan_map_size);
}

// Each client leaves the list before its callback runs: a callback that
// detaches its own (or another) instance then finds nothing to release twice.
void release_clients()
{
    while (vok_t *vi = state.vok_list) {
        state.vok_list = vi->next;
        if (vi->fn.detach_cb)
            vi->fn.detach_cb(vi, vi->fn.detach_cb_arg);
        osl_mfree(vi->osh, vi, sizeof *vi);
    }
}

} // namespace

} // namespace vok

using namespace vok;

// Tears down what the kernel instance holds.  Any other instance is
// refused with ZUTE_BADARG and nothing changes: the tables it points at
// belong to the kernel instance.
extern "C" int vok_kdetach(vok_t *vi)
{
    if (vi != &state.kernel)
        return ZUTE_BADARG;
    dev_flush(vi);
    release_clients();
    release_tables(unpublish_tables(*vi), vi->osh);
    l2tp_peers_clear(vi->osh);
    vok_proc_remove_files();
    return 0;
}

extern "C" int vok_init(void)
{
    index_seeds_choose();
    proc_net_vok = proc_mkdir("vok", proc_net);
    if (!proc_net_vok)
        panic("cannot create vok proc entry");
    kvih = vok_kattach(nullptr, "lx26");
    if (!kvih) {
        printk("%s: vok_kattach failed\n", "vok_init");
        return -1;
    }
    vok_attach_fn = _vok_attach;
    return 0;
}

extern "C" void vok_exit(void)
{
    vok_kdetach(kvih);
    // The directory goes with the module, so that the next load can make it.
    remove_proc_entry("vok", proc_net);
    vok_attach_fn = nullptr;
    kvih = nullptr;
}

extern "C" char __start_vok_module_state[];
extern "C" char __stop_vok_module_state[];

extern "C" const struct kmodule vok_module = {
    "vok", vok_init, vok_exit, __start_vok_module_state, __stop_vok_module_state,
};
