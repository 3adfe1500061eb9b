// Device table and VLAN map.
#include "tables/tables_fixture.hpp"

namespace vok::test {
namespace {

// Checks how net devices are registered, looked up, given VLANs and dropped in a table that the
// kernel() and client instances share, so many cases change it through one instance and read it
// through the other. dev_register creates a record, and dev_vlan_add then stores a VLAN device in
// a slot of that record and, when interface index and VLAN id are both small, also in
// kernel()->vlan_map. dev_vlan_lkup answers from the map inside its range and from the slots
// elsewhere. Deleting a VLAN or unregistering the device therefore has to clear both stores. The
// fixture supplies two VLAN devices on dev1 for the cases to store.
class DeviceTable : public TablesTest {
protected:
    void SetUp() override
    {
        TablesTest::SetUp();
        // The ids given here do not bind the cases: they store vlan1 and vlan2 under whatever id
        // they test, such as 20 or 32.
        vlan1 = netdev_create_vlan(dev1, 5);
        vlan2 = netdev_create_vlan(dev1, 9);
    }
    void TearDown() override
    {
        // The base teardown runs first, so both VLAN devices still exist while it works.
        TablesTest::TearDown();
        netdev_destroy(vlan1);
        netdev_destroy(vlan2);
    }

    // A device registered through the client, with the interface index that
    // the case needs (the map covers indexes 0 to 7 only).
    struct net_device *registered(int ifindex)
    {
        dev1->ifindex = ifindex;
        EXPECT_EQ(client->fn.dev_register(client, dev1, 0), 0);
        return dev1;
    }

    // Reads the map element directly, past dev_vlan_lkup, to tell what is stored from what a
    // lookup answers. Nothing is range-checked: ifindex must be 0 to 7 and vid below
    // VOK_VLAN_MAP_DIM.
    struct net_device *map_at(int ifindex, uint16_t vid) const
    {
        return kernel()->vlan_map[ifindex][vid];
    }

    struct net_device *vlan1 = nullptr;
    struct net_device *vlan2 = nullptr;
};

TEST_F(DeviceTable, registered_device_starts_disabled_with_its_bridge_flag)
{
    ASSERT_EQ(client->fn.dev_register(client, dev1, 1), 0);
    ASSERT_EQ(kernel()->fn.dev_register(kernel(), dev2, 0), 0);
    // Each flag is read through the instance that did not register the device.
    EXPECT_EQ(kernel()->fn.isbridge(kernel(), dev1), 1);
    EXPECT_EQ(client->fn.isbridge(client, dev2), 0);
    EXPECT_EQ(kernel()->fn.isenabled(kernel(), dev1), 0);

    EXPECT_EQ(kernel()->fn.enable(kernel(), dev1, 0x5a), 0);
    EXPECT_EQ(client->fn.isenabled(client, dev1), 0x5a) << "any byte is kept as given";
    EXPECT_EQ(client->fn.isenabled(client, dev2), 0);

    const vok_dev_t *rec = dev_lkup(kernel(), dev1);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->owner, client);
    EXPECT_EQ(rec->osh, osh);
    // A free slot has vid 0 and a null vdev. Since 0 is also an id that can be added, only vdev
    // tells a free slot from a used one.
    for (const vok_vlan_slot_t &s : rec->vlans) {
        EXPECT_EQ(s.vid, 0);
        EXPECT_EQ(s.vdev, nullptr);
    }
}

// The getters answer 0 for a missing record, just as for a registered device that is disabled and
// no bridge. Only dev_lkup, or the error from enable, tells the two apart.
TEST_F(DeviceTable, unregistered_device_has_no_flags_and_cannot_be_enabled)
{
    EXPECT_EQ(enable(client, dev1, 1), ZUTE_ERROR);
    EXPECT_EQ(isenabled(client, dev1), 0);
    EXPECT_EQ(isbridge(client, dev1), 0);
    EXPECT_EQ(dev_lkup(client, dev1), nullptr);
}

TEST_F(DeviceTable, second_registration_is_refused_through_any_instance)
{
    // Registered with bridge flag 1 and retried with 0, so the 1 read afterwards can only come
    // from the first record.
    ASSERT_EQ(kernel()->fn.dev_register(kernel(), dev1, 1), 0);
    const size_t blocks = osl_total_blocks();
    EXPECT_EQ(client->fn.dev_register(client, dev1, 0), ZUTE_ERROR);
    EXPECT_EQ(kernel()->fn.dev_register(kernel(), dev1, 0), ZUTE_ERROR);
    EXPECT_EQ(isbridge(client, dev1), 1) << "the first record stays";
    EXPECT_EQ(osl_total_blocks(), blocks);
}

TEST_F(DeviceTable, registration_without_memory_changes_nothing)
{
    const size_t blocks = osl_total_blocks();
    // Makes the next allocation fail, which is the one for the new record.
    osl_fail_nth_alloc(1);
    EXPECT_EQ(dev_register(client, dev1, 1), ZUTE_ERROR);
    EXPECT_EQ(dev_lkup(client, dev1), nullptr);
    EXPECT_EQ(osl_total_blocks(), blocks);
}

TEST_F(DeviceTable, unregister_purges_the_device_entries_added_through_any_instance)
{
    ASSERT_EQ(dev_register(client, dev1, 0), 0);
    const Mac behind1 = {0x02, 0, 0, 0, 0, 1}, behind2 = {0x02, 0, 0, 0, 0, 2};
    vok_brc_t b1 = bridge(behind1, dev1), b2 = bridge(behind2, dev2);
    ASSERT_EQ(brc_add(kernel(), &b1), 0);
    ASSERT_EQ(brc_add(client, &b2), 0);

    // The three connections need different source ports, because a second entry with an equal
    // tuple would be refused.
    Conn out1_k, out1_c, out2;
    out1_c.sp = 2;
    out2.sp = 3;
    vok_ipc_t r1k = out1_k.record(), r1c = out1_c.record(), r2 = out2.record();
    r1k.txif = r1c.txif = dev1;
    r2.txif = dev2;
    // r2 leaves through dev2 but its next hop is the bridge entry on dev1, so it must survive the
    // unregistration while that entry does not.
    r2.brcp = brc_lkup(kernel(), behind1.data()); // next hop behind the device that goes
    ASSERT_EQ(ipc_add(kernel(), &r1k), 0);
    ASSERT_EQ(ipc_add(client, &r1c), 0);
    ASSERT_EQ(ipc_add(client, &r2), 0);

    // Called through kernel() although client registered dev1: the purge must not depend on which
    // instance added an entry or owns the record.
    kernel()->fn.dev_unregister(kernel(), dev1);

    EXPECT_EQ(dev_lkup(client, dev1), nullptr);
    EXPECT_EQ(brc_lkup(client, behind1.data()), nullptr);
    EXPECT_NE(brc_lkup(client, behind2.data()), nullptr);
    EXPECT_EQ(lookup(client, r1k), nullptr);
    EXPECT_EQ(lookup(client, r1c), nullptr);
    ASSERT_NE(lookup(client, r2), nullptr);
    // The connection stays, but its pointer is cleared, as it would otherwise refer to a bridge
    // entry that has been removed.
    EXPECT_EQ(lookup(client, r2)->brcp, nullptr);
    EXPECT_EQ(ipc_count(client), 1);
    EXPECT_EQ(osl_blocks(osh), 1u) << "the record went back to the client's handle";

    client->fn.dev_unregister(client, dev1); // nothing left: no effect
    EXPECT_EQ(ipc_count(client), 1);
}

// One id with the results expected from an add and a following delete; registered says whether
// dev1 has a record by then.
struct VlanIdCase {
    const char *name;
    uint16_t vid;
    bool registered;
    int add_result;
    int delete_result;
};

class VlanIds : public DeviceTable, public testing::WithParamInterface<VlanIdCase> {};

// The order of the checks shows in the error code. Id 33 gives ZUTE_ERROR with or without a
// record, so the range is tested first; id 32 passes that test and, without a record, gives
// ZUTE_NOTFOUND.
TEST_P(VlanIds, are_checked_before_the_device_is_looked_up)
{
    const VlanIdCase &c = GetParam();
    if (c.registered) {
        ASSERT_EQ(dev_register(client, dev1, 0), 0);
    }
    EXPECT_EQ(client->fn.dev_vlan_add(client, dev1, c.vid, vlan2), c.add_result);
    EXPECT_EQ(client->fn.dev_vlan_delete(client, dev1, c.vid), c.delete_result);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VlanIds,
    testing::Values(VlanIdCase{"id_32", 32, true, 0, 0},
                    VlanIdCase{"id_33", 33, true, ZUTE_ERROR, ZUTE_ERROR},
                    VlanIdCase{"id_33_unregistered", 33, false, ZUTE_ERROR, ZUTE_ERROR},
                    VlanIdCase{"id_32_unregistered", 32, false, ZUTE_NOTFOUND, ZUTE_NOTFOUND}),
    CaseName{});

TEST_F(DeviceTable, vlan_add_refuses_a_missing_vlan_device)
{
    // Index 9 lies outside the map, so the final lookup reads the slots and shows that the refused
    // adds left nothing there.
    registered(9);
    EXPECT_EQ(dev_vlan_add(client, dev1, 9, nullptr), ZUTE_ERROR);
    EXPECT_EQ(dev_vlan_add(client, nullptr, 9, vlan2), ZUTE_ERROR);
    EXPECT_EQ(dev_vlan_lkup(client, dev1, 9), nullptr);
}

TEST_F(DeviceTable, small_index_and_id_are_answered_from_the_map)
{
    struct net_device *dev = registered(2);
    ASSERT_EQ(dev_vlan_add(client, dev, 5, vlan1), 0);
    EXPECT_EQ(map_at(2, 5), vlan1);
    EXPECT_EQ(dev_vlan_lkup(kernel(), dev, 5), vlan1);
    // The map is the answer: the slots are not consulted.
    kernel()->vlan_map[2][5] = nullptr;
    EXPECT_EQ(dev_vlan_lkup(kernel(), dev, 5), nullptr);
    // Put back so that the null read after the delete is the work of the delete and not left over
    // from the line above.
    kernel()->vlan_map[2][5] = vlan1;

    EXPECT_EQ(dev_vlan_delete(client, dev, 5), 0);
    EXPECT_EQ(map_at(2, 5), nullptr);
    EXPECT_EQ(dev_vlan_lkup(kernel(), dev, 5), nullptr);
}

TEST_F(DeviceTable, larger_id_is_answered_from_the_slots)
{
    struct net_device *dev = registered(2);
    ASSERT_EQ(dev_vlan_add(client, dev, 9, vlan2), 0);
    // Id 9 has no column in the map, so the add must leave the whole row of index 2 untouched.
    for (uint16_t v = 0; v < VOK_VLAN_MAP_DIM; v++)
        EXPECT_EQ(map_at(2, v), nullptr);
    EXPECT_EQ(dev_vlan_lkup(kernel(), dev, 9), vlan2);
    EXPECT_EQ(dev_vlan_lkup(kernel(), dev, 10), nullptr);
    EXPECT_EQ(dev_vlan_delete(client, dev, 9), 0);
    EXPECT_EQ(dev_vlan_lkup(kernel(), dev, 9), nullptr);
    // An id in range that no slot holds gives ZUTE_NOTFOUND, not the ZUTE_ERROR of an id out of
    // range.
    EXPECT_EQ(dev_vlan_delete(client, dev, 9), ZUTE_NOTFOUND);
}

// An interface index and id that decide which store answers the lookup, with the outcome expected
// there.
struct TwiceCase {
    const char *name;
    int ifindex;
    uint16_t vid;
    bool second_found; // after one delete of two adds
};

class VlanAddedTwice : public DeviceTable, public testing::WithParamInterface<TwiceCase> {};

// An add does not look for the id among the used slots, so the same id fills slots 0 and 1. A
// delete frees only the first match, in place, which is why rec can be read again after it.
TEST_P(VlanAddedTwice, takes_two_slots_and_one_delete_frees_the_first)
{
    const TwiceCase &c = GetParam();
    struct net_device *dev = registered(c.ifindex);
    ASSERT_EQ(dev_vlan_add(client, dev, c.vid, vlan1), 0);
    ASSERT_EQ(dev_vlan_add(client, dev, c.vid, vlan2), 0);
    const vok_dev_t *rec = dev_lkup(client, dev);
    EXPECT_EQ(rec->vlans[0].vdev, vlan1);
    EXPECT_EQ(rec->vlans[1].vdev, vlan2);

    EXPECT_EQ(dev_vlan_delete(client, dev, c.vid), 0);
    EXPECT_EQ(rec->vlans[0].vdev, nullptr);
    EXPECT_EQ(rec->vlans[0].vid, 0);
    // From the slots, the second add now answers. In the map there is one element per index and
    // id, and the delete cleared it, so the lookup gives null although the id was added twice.
    EXPECT_EQ(dev_vlan_lkup(kernel(), dev, c.vid), c.second_found ? vlan2 : nullptr);
}

// Both numbers must be small for the map to answer: index 2 with id 12 and index 9 with id 3 each
// fall back to the slots, while index 2 with id 3 does not.
INSTANTIATE_TEST_SUITE_P(Cases, VlanAddedTwice,
                         testing::Values(TwiceCase{"id_from_the_slots", 2, 12, true},
                                         TwiceCase{"id_in_the_map", 2, 3, false},
                                         TwiceCase{"index_outside_the_map", 9, 3, true}),
                         CaseName{});

TEST_F(DeviceTable, add_beyond_the_last_slot_stores_only_in_the_map)
{
    struct net_device *dev = registered(2);
    // Repeating one id is enough to fill the record, since each add takes a further slot.
    for (unsigned i = 0; i < VOK_DEV_VLAN_SLOTS; i++)
        ASSERT_EQ(dev_vlan_add(client, dev, 20, vlan2), 0);
    const vok_dev_t *rec = dev_lkup(client, dev);
    // A copy by value, as rec points at the live record and would change along with it.
    const vok_dev_t before = *rec;

    // The result is 0 even though no slot is free and id 21 is outside the map, so a 0 does not
    // prove that a later lookup will find the VLAN.
    EXPECT_EQ(dev_vlan_add(client, dev, 21, vlan1), 0);
    EXPECT_EQ(std::memcmp(rec->vlans, before.vlans, sizeof before.vlans), 0);
    EXPECT_EQ(dev_vlan_lkup(kernel(), dev, 21), nullptr);

    EXPECT_EQ(dev_vlan_add(client, dev, 4, vlan1), 0);
    EXPECT_EQ(dev_vlan_lkup(kernel(), dev, 4), vlan1) << "the map element is set all the same";
    // No slot holds id 4, yet the map element it set must not stay behind.
    EXPECT_EQ(dev_vlan_delete(client, dev, 4), ZUTE_NOTFOUND);
    EXPECT_EQ(map_at(2, 4), nullptr);
    EXPECT_EQ(dev_vlan_lkup(kernel(), dev, 4), nullptr);
}

TEST_F(DeviceTable, vlan_id_0_never_matches_a_free_slot)
{
    // Index 9 keeps id 0 out of the map, so the search through the slots is what gets tested.
    struct net_device *dev = registered(9);
    EXPECT_EQ(dev_vlan_delete(client, dev, 0), ZUTE_NOTFOUND) << "no slot is in use";

    ASSERT_EQ(dev_vlan_add(client, dev, 7, vlan1), 0); // slot 0
    ASSERT_EQ(dev_vlan_add(client, dev, 0, vlan2), 0); // slot 1
    ASSERT_EQ(dev_vlan_delete(client, dev, 7), 0);     // slot 0 is free again, vid 0
    // Both slots now carry vid 0, but slot 0 has no device. A search comparing ids alone would
    // stop there and miss vlan2 in slot 1.
    EXPECT_EQ(dev_vlan_lkup(kernel(), dev, 0), vlan2);
    EXPECT_EQ(dev_vlan_delete(client, dev, 0), 0);
    EXPECT_EQ(dev_lkup(client, dev)->vlans[1].vdev, nullptr);
    EXPECT_EQ(dev_vlan_delete(client, dev, 0), ZUTE_NOTFOUND);
}

TEST_F(DeviceTable, unregister_clears_the_device_row_of_the_map)
{
    struct net_device *dev = registered(2);
    ASSERT_EQ(dev_vlan_add(client, dev, 5, vlan1), 0);
    // Id 0 is the first column, so the row must be cleared from its very start.
    ASSERT_EQ(dev_vlan_add(client, dev, 0, vlan2), 0);
    dev2->ifindex = 3;
    ASSERT_EQ(dev_register(client, dev2, 0), 0);
    ASSERT_EQ(dev_vlan_add(client, dev2, 5, vlan1), 0);

    dev_unregister(client, dev);
    for (uint16_t v = 0; v < VOK_VLAN_MAP_DIM; v++)
        EXPECT_EQ(map_at(2, v), nullptr) << "vid " << v;
    // The device keeps index 2 after its record is gone, and an element left in that row would
    // still be returned here.
    EXPECT_EQ(dev_vlan_lkup(kernel(), dev, 5), nullptr);
    EXPECT_EQ(map_at(3, 5), vlan1) << "other rows stay";

    ASSERT_EQ(dev_register(client, dev, 0), 0);
    EXPECT_EQ(dev_vlan_lkup(kernel(), dev, 5), nullptr) << "a new record starts without VLANs";
}

TEST_F(DeviceTable, vlan_lookup_of_an_unregistered_device_outside_the_map_is_null)
{
    // Set directly and not through registered(), so that no record exists. Outside the map the
    // lookup needs one, and must give null without it.
    dev1->ifindex = 9;
    EXPECT_EQ(dev_vlan_lkup(kernel(), dev1, 9), nullptr);
    EXPECT_EQ(dev_vlan_lkup(kernel(), nullptr, 9), nullptr);
}

TEST_F(DeviceTable, reown_hands_over_only_the_records_of_one_owner)
{
    ASSERT_EQ(dev_register(client, dev1, 0), 0);
    ASSERT_EQ(dev_register(kernel(), dev2, 0), 0);
    // A second instance with its own handle gives a third owner, whose record the hand-over must
    // leave alone.
    osl_t *osh2 = osl_attach("wlan");
    vok_t *second = vok_attach_fn(osh2, "wl0", nullptr, nullptr, nullptr);
    ASSERT_NE(second, nullptr);
    struct net_device *dev3 = netdev_create("wl0", nullptr, nullptr);
    ASSERT_EQ(dev_register(second, dev3, 0), 0);

    // Moves records from client to kernel(). Only the owner changes: the handle stays, because the
    // record's memory is still counted on it.
    dev_reown(kernel(), client, kernel());
    EXPECT_EQ(dev_lkup(kernel(), dev1)->owner, kernel());
    EXPECT_EQ(dev_lkup(kernel(), dev1)->osh, osh) << "the record keeps its handle";
    EXPECT_EQ(dev_lkup(kernel(), dev2)->owner, kernel());
    EXPECT_EQ(dev_lkup(kernel(), dev3)->owner, second);

    // The record goes first, then the instance, so nothing is left on osh2 when it is detached;
    // dev3 is destroyed only once no record refers to it.
    dev_unregister(second, dev3);
    second->fn.detach(second);
    EXPECT_EQ(osl_detach(osh2), 0u);
    netdev_destroy(dev3);
}

TEST_F(DeviceTable, flush_releases_each_record_with_its_own_handle)
{
    ASSERT_EQ(dev_register(client, dev1, 0), 0);
    ASSERT_EQ(dev_register(kernel(), dev2, 0), 0);
    // Counted after both registrations, so the drop by one below is the record of dev2, which
    // kernel() allocated on the null handle.
    const size_t kernel_blocks = osl_blocks(nullptr);
    dev_flush(kernel());
    EXPECT_EQ(*kernel()->dev_list, nullptr);
    EXPECT_EQ(osl_blocks(osh), 1u) << "only the client instance is left on its handle";
    EXPECT_EQ(osl_blocks(nullptr), kernel_blocks - 1);
    dev_flush(kernel()); // an empty list stays empty
}

} // namespace
} // namespace vok::test
