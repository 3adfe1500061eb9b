// Bridge cache: add, update, delete, lookup and the removals by device and
// of everything; connection entries never keep a released bridge entry.
#include <functional>

#include "tables/tables_fixture.hpp"

namespace vok::test {
namespace {

// Drives add, lookup, update and removal through two instances, the fixture's client and kernel(),
// and expects both to see the same entries. Records are built with bridge(), added, and read back
// through the pointer brc_lkup returns, so a test can compare field values as well as which entry
// it got. The parameterised suite also adds connections whose brcp points at bridge entries, runs
// one release function on the bridge cache and then reads each connection's brcp. Chain handling
// is tested with mac_a and mac_a_twin, which share a bucket.
const Mac mac_a = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const Mac mac_a_twin = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}; // differs in byte 0 only
const Mac mac_b = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};

using BridgeCache = TablesTest;

TEST_F(BridgeCache, added_record_is_copied_and_found_through_every_instance)
{
    vok_brc_t rec = bridge(mac_a, dev1, 7, VOK_ACT_TAG);
    // The add and the next lookup go through the instances' fn tables, while the later lookups
    // call brc_lkup directly, so both routes have to reach the same cache.
    ASSERT_EQ(client->fn.brc_add(client, &rec), 0);
    // A cache that kept the pointer instead of a copy would now show 99 where 7 is expected below.
    rec.vid = 99; // the caller may reuse its record

    vok_brc_t *e = kernel()->fn.brc_lkup(kernel(), mac_a.data());
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e, &rec);
    EXPECT_EQ(e->vid, 7);
    EXPECT_EQ(e->txifp, dev1);
    EXPECT_EQ(e->action, VOK_ACT_TAG);
    // The same pointer, not just equal contents: the instances share one entry.
    EXPECT_EQ(brc_lkup(client, mac_a.data()), e);
    EXPECT_EQ(brc_lkup(client, mac_b.data()), nullptr);
}

TEST_F(BridgeCache, lookup_reads_an_address_at_any_alignment)
{
    vok_brc_t rec = bridge(mac_a, dev1);
    ASSERT_EQ(brc_add(client, &rec), 0);
    // The aligned buffer makes offsets 1 to 3 misaligned for a 4-byte read, with 2 still aligned
    // for 16-bit reads. The last address ends at byte 9 of 12.
    alignas(4) uint8_t frame[12] = {};
    for (unsigned offset = 1; offset < 4; offset++) {
        std::memcpy(frame + offset, mac_a.data(), 6);
        EXPECT_NE(brc_lkup(client, frame + offset), nullptr) << "offset " << offset;
    }
}

TEST_F(BridgeCache, present_address_is_refused_even_for_another_device)
{
    vok_brc_t first = bridge(mac_a, dev1, 3, VOK_ACT_STRIP);
    ASSERT_EQ(brc_add(kernel(), &first), 0);
    // The stamp is set on the stored entry, after the add, so that a refused add that rewrote the
    // entry would show up as a lost 1234.
    brc_lkup(kernel(), mac_a.data())->live = 1234;
    // Taken with the first entry already stored, so the count must come back to exactly this value
    // after the refusal.
    const size_t blocks = osl_total_blocks();

    vok_brc_t second = bridge(mac_a, dev2, 4, VOK_ACT_TAG);
    EXPECT_EQ(brc_add(client, &second), ZUTE_ERROR);
    const vok_brc_t *e = brc_lkup(kernel(), mac_a.data());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->txifp, dev1);
    EXPECT_EQ(e->vid, 3);
    EXPECT_EQ(e->action, VOK_ACT_STRIP);
    EXPECT_EQ(e->live, 1234u);
    EXPECT_EQ(osl_total_blocks(), blocks) << "the refused copy is released";
}

TEST_F(BridgeCache, addresses_of_one_bucket_are_found_and_removed_independently)
{
    // A precondition of the test: if the two addresses hashed apart, the removals below would not
    // exercise a chain at all.
    ASSERT_EQ(brc_bucket(mac_a.data()), brc_bucket(mac_a_twin.data()));
    vok_brc_t a = bridge(mac_a, dev1, 1), twin = bridge(mac_a_twin, dev2, 2);
    ASSERT_EQ(brc_add(client, &a), 0);
    ASSERT_EQ(brc_add(client, &twin), 0);

    EXPECT_EQ(brc_lkup(client, mac_a.data())->vid, 1);
    EXPECT_EQ(brc_lkup(client, mac_a_twin.data())->vid, 2);
    // The twin was added last and so precedes mac_a. Its removal has to leave the bucket pointing
    // at mac_a's entry, which the lookup two lines down confirms.
    EXPECT_EQ(brc_delete(kernel(), mac_a_twin.data()), 0); // the head of the chain
    EXPECT_EQ(brc_lkup(client, mac_a_twin.data()), nullptr);
    EXPECT_EQ(brc_lkup(client, mac_a.data())->vid, 1);
    EXPECT_EQ(brc_delete(kernel(), mac_a_twin.data()), ZUTE_ERROR) << "already removed";
    EXPECT_EQ(brc_delete(kernel(), mac_a.data()), 0);
    EXPECT_EQ(brc_lkup(client, mac_a.data()), nullptr);
}

TEST_F(BridgeCache, update_moves_an_entry_and_clears_its_live_stamp)
{
    vok_brc_t a = bridge(mac_a, dev1, 1, VOK_ACT_STRIP), twin = bridge(mac_a_twin, dev1, 2);
    ASSERT_EQ(brc_add(client, &a), 0);
    ASSERT_EQ(brc_add(client, &twin), 0); // a now sits behind twin in its chain
    vok_brc_t *e = brc_lkup(client, mac_a.data());
    e->live = 77;

    vok_brc_t moved = bridge(mac_a, dev2, 9, VOK_ACT_TAG);
    // An update that copied the whole record would leave 55 in live and a pointer to this stack
    // record in next. The checks below want 0 and null instead, null because the entry is the tail
    // of its chain.
    moved.live = 55;
    moved.next = &moved; // neither next nor live of the record is used
    EXPECT_EQ(kernel()->fn.brc_update(kernel(), &moved), 0);
    EXPECT_EQ(brc_lkup(client, mac_a.data()), e) << "the entry itself is changed";
    EXPECT_EQ(e->txifp, dev2);
    EXPECT_EQ(e->vid, 9);
    EXPECT_EQ(e->action, VOK_ACT_TAG);
    EXPECT_EQ(e->live, 0u);
    EXPECT_EQ(e->next, nullptr);
    // The predecessor still links to the same entry, so the update changed it in place without
    // relinking the chain.
    EXPECT_EQ(brc_lkup(client, mac_a_twin.data())->next, e);

    // An update of an unknown address fails and must not insert it.
    vok_brc_t absent = bridge(mac_b, dev2);
    EXPECT_EQ(brc_update(client, &absent), ZUTE_ERROR);
    EXPECT_EQ(brc_lkup(client, mac_b.data()), nullptr);
}

TEST_F(BridgeCache, removal_by_device_leaves_other_devices_entries)
{
    vok_brc_t a = bridge(mac_a, dev1), twin = bridge(mac_a_twin, dev2), b = bridge(mac_b, dev1);
    for (vok_brc_t *r : {&a, &twin, &b})
        ASSERT_EQ(brc_add(client, r), 0);
    // mac_a and its twin sit in one chain but on different devices, so the walk has to unlink one
    // and keep the other.
    brc_delete_dev(client, dev1);
    EXPECT_EQ(brc_lkup(client, mac_a.data()), nullptr);
    EXPECT_EQ(brc_lkup(client, mac_b.data()), nullptr);
    EXPECT_NE(brc_lkup(client, mac_a_twin.data()), nullptr);
}

TEST_F(BridgeCache, add_without_memory_changes_nothing)
{
    vok_brc_t rec = bridge(mac_a, dev1);
    const size_t blocks = osl_total_blocks();
    // Makes the next allocation fail, which is the one the add needs for its copy.
    osl_fail_nth_alloc(1);
    EXPECT_EQ(brc_add(client, &rec), ZUTE_ERROR);
    EXPECT_EQ(brc_lkup(client, mac_a.data()), nullptr);
    EXPECT_EQ(osl_total_blocks(), blocks);
}

// A connection's brcp names the bridge entry of its next hop, and the fast
// path writes through it: each way of releasing a bridge entry must clear
// the brcp fields that name it, and only those.
struct ReleaseCase {
    const char *name;
    // The device argument is used by the delete_dev case alone; the other cases ignore it.
    std::function<void(vok_t *vi, struct net_device *dev1)> release;
    // True when the connection to mac_a must still hold its pointer after the release; b_kept says
    // the same for mac_b.
    bool a_kept;
    bool b_kept;
};

class BridgeRelease : public TablesTest, public testing::WithParamInterface<ReleaseCase> {};

TEST_P(BridgeRelease, clears_every_connection_pointer_to_a_released_entry)
{
    vok_brc_t a = bridge(mac_a, dev1), b = bridge(mac_b, dev2);
    ASSERT_EQ(brc_add(client, &a), 0);
    ASSERT_EQ(brc_add(client, &b), 0);
    vok_brc_t *entry_a = brc_lkup(client, mac_a.data());
    vok_brc_t *entry_b = brc_lkup(client, mac_b.data());

    // The three connections differ only in source port; with equal tuples the second add would be
    // refused as a duplicate. The third keeps a null brcp and must still have it afterwards.
    Conn to_a, to_b, direct;
    to_b.sp = 2;
    direct.sp = 3;
    vok_ipc_t rec_a = to_a.record(), rec_b = to_b.record(), rec_direct = direct.record();
    // Set before the add, because the cache takes a copy of the record and later changes to it
    // would not reach the entry.
    rec_a.brcp = entry_a;
    rec_b.brcp = entry_b;
    for (vok_ipc_t *r : {&rec_a, &rec_b, &rec_direct})
        ASSERT_EQ(ipc_add(client, r), 0);

    GetParam().release(client, dev1);

    // The old pointer is compared only where the entry is expected to live on; otherwise the field
    // must be null.
    EXPECT_EQ(lookup(kernel(), rec_a)->brcp, GetParam().a_kept ? entry_a : nullptr);
    EXPECT_EQ(lookup(kernel(), rec_b)->brcp, GetParam().b_kept ? entry_b : nullptr);
    EXPECT_EQ(lookup(kernel(), rec_direct)->brcp, nullptr);
    EXPECT_EQ(bh_depth(), 0);
}

// The entry for mac_a is on dev1 and that for mac_b on dev2, so delete and delete_dev release only
// the first and flush releases both. The last case deletes the twin, which was not added but
// hashes to mac_a's bucket, and must touch neither.
INSTANTIATE_TEST_SUITE_P(
    Kinds, BridgeRelease,
    testing::Values(
        ReleaseCase{"delete", [](vok_t *vi, struct net_device *) { brc_delete(vi, mac_a.data()); },
                    false, true},
        ReleaseCase{"delete_dev",
                    [](vok_t *vi, struct net_device *dev) { brc_delete_dev(vi, dev); }, false, true},
        ReleaseCase{"flush", [](vok_t *vi, struct net_device *) { brc_flush(vi); }, false, false},
        ReleaseCase{"delete_of_another_address",
                    [](vok_t *vi, struct net_device *) { brc_delete(vi, mac_a_twin.data()); }, true,
                    true}),
    CaseName{});

TEST_F(BridgeCache, flush_empties_every_bucket)
{
    vok_brc_t a = bridge(mac_a, dev1), twin = bridge(mac_a_twin, dev2), b = bridge(mac_b, dev1);
    for (vok_brc_t *r : {&a, &twin, &b})
        ASSERT_EQ(brc_add(client, r), 0);
    brc_flush(kernel());
    // Reads the bucket heads themselves, which also catches an entry left where a lookup of these
    // three addresses would not find it.
    for (unsigned i = 0; i < VOK_BRC_BUCKETS; i++)
        EXPECT_EQ(kernel()->brc_tbl[i], nullptr);
    EXPECT_EQ(brc_add(client, &a), 0) << "the emptied cache takes entries again";
}

} // namespace
} // namespace vok::test
