// What every table operation does without an instance or before the tables
// exist, and that every operation that touches a table does so inside a
// bottom-half section that it closes again on every path.
#include <cstdint>
#include <functional>
#include <vector>

#include "tables/tables_fixture.hpp"

namespace vok::test {
namespace {

struct Call {
    const char *name;
    std::function<intptr_t()> run;
    intptr_t expected; // pointers as integers: 0 for null
};

intptr_t as_int(const void *p) { return reinterpret_cast<intptr_t>(p); }

// Every table operation, on `vi`, with arguments that would be accepted if
// the tables existed.
std::vector<Call> every_operation(vok_t *vi, struct net_device *dev, struct net_device *vdev)
{
    static const vok_ipc_t conn = Conn{}.record();
    static const vok_ipc_t zero{};
    static const vok_brc_t br = bridge({0x02, 0, 0, 0, 0, 1}, nullptr);
    return {
        {"ipc_add", [=] { return intptr_t{ipc_add(vi, &conn)}; }, ZUTE_ERROR},
        {"ipc_delete", [=] { return intptr_t{remove(vi, conn)}; }, ZUTE_ERROR},
        {"ipc_lkup", [=] { return as_int(lookup(vi, conn)); }, 0},
        {"ipc_count", [=] { return intptr_t{ipc_count(vi)}; }, ZUTE_BADARG},
        {"ipc_delete_multi", [=] { return intptr_t{ipc_delete_multi(vi, &zero, &zero)}; },
         ZUTE_BADARG},
        {"ipc_delete_range", [=] { return intptr_t{ipc_delete_range(vi, &zero, &zero)}; },
         ZUTE_BADARG},
        {"ipc_delete_dev", [=] { return ipc_delete_dev(vi, dev), intptr_t{0}; }, 0},
        {"ipc_flush", [=] { return ipc_flush(vi), intptr_t{0}; }, 0},
        {"brc_add", [=] { return intptr_t{brc_add(vi, &br)}; }, ZUTE_ERROR},
        {"brc_delete", [=] { return intptr_t{brc_delete(vi, br.ea)}; }, ZUTE_ERROR},
        {"brc_update", [=] { return intptr_t{brc_update(vi, &br)}; }, ZUTE_ERROR},
        {"brc_lkup", [=] { return as_int(brc_lkup(vi, br.ea)); }, 0},
        {"brc_delete_dev", [=] { return brc_delete_dev(vi, dev), intptr_t{0}; }, 0},
        {"brc_flush", [=] { return brc_flush(vi), intptr_t{0}; }, 0},
        {"dev_register", [=] { return intptr_t{dev_register(vi, dev, 1)}; }, ZUTE_ERROR},
        {"dev_unregister", [=] { return dev_unregister(vi, dev), intptr_t{0}; }, 0},
        {"enable", [=] { return intptr_t{enable(vi, dev, 1)}; }, ZUTE_ERROR},
        {"isenabled", [=] { return intptr_t{isenabled(vi, dev)}; }, 0},
        {"isbridge", [=] { return intptr_t{isbridge(vi, dev)}; }, 0},
        {"dev_vlan_add", [=] { return intptr_t{dev_vlan_add(vi, dev, 3, vdev)}; }, ZUTE_ERROR},
        {"dev_vlan_delete", [=] { return intptr_t{dev_vlan_delete(vi, dev, 3)}; }, ZUTE_ERROR},
        {"dev_lkup", [=] { return as_int(dev_lkup(vi, dev)); }, 0},
        {"dev_vlan_lkup", [=] { return as_int(dev_vlan_lkup(vi, dev, 3)); }, 0},
        {"dev_vlan_lkup_slots", [=] { return as_int(dev_vlan_lkup(vi, dev, 20)); }, 0},
        {"dev_flush", [=] { return dev_flush(vi), intptr_t{0}; }, 0},
        {"dev_reown", [=] { return dev_reown(vi, vi, nullptr), intptr_t{0}; }, 0},
    };
}

void expect_refused_without_change(const std::vector<Call> &calls)
{
    for (const Call &c : calls) {
        SCOPED_TRACE(c.name);
        const size_t blocks = osl_total_blocks();
        const size_t allocs = osl_alloc_calls();
        EXPECT_EQ(c.run(), c.expected);
        EXPECT_EQ(osl_total_blocks(), blocks);
        EXPECT_EQ(osl_alloc_calls(), allocs) << "nothing is obtained for a refused call";
        EXPECT_EQ(bh_depth(), 0);
    }
}

using NoTables = LoadedModule;

TEST_F(NoTables, every_operation_behaves_as_on_an_empty_table)
{
    struct net_device *dev = netdev_create("eth1", nullptr, nullptr);
    struct net_device *vdev = netdev_create_vlan(dev, 3);
    ASSERT_EQ(kernel()->ipc_tbl, nullptr);
    expect_refused_without_change(every_operation(kernel(), dev, vdev));
    netdev_destroy(vdev);
    netdev_destroy(dev);
}

using NullInstance = TablesTest;

TEST_F(NullInstance, every_operation_refuses_without_touching_the_tables)
{
    vok_ipc_t rec = Conn{}.record();
    rec.txif = dev1;
    ASSERT_EQ(ipc_add(client, &rec), 0);
    vok_brc_t br = bridge({0x02, 0, 0, 0, 0, 1}, dev1);
    ASSERT_EQ(brc_add(client, &br), 0);
    ASSERT_EQ(dev_register(client, dev1, 1), 0);

    struct net_device *vdev = netdev_create_vlan(dev1, 3);
    expect_refused_without_change(every_operation(nullptr, dev1, vdev));
    EXPECT_NE(lookup(client, rec), nullptr);
    EXPECT_NE(brc_lkup(client, br.ea), nullptr);
    EXPECT_NE(dev_lkup(client, dev1), nullptr);
    netdev_destroy(vdev);
}

TEST_F(NullInstance, missing_records_and_devices_are_refused)
{
    const Call calls[] = {
        {"ipc_add", [&] { return intptr_t{ipc_add(client, nullptr)}; }, ZUTE_ERROR},
        {"brc_add", [&] { return intptr_t{brc_add(client, nullptr)}; }, ZUTE_ERROR},
        {"brc_update", [&] { return intptr_t{brc_update(client, nullptr)}; }, ZUTE_ERROR},
        {"brc_delete", [&] { return intptr_t{brc_delete(client, nullptr)}; }, ZUTE_ERROR},
        {"brc_lkup", [&] { return as_int(brc_lkup(client, nullptr)); }, 0},
        {"dev_register", [&] { return intptr_t{dev_register(client, nullptr, 0)}; }, ZUTE_ERROR},
        {"enable", [&] { return intptr_t{enable(client, nullptr, 1)}; }, ZUTE_ERROR},
        {"dev_vlan_delete", [&] { return intptr_t{dev_vlan_delete(client, nullptr, 1)}; }, ZUTE_ERROR},
    };
    expect_refused_without_change({std::begin(calls), std::end(calls)});
}

// Each call, on populated tables, on its success and its refusal paths.
TEST_F(TablesTest, every_table_walk_runs_in_a_closed_bottom_half_section)
{
    const Mac ea = {0x02, 0, 0, 0, 0, 1};
    vok_ipc_t conn = Conn{}.record();
    conn.txif = dev1;
    vok_brc_t br = bridge(ea, dev1);
    struct net_device *vdev = netdev_create_vlan(dev1, 20);
    dev1->ifindex = 9;
    const vok_ipc_t zero{};
    const Call calls[] = {
        {"ipc_add", [&] { return intptr_t{ipc_add(client, &conn)}; }, 0},
        {"ipc_add_duplicate", [&] { return intptr_t{ipc_add(client, &conn)}; }, ZUTE_ERROR},
        {"ipc_lkup", [&] { return intptr_t{lookup(client, conn) != nullptr}; }, 1},
        {"ipc_delete", [&] { return intptr_t{remove(client, conn)}; }, 0},
        {"ipc_delete_absent", [&] { return intptr_t{remove(client, conn)}; }, ZUTE_ERROR},
        {"ipc_delete_multi", [&] { return intptr_t{ipc_delete_multi(client, &zero, &zero)}; },
         ZUTE_ERROR},
        {"ipc_delete_range", [&] { return intptr_t{ipc_delete_range(client, &zero, &zero)}; },
         ZUTE_ERROR},
        {"brc_add", [&] { return intptr_t{brc_add(client, &br)}; }, 0},
        {"brc_add_duplicate", [&] { return intptr_t{brc_add(client, &br)}; }, ZUTE_ERROR},
        {"brc_update", [&] { return intptr_t{brc_update(client, &br)}; }, 0},
        {"brc_lkup", [&] { return intptr_t{brc_lkup(client, ea.data()) != nullptr}; }, 1},
        {"brc_delete", [&] { return intptr_t{brc_delete(client, ea.data())}; }, 0},
        {"brc_delete_absent", [&] { return intptr_t{brc_delete(client, ea.data())}; }, ZUTE_ERROR},
        {"brc_update_absent", [&] { return intptr_t{brc_update(client, &br)}; }, ZUTE_ERROR},
        {"dev_register", [&] { return intptr_t{dev_register(client, dev1, 0)}; }, 0},
        {"dev_register_twice", [&] { return intptr_t{dev_register(client, dev1, 0)}; }, ZUTE_ERROR},
        {"enable", [&] { return intptr_t{enable(client, dev1, 1)}; }, 0},
        {"isenabled", [&] { return intptr_t{isenabled(client, dev1)}; }, 1},
        {"isbridge", [&] { return intptr_t{isbridge(client, dev1)}; }, 0},
        {"dev_vlan_add", [&] { return intptr_t{dev_vlan_add(client, dev1, 20, vdev)}; }, 0},
        {"dev_vlan_lkup", [&] { return as_int(dev_vlan_lkup(client, dev1, 20)); }, as_int(vdev)},
        {"dev_vlan_delete", [&] { return intptr_t{dev_vlan_delete(client, dev1, 20)}; }, 0},
        {"dev_vlan_delete_absent", [&] { return intptr_t{dev_vlan_delete(client, dev1, 20)}; },
         ZUTE_NOTFOUND},
        {"dev_vlan_add_unregistered", [&] { return intptr_t{dev_vlan_add(client, dev2, 1, vdev)}; },
         ZUTE_NOTFOUND},
        {"dev_lkup", [&] { return intptr_t{dev_lkup(client, dev1) != nullptr}; }, 1},
        {"dev_reown", [&] { return dev_reown(client, client, kernel()), intptr_t{0}; }, 0},
        {"brc_delete_dev", [&] { return brc_delete_dev(client, dev1), intptr_t{0}; }, 0},
        {"ipc_delete_dev", [&] { return ipc_delete_dev(client, dev1), intptr_t{0}; }, 0},
        {"dev_unregister", [&] { return dev_unregister(client, dev1), intptr_t{0}; }, 0},
        {"ipc_flush", [&] { return ipc_flush(client), intptr_t{0}; }, 0},
        {"brc_flush", [&] { return brc_flush(client), intptr_t{0}; }, 0},
        {"dev_flush", [&] { return dev_flush(client), intptr_t{0}; }, 0},
    };
    for (const Call &c : calls) {
        SCOPED_TRACE(c.name);
        bh_model_reset();
        EXPECT_EQ(c.run(), c.expected);
        EXPECT_EQ(bh_depth(), 0);
        EXPECT_GE(bh_max_depth(), 1);
    }
    netdev_destroy(vdev);
}

} // namespace
} // namespace vok::test

namespace vok::test {
namespace {

// Single additions obtain their block before their section and single
// removals release after it, so that the allocator never runs with bottom
// halves disabled on their paths; the bulk removals release inside theirs.
TEST_F(TablesTest, single_changes_keep_the_allocator_out_of_their_sections)
{
    const Mac ea = {0x02, 0, 0, 0, 0, 1};
    const vok_ipc_t conn = Conn{}.record();
    const vok_brc_t br = bridge(ea, dev1);
    const struct {
        const char *name;
        std::function<int()> run;
        int expected;
    } calls[] = {
        {"ipc_add", [&] { return ipc_add(client, &conn); }, 0},
        {"ipc_add_duplicate", [&] { return ipc_add(client, &conn); }, ZUTE_ERROR},
        {"ipc_delete", [&] { return remove(client, conn); }, 0},
        {"brc_add", [&] { return brc_add(client, &br); }, 0},
        {"brc_add_duplicate", [&] { return brc_add(client, &br); }, ZUTE_ERROR},
        {"brc_delete", [&] { return brc_delete(client, ea.data()); }, 0},
        {"dev_register", [&] { return dev_register(client, dev1, 0); }, 0},
        {"dev_register_twice", [&] { return dev_register(client, dev1, 0); }, ZUTE_ERROR},
        {"dev_unregister", [&] { return dev_unregister(client, dev1), 0; }, 0},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(c.name);
        const size_t frees = osl_free_calls_in_bh();
        EXPECT_EQ(c.run(), c.expected);
        EXPECT_EQ(osl_alloc_calls_in_bh(), 0u);
        EXPECT_EQ(osl_free_calls_in_bh(), frees);
    }

    // The model does see releases made inside a section.
    vok_ipc_t rec = conn;
    ASSERT_EQ(ipc_add(client, &rec), 0);
    const size_t frees = osl_free_calls_in_bh();
    ipc_flush(client);
    EXPECT_EQ(osl_free_calls_in_bh(), frees + 1);
}

} // namespace
} // namespace vok::test
