// One whole life of the module with two drivers: every block and page it
// takes is given back, and no bottom-half section stays open.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bh.h"
#include "platform/hooks.h"
#include "platform/model.h"
#include "platform/netdevice.h"
#include "platform/osl.h"
#include "platform/proc.h"
#include "platform/uaccess.h"
#include "support/module_fixture.hpp"

namespace vok::test {
namespace {

vok_ipc_t tcp_entry(uint32_t sip, uint16_t sp, struct net_device *txif)
{
    vok_ipc_t e{};
    e.sip = sip;
    e.dip = 0x0100000a;
    e.sp = sp;
    e.dp = 0x5000;
    e.proto = 6;
    e.txif = txif;
    return e;
}

vok_brc_t bridge_entry(uint8_t last, struct net_device *dev)
{
    vok_brc_t b{};
    const uint8_t ea[6] = {0x02, 0x11, 0x22, 0x33, 0x44, last};
    std::memcpy(b.ea, ea, sizeof ea);
    b.txifp = dev;
    return b;
}

// Cuts the 16 KiB buffer to the length proc_read reports. A failed or empty read records a failure
// and yields an empty string, so later searches just find nothing.
std::string read_status(const char *path)
{
    std::string buf(16 * 1024, '\0');
    const long n = proc_read(path, buf.data(), buf.size(), PROC_BLOCK_SIZE);
    EXPECT_GT(n, 0) << path;
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
}

// The length passed on excludes any terminating null, which is why a full "reset_stat" write is
// expected to return 10.
long write_status(const char *path, std::string_view text)
{
    char *user = uspace_map(text.data(), text.size());
    return proc_write(path, user, text.size());
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string &text, std::string_view what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        n++;
    return n;
}

TEST(ModuleLife, two_clients_leave_no_block_page_or_open_section_behind)
{
    kernel_model_reset();
    ASSERT_EQ(kmod_load(&vok_module), 0);
    osl_t *osh_a = osl_attach("drv-a");
    osl_t *osh_b = osl_attach("drv-b");
    int detached = 0;
    // The unary plus turns the captureless lambda into the plain function pointer the attach call
    // takes; both clients count into the same integer.
    auto on_detach = +[](vok_t *, void *arg) { ++*static_cast<int *>(arg); };
    vok_t *a = vok_attach_fn(osh_a, "eth0", nullptr, on_detach, &detached);
    vok_t *b = vok_attach_fn(osh_b, "wl0", nullptr, on_detach, &detached);
    ASSERT_TRUE(a && b);
    struct net_device *eth1 = netdev_create("eth1", nullptr, nullptr);
    struct net_device *wl1 = netdev_create("wl1", nullptr, nullptr);
    eth1->ifindex = 2;
    struct net_device *vlan = netdev_create_vlan(eth1, 5);

    // Entries through either client and the kernel instance, some removed
    // through another instance than the one that added them.
    ASSERT_EQ(a->fn.dev_register(a, eth1, 0), 0);
    ASSERT_EQ(b->fn.dev_register(b, wl1, 1), 0);
    ASSERT_EQ(b->fn.dev_vlan_add(b, eth1, 5, vlan), 0);
    vok_ipc_t conns[] = {tcp_entry(0x0a01a8c0, 0x0104, eth1), tcp_entry(0x0b01a8c0, 0x0204, wl1),
                         tcp_entry(0x0c01a8c0, 0x0304, eth1), tcp_entry(0x0d01a8c0, 0x0404, wl1)};
    vok_t *adders[] = {a, b, kvih, a};
    for (unsigned i = 0; i < 4; i++)
        ASSERT_EQ(adders[i]->fn.ipc_add(adders[i], &conns[i]), 0);
    vok_brc_t brs[] = {bridge_entry(1, eth1), bridge_entry(2, wl1), bridge_entry(3, wl1)};
    ASSERT_EQ(a->fn.brc_add(a, &brs[0]), 0);
    ASSERT_EQ(b->fn.brc_add(b, &brs[1]), 0);
    ASSERT_EQ(kvih->fn.brc_add(kvih, &brs[2]), 0);
    // Added through a, deleted through b. The second bridge entry goes the opposite way below, and
    // four connections less this one leave the three that every later count expects.
    const vok_ipc_t &gone = conns[0];
    EXPECT_EQ(b->fn.ipc_delete(b, gone.sip, gone.dip, gone.proto, gone.sp, gone.dp), 0);
    EXPECT_EQ(a->fn.brc_delete(a, brs[1].ea), 0);
    EXPECT_EQ(a->fn.ipc_count(a), 3);
    EXPECT_EQ(bh_depth(), 0);

    // Both status files, and the command on both.
    bh_model_reset();
    const std::string ipc = read_status("net/vok/ipc");
    EXPECT_NE(ipc.find("IP connection cache: 3 entries\n"), std::string::npos);
    EXPECT_EQ(count_of(ipc, "\ttcp\t\t"), 3u);
    EXPECT_EQ(count_of(read_status("net/vok/pppox_stat"), "\ttcp\t"), 3u);
    EXPECT_EQ(write_status("net/vok/ipc", "reset_stat"), 10);
    EXPECT_EQ(write_status("net/vok/pppox_stat", "reset_stat"), 10);
    // The maximum is counted from the model reset just before the listings, so the sections of the
    // earlier adds cannot satisfy this.
    EXPECT_GE(bh_max_depth(), 1) << "the listings and the reset run in sections";
    EXPECT_EQ(bh_depth(), 0);
    EXPECT_EQ(pages_outstanding(), 0u);

    // One client unregisters its device and goes; the other is still
    // attached (with its device) when the module is unloaded.
    a->fn.dev_unregister(a, eth1);
    EXPECT_EQ(b->fn.ipc_count(b), 2);
    a->fn.detach(a);
    EXPECT_EQ(detached, 1);
    EXPECT_EQ(osl_blocks(osh_a), 0u);
    // Client b is still attached here, so the unload itself has to run its callback and bring the
    // shared count to 2.
    kmod_unload(&vok_module);
    EXPECT_EQ(detached, 2);
    EXPECT_EQ(kvih, nullptr);
    EXPECT_EQ(bh_depth(), 0);

    EXPECT_EQ(osl_detach(osh_a), 0u);
    EXPECT_EQ(osl_detach(osh_b), 0u);
    EXPECT_EQ(osl_total_blocks(), 0u);
    EXPECT_EQ(osl_alloc_calls_in_bh(), 0u) << "blocks are obtained outside every section";
    EXPECT_EQ(pages_outstanding(), 0u);
    EXPECT_EQ(proc_lookup("net/vok"), nullptr);
    // The devices outlive the module because its records point at them, and the VLAN device goes
    // before eth1, on which it is stacked.
    netdev_destroy(vlan);
    netdev_destroy(wl1);
    netdev_destroy(eth1);
}

} // namespace
} // namespace vok::test
