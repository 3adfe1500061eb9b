// Module load and unload, the kernel hooks and the whole-model reset.
#include "fresh_kernel.hpp"
#include "platform/bh.h"
#include "platform/hooks.h"
#include "platform/jiffies.h"
#include "platform/module.h"
#include "platform/netdevice.h"
#include "platform/osl.h"
#include "platform/proc.h"
#include "platform/settings.h"
#include "platform/skbuff.h"
#include "platform/uaccess.h"

// Loads and unloads a small probe module and checks what kmod_load does to its statics, then
// checks what a whole-model reset clears. The probe's statics lie in a section of their own, whose
// bounds are these two symbols; probe_module passes them to the loader. On each load the loader
// zeroes that range and calls probe_init, which records in observed what it found. The tests then
// compare observed with the return codes. The last test dirties many parts of the model, resets
// once and looks at each part again.
extern "C" char __start_vok_module_state[];
extern "C" char __stop_vok_module_state[];

namespace vok::test {
namespace {

using ModuleTest = FreshKernel;

// Starts nonzero, as probe_name does, so that a zero seen by probe_init can only come from the
// loader.
MODULE_STATE int probe_counter = 41;
MODULE_STATE char probe_name[8] = "stale";

// Carries no MODULE_STATE mark, so a load does not wipe the record. Nothing else clears it between
// tests either: a test that uses the probe assigns {} first.
struct Observed {
    int counter;
    char name0;
    int inits;
    int exits;
    int init_result;
} observed;

// Records the statics before changing them, then returns the result the test chose, which
// kmod_load passes on.
int probe_init()
{
    // The loader writes the statics through the section bounds, behind the
    // compiler's back: read them from memory.
    observed.counter = *static_cast<volatile int *>(&probe_counter);
    observed.name0 = *static_cast<volatile char *>(&probe_name[0]);
    observed.inits++;
    // Leaves a value that tells later whether the statics were zeroed again: 7 means untouched.
    probe_counter = 7;
    return observed.init_result;
}

void probe_exit() { observed.exits++; }

const kmodule probe_module = {"probe", probe_init, probe_exit, __start_vok_module_state,
                              __stop_vok_module_state};

TEST_F(ModuleTest, load_zeroes_the_module_statics_before_init)
{
    observed = {};
    auto *counter = reinterpret_cast<char *>(&probe_counter);
    // The statics must lie inside the bounds, start included and stop excluded, or the zeroing
    // checked below would not reach them.
    ASSERT_GE(counter, __start_vok_module_state);
    ASSERT_LT(counter, __stop_vok_module_state);
    ASSERT_EQ(kmod_load(&probe_module), 0);
    EXPECT_EQ(observed.counter, 0);
    EXPECT_EQ(observed.name0, '\0');
    EXPECT_TRUE(kmod_is_loaded(&probe_module));
    kmod_unload(&probe_module);
    EXPECT_EQ(observed.exits, 1);
    EXPECT_EQ(probe_counter, 7) << "unload leaves the statics as they are";
    ASSERT_EQ(kmod_load(&probe_module), 0);
    EXPECT_EQ(observed.counter, 0) << "each load starts fresh";
    kmod_unload(&probe_module);
}

TEST_F(ModuleTest, second_load_is_refused_and_unload_of_an_unloaded_module_is_ignored)
{
    observed = {};
    ASSERT_EQ(kmod_load(&probe_module), 0);
    // The refusal comes before both the zeroing and the init call: inits stays 1 and the counter
    // keeps the 7 from the first load.
    EXPECT_EQ(kmod_load(&probe_module), -17);
    EXPECT_EQ(observed.inits, 1);
    EXPECT_EQ(probe_counter, 7) << "a refused load zeroes nothing";
    kmod_unload(&probe_module);
    kmod_unload(&probe_module);
    EXPECT_EQ(observed.exits, 1);
}

TEST_F(ModuleTest, failed_init_leaves_the_module_unloaded)
{
    observed = {};
    observed.init_result = -12;
    EXPECT_EQ(kmod_load(&probe_module), -12);
    EXPECT_FALSE(kmod_is_loaded(&probe_module));
    // A module whose init failed does not count as loaded, so this unload must not run probe_exit.
    kmod_unload(&probe_module);
    EXPECT_EQ(observed.exits, 0);
}

vok_t *fake_attach(osl_t *, const char *, uint32_t *, vok_detach_cb_t, void *) { return nullptr; }

TEST_F(ModuleTest, kernel_hooks_survive_module_load_but_not_a_reset)
{
    observed = {};
    // Serves only as a distinct address to compare; this test never reads a vok_t through it.
    vok_t *marker = reinterpret_cast<vok_t *>(&observed);
    kvih = marker;
    vok_attach_fn = fake_attach;
    ASSERT_EQ(kmod_load(&probe_module), 0);
    EXPECT_EQ(kvih, marker);
    EXPECT_EQ(vok_attach_fn, fake_attach);
    kernel_model_reset();
    EXPECT_EQ(kvih, nullptr);
    EXPECT_EQ(vok_attach_fn, nullptr);
    EXPECT_FALSE(kmod_is_loaded(&probe_module)) << "a reset forgets loaded modules";
}

TEST_F(ModuleTest, reset_returns_every_part_to_a_fresh_boot)
{
    printk("old line\n");
    jiffies = 99;
    settings_set("vok_disable", "1");
    proc_mkdir("vok", proc_net);
    uspace_map("x", 1);
    __get_free_pages(GFP_KERNEL, 0);
    skb_alloc(0, 8);
    netdev_create("eth0", nullptr, nullptr);
    osl_malloc(osl_attach("drv"), 8);
    // Each of the four counters is armed for the very next call. One that outlived the reset would
    // make the matching allocation or creation at the end of the test return null.
    osl_fail_nth_alloc(1);
    skb_fail_nth_alloc(1);
    pages_fail_nth_alloc(1);
    proc_fail_nth_create(1);
    // No enable follows, so only the reset can bring the depth back to 0.
    local_bh_disable();

    kernel_model_reset();

    EXPECT_EQ(klog_line_count(), 0u);
    unsigned long ticks = jiffies;
    EXPECT_EQ(ticks, 0u);
    EXPECT_EQ(getintvar(nullptr, "vok_disable"), 0);
    EXPECT_EQ(proc_lookup("net/vok"), nullptr);
    EXPECT_EQ(proc_lookup("net"), proc_net);
    EXPECT_EQ(pages_outstanding(), 0u);
    EXPECT_EQ(skb_live_count(), 0u);
    EXPECT_EQ(netdev_live_count(), 0u);
    EXPECT_EQ(osl_total_blocks(), 0u);
    EXPECT_EQ(bh_depth(), 0);
    EXPECT_EQ(bh_max_depth(), 0);
    void *block = osl_malloc(nullptr, 8);
    EXPECT_NE(block, nullptr) << "failure injection disarmed";
    osl_mfree(nullptr, block, 8);
    sk_buff *skb = skb_alloc(0, 8);
    EXPECT_NE(skb, nullptr);
    kfree_skb(skb);
    unsigned long page = __get_free_pages(GFP_KERNEL, 0);
    EXPECT_NE(page, 0u);
    free_pages(page, 0);
    // Succeeds only if the old directory is gone as well, since a duplicate name is refused.
    EXPECT_NE(proc_mkdir("vok", proc_net), nullptr);
    EXPECT_EQ(netdev_create("eth0", nullptr, nullptr)->ifindex, 1);
}

} // namespace
} // namespace vok::test
