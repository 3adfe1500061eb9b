// Module load, attach, detach, teardown and unload.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/bh.h"
#include "platform/hooks.h"
#include "platform/netdevice.h"
#include "platform/osl.h"
#include "platform/proc.h"
#include "platform/settings.h"
#include "status/counters.hpp"
#include "support/module_fixture.hpp"

namespace vok::test {
namespace {

// No device is set, so txif stays null. The tests vary source address and port to get distinct
// keys; destination port 0x5000 is port 80 in network byte order.
vok_ipc_t tcp_entry(uint32_t sip, uint16_t sp)
{
    vok_ipc_t e{};
    e.sip = sip;
    e.dip = 0x0100000a; // 10.0.0.1 as stored on a little-endian host
    e.sp = sp;
    e.dp = 0x5000;
    e.proto = 6;
    return e;
}

// Only the last address byte varies, which is enough to make entries distinct; the egress device
// stays null.
vok_brc_t bridge_entry(uint8_t last)
{
    vok_brc_t b{};
    const uint8_t ea[6] = {0x00, 0x11, 0x22, 0x33, 0x44, last};
    std::memcpy(b.ea, ea, sizeof ea);
    return b;
}

using ModuleLoad = LoadedModule;

// Loading makes the kernel instance and the status files, but no tables and no ops holder: those
// wait for the first client.
TEST_F(ModuleLoad, publishes_kernel_instance_attach_function_and_status_files)
{
    EXPECT_STREQ(kvih->name, "lx26");
    EXPECT_EQ(vok_attach_fn, &_vok_attach);
    EXPECT_NE(proc_lookup("net/vok/ipc"), nullptr);
    EXPECT_NE(proc_lookup("net/vok/pppox_stat"), nullptr);
    EXPECT_EQ(kvih->brc_tbl, nullptr);
    EXPECT_EQ(kvih->px_ops_holder, nullptr);
}

// The byte copy catches a change to any field, including the name and handle, which a second call
// with other arguments could otherwise overwrite.
TEST_F(ModuleLoad, second_kattach_returns_same_instance_unchanged)
{
    vok_t before = *kvih;
    osl_t *osh = osl_attach("other");
    EXPECT_EQ(vok_kattach(osh, "other"), kvih);
    EXPECT_EQ(std::memcmp(&before, kvih, sizeof before), 0);
    osl_detach(osh);
}

// Before any client attaches, each call must cope with null table pointers. Adds and deletes
// report ZUTE_ERROR, lookups give null, and the count is ZUTE_BADARG rather than 0, so callers can
// tell "no table" from "empty table".
TEST_F(ModuleLoad, kernel_instance_without_tables_behaves_as_empty)
{
    vok_ipc_t e = tcp_entry(1, 2);
    vok_brc_t b = bridge_entry(1);
    vok_fn_t &fn = kvih->fn;
    EXPECT_EQ(fn.ipc_add(kvih, &e), ZUTE_ERROR);
    EXPECT_EQ(fn.ipc_delete(kvih, 1, e.dip, 6, 2, e.dp), ZUTE_ERROR);
    EXPECT_EQ(fn.ipc_lkup(kvih, 1, e.dip, 6, 2, e.dp), nullptr);
    EXPECT_EQ(fn.ipc_count(kvih), ZUTE_BADARG);
    EXPECT_EQ(fn.brc_add(kvih, &b), ZUTE_ERROR);
    EXPECT_EQ(fn.brc_lkup(kvih, b.ea), nullptr);
    vok_pppox_ops ops{};
    // Registering reports success but keeps nothing, as there is no holder yet: the next two
    // checks show that the current ops are null, not &ops.
    EXPECT_EQ(fn.pppox_ops_register(kvih, &ops), 0);
    EXPECT_EQ(fn.pppox_ops_registered(kvih, &ops), 0);
    EXPECT_EQ(fn.pppox_ops_registered(kvih, nullptr), 1);
    EXPECT_EQ(fn.pppox_ops_unregister(kvih), 0);
    const vok_conn_tuple_t tuple{e.sip, e.dip, e.sp, e.dp, 6};
    int info = 0;
    EXPECT_EQ(fn.pppox_assoc(kvih, VOK_PPPOX_PPPOE, &info, &tuple), ZUTE_ERROR);
    EXPECT_EQ(fn._vok_pppox_disassoc_tunnel(kvih, &info), ZUTE_ERROR);
    EXPECT_EQ(osl_total_blocks(), 0u);
    EXPECT_EQ(bh_depth(), 0);
}

TEST_F(ModuleLoad, unload_without_clients_releases_nothing_and_empties_globals)
{
    unload();
    EXPECT_EQ(kvih, nullptr);
    EXPECT_EQ(vok_attach_fn, nullptr);
    EXPECT_EQ(proc_lookup("net/vok/ipc"), nullptr);
    EXPECT_EQ(proc_lookup("net/vok/pppox_stat"), nullptr);
}

// Uses plain TEST because it loads the module twice itself. The client is left attached on
// purpose, so the first unload must release its instance before the handle is detached.
TEST(ModuleReload, statics_start_from_zero_on_every_load)
{
    kernel_model_reset();
    ASSERT_EQ(kmod_load(&vok_module), 0);
    osl_t *osh = osl_attach("drv");
    ASSERT_NE(vok_attach_fn(osh, "eth0", nullptr, nullptr, nullptr), nullptr);
    // Dirtied after the attach, since an attach clears these counters itself; the zero seen after
    // the second load can then only come from the load.
    vok_hit_cnt[0] = 7;
    kmod_unload(&vok_module);
    EXPECT_EQ(osl_detach(osh), 0u);

    ASSERT_EQ(kmod_load(&vok_module), 0);
    EXPECT_EQ(vok_hit_cnt[0], 0u);
    EXPECT_EQ(kvih->brc_tbl, nullptr);
    EXPECT_NE(proc_lookup("net/vok/ipc"), nullptr) << "a fresh load creates the files again";
    kmod_unload(&vok_module);
    EXPECT_EQ(osl_total_blocks(), 0u);
}

// The whole block runs in the child process of the death test, so neither the armed failure nor
// the half-loaded module reaches the tests that follow.
TEST(ModuleLoadDeath, missing_proc_directory_halts_the_system)
{
    EXPECT_DEATH(
        {
            kernel_model_reset();
            proc_fail_nth_create(1);
            kmod_load(&vok_module);
        },
        "cannot create vok proc entry");
}

// Adds one client handle to a loaded module. Instances attached through it need not be detached by
// the test: the teardown unloads the module first, which releases them, and then requires the
// handle to hold no block.
class Attach : public LoadedModule {
protected:
    void SetUp() override
    {
        LoadedModule::SetUp();
        osh = osl_attach("drv");
    }
    // The order matters: unloading frees the instances allocated on osh, so checking the handle
    // earlier would report them as leaks. Tests may already have called unload(), so a second call
    // has to be harmless.
    void TearDown() override
    {
        unload();
        EXPECT_EQ(osl_detach(osh), 0u);
        LoadedModule::TearDown();
    }
    // Goes through the published function pointer, as a driver would. That pointer is null once
    // the module is unloaded, so this may only be called before unload().
    vok_t *attach(const char *name = "eth0", uint32_t *word = nullptr, vok_detach_cb_t cb = nullptr,
                  void *arg = nullptr)
    {
        return vok_attach_fn(osh, name, word, cb, arg);
    }
    osl_t *osh = nullptr;
};

// A client owns no tables; it carries copies of the kernel instance's pointers. That is why the
// pointers are compared one by one and why the client handle ends up with a single block, the
// instance itself.
TEST_F(Attach, first_client_creates_shared_tables_and_ops_holder)
{
    vok_t *vi = attach();
    ASSERT_NE(vi, nullptr);
    EXPECT_NE(kvih->brc_tbl, nullptr);
    EXPECT_NE(kvih->ipc_tbl, nullptr);
    EXPECT_NE(kvih->dev_list, nullptr);
    EXPECT_NE(kvih->vlan_map, nullptr);
    EXPECT_NE(kvih->px_ops_holder, nullptr);
    EXPECT_EQ(vi->brc_tbl, kvih->brc_tbl);
    EXPECT_EQ(vi->ipc_tbl, kvih->ipc_tbl);
    EXPECT_EQ(vi->dev_list, kvih->dev_list);
    EXPECT_EQ(vi->vlan_map, kvih->vlan_map);
    EXPECT_EQ(vi->px_ops_holder, kvih->px_ops_holder);
    EXPECT_EQ(vi->osh, osh);
    EXPECT_EQ(vi->client_word, kvih->client_word) << "no word named: the module-wide word";
    EXPECT_EQ(*vi->client_word, 0u);
    // The tables belong to the kernel instance's handle.
    EXPECT_EQ(osl_blocks(osh), 1u);
}

// The name field holds seven characters and a terminator: "1234567" just fits, while "12345678"
// loses its last character. The instances pile up during the loop and are released by the
// fixture's unload.
TEST_F(Attach, name_keeps_its_first_seven_characters)
{
    struct Case {
        const char *given;
        const char *kept;
    } cases[] = {{"eth0", "eth0"},
                 {"1234567", "1234567"},
                 {"12345678", "1234567"},
                 {"a-very-long-name", "a-very-"},
                 {"", ""}};
    for (const Case &c : cases) {
        vok_t *vi = attach(c.given);
        ASSERT_NE(vi, nullptr);
        EXPECT_STREQ(vi->name, c.kept) << c.given;
    }
}

// The word is stored by address and keeps its value, so a client may hand in one that is already
// in use.
TEST_F(Attach, client_word_and_callback_are_stored)
{
    uint32_t word = 0xdeadbeef;
    int arg = 0;
    auto cb = +[](vok_t *, void *a) { ++*static_cast<int *>(a); };
    vok_t *vi = attach("wl0", &word, cb, &arg);
    ASSERT_NE(vi, nullptr);
    EXPECT_EQ(vi->client_word, &word);
    EXPECT_EQ(word, 0xdeadbeefu) << "the engine never touches the word";
    EXPECT_EQ(vi->fn.detach_cb, cb);
    EXPECT_EQ(vi->fn.detach_cb_arg, &arg);
    vi->fn.detach(vi); // before `arg` goes out of scope
    EXPECT_EQ(arg, 1);
}

TEST_F(Attach, every_attach_resets_the_forwarding_counters_even_when_it_fails)
{
    for (uint32_t &c : vok_hit_cnt)
        c = 3;
    // Fails the very first allocation of the attach, the first table. The counters must therefore
    // be cleared before anything is allocated, or they would keep the value 3.
    osl_fail_nth_alloc(1);
    EXPECT_EQ(attach(), nullptr);
    for (uint32_t c : vok_hit_cnt)
        EXPECT_EQ(c, 0u);
}

// Rounds 1 to 4 each fail one table and must undo the tables made before it, so the next round
// starts from none again. Round 5 gets all four tables and fails on the instance, and there the
// tables are kept.
TEST_F(Attach, each_allocation_failing_in_turn_leaves_nothing_behind)
{
    // Four tables, then the instance itself.
    for (unsigned n = 1; n <= 5; n++) {
        SCOPED_TRACE(n);
        // The null handle stands for the kernel instance's own allocations, which is where the
        // tables are charged; the client handle is counted apart.
        const size_t kernel_blocks = osl_blocks(nullptr);
        const size_t client_blocks = osl_blocks(osh);
        osl_fail_nth_alloc(n);
        EXPECT_EQ(attach(), nullptr);
        // Disarms the failure so that a count not used up cannot hit an allocation of a later
        // step.
        osl_fail_nth_alloc(0);
        EXPECT_EQ(bh_depth(), 0);
        if (n <= 4) {
            EXPECT_EQ(kvih->brc_tbl, nullptr);
            EXPECT_EQ(kvih->ipc_tbl, nullptr);
            EXPECT_EQ(kvih->dev_list, nullptr);
            EXPECT_EQ(kvih->vlan_map, nullptr);
            EXPECT_EQ(osl_blocks(nullptr), kernel_blocks);
        } else {
            EXPECT_NE(kvih->ipc_tbl, nullptr) << "tables stay for the next attach";
            EXPECT_EQ(osl_blocks(osh), client_blocks);
        }
    }
    vok_t *vi = attach();
    ASSERT_NE(vi, nullptr) << "a later attach succeeds";
    // Adding an entry shows that the tables kept from round 5 are usable, not merely non-null.
    vok_ipc_t e = tcp_entry(5, 6);
    EXPECT_EQ(vi->fn.ipc_add(vi, &e), 0);
}

// The setting is sampled when an instance is made and is not followed afterwards: the first client
// stays off after the setting returns to 0.
TEST_F(Attach, vok_disable_read_anew_for_each_instance)
{
    settings_set("vok_disable", "1");
    vok_t *off = attach();
    settings_set("vok_disable", "0");
    vok_t *on = attach();
    ASSERT_TRUE(off && on);
    EXPECT_EQ(off->enabled, 0);
    EXPECT_EQ(on->enabled, 1);
    EXPECT_EQ(kvih->enabled, 1) << "the kernel instance keeps the value read at load";
}

// Three entries are added through three instances, and each instance must report 3. The number
// itself lives in the kernel instance, so a client's own ipc_entries field stays 0 and must not be
// read as the count.
TEST_F(Attach, instances_share_entries_devices_and_count)
{
    vok_t *a = attach("a");
    vok_t *b = attach("b");
    ASSERT_TRUE(a && b);
    vok_ipc_t e1 = tcp_entry(1, 1), e2 = tcp_entry(2, 2), e3 = tcp_entry(3, 3);
    EXPECT_EQ(a->fn.ipc_add(a, &e1), 0);
    EXPECT_EQ(b->fn.ipc_add(b, &e2), 0);
    EXPECT_EQ(kvih->fn.ipc_add(kvih, &e3), 0);
    for (vok_t *vi : {a, b, kvih})
        EXPECT_EQ(vi->fn.ipc_count(vi), 3);
    EXPECT_EQ(a->ipc_entries, 0) << "only the kernel instance keeps the count";
    EXPECT_NE(b->fn.ipc_lkup(b, e1.sip, e1.dip, 6, e1.sp, e1.dp), nullptr);
    EXPECT_NE(kvih->fn.ipc_lkup(kvih, e2.sip, e2.dip, 6, e2.sp, e2.dp), nullptr);

    vok_brc_t br = bridge_entry(9);
    EXPECT_EQ(a->fn.brc_add(a, &br), 0);
    EXPECT_NE(kvih->fn.brc_lkup(kvih, br.ea), nullptr);

    struct net_device *dev = netdev_create("eth1", nullptr, nullptr);
    // Registered by b as a bridge device, which a sees at once. A second registration is refused
    // even from another client and with another flag, so there is one record per device.
    EXPECT_EQ(b->fn.dev_register(b, dev, 1), 0);
    EXPECT_EQ(a->fn.isbridge(a, dev), 1);
    EXPECT_EQ(a->fn.dev_register(a, dev, 0), ZUTE_ERROR);
    b->fn.dev_unregister(b, dev);
    netdev_destroy(dev);
}

TEST_F(Attach, detach_calls_the_callback_once_and_entries_stay)
{
    int calls = 0;
    auto cb = +[](vok_t *, void *a) { ++*static_cast<int *>(a); };
    vok_t *vi = attach("eth0", nullptr, cb, &calls);
    ASSERT_NE(vi, nullptr);
    vok_ipc_t e = tcp_entry(4, 4);
    ASSERT_EQ(vi->fn.ipc_add(vi, &e), 0);
    // The entry belongs to the tables, not to the client: it stays after
    // the client is gone and is released by the teardown.
    vi->fn.detach(vi);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(kvih->fn.ipc_count(kvih), 1);
    kvih->fn.detach(vi); // no longer listed: nothing happens (only compared)
    EXPECT_EQ(calls, 1);
    unload();
    EXPECT_EQ(calls, 1) << "a detached client is not called again at unload";
}

// A client is attached first so that the tables and the client list exist and a wrong detach would
// show up in the byte comparison.
TEST_F(Attach, detach_of_kernel_instance_or_null_changes_nothing)
{
    ASSERT_NE(attach(), nullptr);
    vok_t before = *kvih;
    kvih->fn.detach(kvih);
    kvih->fn.detach(nullptr);
    EXPECT_EQ(std::memcmp(&before, kvih, sizeof before), 0);
}

struct DetachLog {
    int calls = 0;
    vok_t *detach_self = nullptr;
};

TEST_F(Attach, unload_calls_each_attached_client_once_even_if_it_detaches_itself)
{
    DetachLog log_a, log_b;
    auto cb = +[](vok_t *vi, void *arg) {
        auto *log = static_cast<DetachLog *>(arg);
        log->calls++;
        // The instance must already be off the client list when its callback runs. Otherwise this
        // nested detach would find it again and call back without end.
        vi->fn.detach(vi); // a callback that detaches its own instance
    };
    ASSERT_NE(attach("a", nullptr, cb, &log_a), nullptr);
    ASSERT_NE(attach("b", nullptr, cb, &log_b), nullptr);
    unload();
    EXPECT_EQ(log_a.calls, 1);
    EXPECT_EQ(log_b.calls, 1);
}

// Tearing down the kernel instance leaves kvih itself in place but without tables, so its
// functions answer as they do before the first attach.
TEST_F(Attach, after_kdetach_the_kernel_instance_has_no_tables_and_kattach_makes_no_files)
{
    vok_t *vi = attach();
    ASSERT_NE(vi, nullptr);
    vok_ipc_t e = tcp_entry(5, 6);
    vok_brc_t b = bridge_entry(5);
    ASSERT_EQ(vi->fn.ipc_add(vi, &e), 0);
    ASSERT_EQ(vi->fn.brc_add(vi, &b), 0);
    // This also releases the client, so vi is dangling from here on and the remaining steps go
    // through kvih only.
    ASSERT_EQ(vok_kdetach(kvih), 0);

    vok_fn_t &fn = kvih->fn;
    EXPECT_EQ(fn.ipc_count(kvih), ZUTE_BADARG);
    EXPECT_EQ(kvih->ipc_entries, 0);
    EXPECT_EQ(fn.ipc_lkup(kvih, e.sip, e.dip, 6, e.sp, e.dp), nullptr);
    EXPECT_EQ(fn.ipc_add(kvih, &e), ZUTE_ERROR);
    EXPECT_EQ(fn.brc_lkup(kvih, b.ea), nullptr);
    EXPECT_EQ(osl_total_blocks(), 0u);
    EXPECT_EQ(proc_lookup("net/vok/ipc"), nullptr);

    // Taken after the teardown: a further kattach must return the stripped instance as it is,
    // without making tables or status files again.
    vok_t before = *kvih;
    osl_t *other = osl_attach("other");
    EXPECT_EQ(vok_kattach(other, "other"), kvih);
    EXPECT_EQ(std::memcmp(&before, kvih, sizeof before), 0);
    EXPECT_EQ(proc_lookup("net/vok/ipc"), nullptr);
    EXPECT_EQ(proc_lookup("net/vok/pppox_stat"), nullptr);
    osl_detach(other);
}

// Log of a callback that may detach another client; a null `other` means it only counts.
struct DetachOther {
    int calls = 0;
    vok_t *other = nullptr;
};

// The walk starts at b, whose callback detaches a. That runs a's callback, which has no `other`
// and stops there. A teardown that had saved a as its next client before calling b would then
// touch released memory or call a twice.
TEST_F(Attach, unload_survives_a_callback_that_detaches_the_next_client)
{
    DetachOther log_a, log_b;
    auto cb = +[](vok_t *, void *arg) {
        auto *log = static_cast<DetachOther *>(arg);
        log->calls++;
        if (log->other)
            log->other->fn.detach(log->other);
    };
    vok_t *a = attach("a", nullptr, cb, &log_a);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(attach("b", nullptr, cb, &log_b), nullptr);
    log_b.other = a; // b is the newest, so the teardown calls it first
    unload();
    EXPECT_EQ(log_a.calls, 1);
    EXPECT_EQ(log_b.calls, 1);
}

// A callback that registers a device while the module goes away: the
// record comes after the device flush and must go with the tables.
TEST_F(Attach, device_registered_by_a_detach_callback_at_unload_is_released)
{
    // Static because the callback must be captureless to become a function pointer, and so cannot
    // reach a local variable.
    static struct net_device *late_dev;
    late_dev = netdev_create("eth9", nullptr, nullptr);
    // Goes through the kernel instance, which must still be usable with its tables in place while
    // the callbacks of an unload run.
    auto cb = +[](vok_t *, void *) { kvih->fn.dev_register(kvih, late_dev, 0); };
    ASSERT_NE(attach("a", nullptr, cb, nullptr), nullptr);
    unload(); // the fixture checks that no block is left behind
    netdev_destroy(late_dev);
}

// Nothing is deleted or unregistered before the unload, so connections, bridge entries and the
// device record are all left for the teardown, whichever instance added them.
TEST_F(Attach, teardown_releases_entries_of_every_instance)
{
    vok_t *a = attach("a");
    ASSERT_NE(a, nullptr);
    vok_ipc_t e1 = tcp_entry(1, 1), e2 = tcp_entry(2, 2);
    vok_brc_t b1 = bridge_entry(1), b2 = bridge_entry(2);
    ASSERT_EQ(a->fn.ipc_add(a, &e1), 0);
    ASSERT_EQ(kvih->fn.ipc_add(kvih, &e2), 0);
    ASSERT_EQ(a->fn.brc_add(a, &b1), 0);
    ASSERT_EQ(kvih->fn.brc_add(kvih, &b2), 0);
    struct net_device *dev = netdev_create("eth1", nullptr, nullptr);
    ASSERT_EQ(a->fn.dev_register(a, dev, 0), 0);
    unload();
    EXPECT_EQ(kvih, nullptr);
    netdev_destroy(dev);
    // The fixture checks that every block on every handle is released.
}

// A device record outlives the client that registered it. Switching the device on through the
// kernel instance shows that the record is still found, and neither that nor the unload may follow
// a pointer to the freed client.
TEST_F(Attach, device_of_a_detached_client_is_released_without_touching_it)
{
    vok_t *vi = attach();
    ASSERT_NE(vi, nullptr);
    struct net_device *dev = netdev_create("eth1", nullptr, nullptr);
    ASSERT_EQ(vi->fn.dev_register(vi, dev, 0), 0);
    vi->fn.detach(vi); // the client forgot to unregister its device
    EXPECT_EQ(kvih->fn.isenabled(kvih, dev), 0);
    EXPECT_EQ(kvih->fn.enable(kvih, dev, 1), 0);
    EXPECT_EQ(kvih->fn.isenabled(kvih, dev), 1);
    unload(); // under ASan: no use of the released instance
    netdev_destroy(dev);
}

// A client shares the table pointers, so accepting it here would free tables that the kernel
// instance and the other clients still use.
TEST_F(Attach, kdetach_refuses_anything_but_the_kernel_instance)
{
    vok_t *vi = attach();
    ASSERT_NE(vi, nullptr);
    EXPECT_EQ(vok_kdetach(vi), ZUTE_BADARG);
    EXPECT_EQ(vok_kdetach(nullptr), ZUTE_BADARG);
    EXPECT_NE(kvih->ipc_tbl, nullptr);
    EXPECT_EQ(vi->ipc_tbl, kvih->ipc_tbl);
}

TEST_F(Attach, kernel_and_client_see_each_others_entries_after_first_attach)
{
    vok_t *vi = attach();
    ASSERT_NE(vi, nullptr);
    vok_ipc_t k = tcp_entry(7, 7), c = tcp_entry(8, 8);
    ASSERT_EQ(kvih->fn.ipc_add(kvih, &k), 0);
    ASSERT_EQ(vi->fn.ipc_add(vi, &c), 0);
    EXPECT_NE(vi->fn.ipc_lkup(vi, k.sip, k.dip, 6, k.sp, k.dp), nullptr);
    EXPECT_NE(kvih->fn.ipc_lkup(kvih, c.sip, c.dip, 6, c.sp, c.dp), nullptr);
}

// Softirq work that keeps trying to add a connection through the kernel
// instance, as the kernel's NAT hook would while the module goes away.
struct SoftirqAdder {
    int runs = 0;
    // Counts accepted adds only; an add made while there are no tables fails, and the work carries
    // on regardless.
    int added = 0;
    bool stop = false;
    // Queues itself again after each run, so it gets a turn whenever pending softirqs are run. It
    // ends when stopped, when the kernel instance is gone, or after 101 runs, which keeps the
    // chain finite.
    static void run(void *arg)
    {
        auto *self = static_cast<SoftirqAdder *>(arg);
        if (self->stop || !kvih || self->runs > 100)
            return;
        self->runs++;
        // The source address moves with the run number (0x1001, 0x1002, ...), so no add is a
        // duplicate of an earlier one.
        vok_ipc_t e = tcp_entry(0x1000 + self->runs, 1);
        if (kvih->fn.ipc_add(kvih, &e) == 0)
            self->added++;
        softirq_raise(run, arg);
    }
};

TEST_F(Attach, softirq_adds_during_attach_and_teardown_never_leak)
{
    SoftirqAdder adder;
    // Queued before the attach so that it can run in the gaps between the attach's own steps, when
    // tables may be only partly in place.
    softirq_raise(SoftirqAdder::run, &adder);
    vok_t *vi = attach();
    ASSERT_NE(vi, nullptr);
    struct net_device *dev = netdev_create("eth1", nullptr, nullptr);
    ASSERT_EQ(vi->fn.dev_register(vi, dev, 0), 0);
    vi->fn.dev_unregister(vi, dev);
    // Guards against an empty test: without a run, the leak check would prove nothing.
    EXPECT_GT(adder.runs, 0);
    unload(); // the fixture checks that no block is left behind
    // The queue may still hold the address of this local object. Stopping it and then draining the
    // queue keeps the work from running after the object is gone.
    adder.stop = true;
    softirq_run_pending();
    netdev_destroy(dev);
    EXPECT_EQ(bh_depth(), 0);
}

} // namespace
} // namespace vok::test
