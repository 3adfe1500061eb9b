// Connection cache: add, delete, lookup and count.
#include "platform/byteorder.hpp"
#include "tables/tables_fixture.hpp"

namespace vok::test {
namespace {

using ConnCache = TablesTest;

// Adds connection records through one instance and reads, counts or removes them through others,
// expecting one shared table and one shared count. A Conn holds host-order tuple values and
// record() turns them into a vok_ipc_t; lookup and removal then go by the five tuple fields, while
// fields such as towan or txif are carried along. Further tests cover chains within a bucket,
// failed allocation, entries outliving a client, the tunnelled lookup and the iteration helpers. A
// second instance attached by a test is detached before its OS-layer handle is given back.
TEST_F(ConnCache, added_record_is_copied_and_found_through_every_instance)
{
    vok_ipc_t rec = Conn{}.record();
    rec.txif = dev1;
    rec.action = VOK_ACT_SNAT;
    rec.nat_ip = wire32(ip4(198, 18, 9, 9));
    rec.nat_port = wire16(4000);
    rec.towan = 3;
    ASSERT_EQ(client->fn.ipc_add(client, &rec), 0);
    // Saved before the record is altered, because the comparisons below need the values as they
    // were added.
    const vok_ipc_t original = rec;
    rec.nat_port = 0; // the caller may reuse its record

    for (vok_t *vi : {client, kernel()}) {
        vok_ipc_t *e = vi->fn.ipc_lkup(vi, original.sip, original.dip, original.proto, original.sp,
                                       original.dp);
        ASSERT_NE(e, nullptr);
        // Together with the unchanged nat_port, this shows that the cache stored its own copy.
        EXPECT_NE(e, &rec);
        EXPECT_EQ(e->nat_port, original.nat_port);
        EXPECT_EQ(e->nat_ip, original.nat_ip);
        EXPECT_EQ(e->towan, 3);
        EXPECT_EQ(e->txif, dev1);
    }
}

TEST_F(ConnCache, duplicate_tuple_is_refused_and_the_present_entry_kept)
{
    vok_ipc_t first = Conn{}.record();
    first.nat_ip = wire32(ip4(198, 18, 1, 1));
    first.towan = 5;
    ASSERT_EQ(ipc_add(kernel(), &first), 0);
    // Counted after the first add, so the entry already present is part of the baseline.
    const size_t blocks = osl_total_blocks();

    // Starts as a full copy, so the tuple is identical and only fields outside the key change. The
    // refusal can then be due to the tuple alone, and each changed field would reveal an
    // overwrite.
    vok_ipc_t second = first;
    second.nat_ip = wire32(ip4(198, 18, 2, 2));
    second.towan = 0;
    second.txif = dev2;
    EXPECT_EQ(ipc_add(client, &second), ZUTE_ERROR);

    vok_ipc_t *e = lookup(kernel(), first);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->nat_ip, first.nat_ip);
    EXPECT_EQ(e->towan, 5);
    // The first record never set txif, so anything but null would have come from the refused one.
    EXPECT_EQ(e->txif, nullptr);
    EXPECT_EQ(ipc_count(kernel()), 1);
    EXPECT_EQ(osl_total_blocks(), blocks) << "the refused copy is released";
}

TEST_F(ConnCache, each_key_field_tells_entries_apart)
{
    const Conn base;
    // Each variant differs from the base in a single key field, so a comparison that left out that
    // field would refuse the variant as a duplicate or find the wrong entry.
    Conn other_proto = base, other_sip = base, other_dip = base, other_sp = base, other_dp = base;
    other_proto.proto = proto_udp;
    other_sip.sip = ip4(198, 18, 0, 2);
    other_dip.dip = ip4(198, 19, 0, 2);
    other_sp.sp = 1026;
    other_dp.dp = 81;
    const Conn all[] = {base, other_proto, other_sip, other_dip, other_sp, other_dp};

    for (const Conn &c : all) {
        vok_ipc_t rec = c.record();
        ASSERT_EQ(ipc_add(client, &rec), 0);
    }
    EXPECT_EQ(ipc_count(client), 6);
    for (const Conn &gone : all) {
        SCOPED_TRACE(testing::Message() << "removing sp " << gone.sp << " dp " << gone.dp);
        EXPECT_EQ(remove(kernel(), gone.record()), 0);
        EXPECT_EQ(lookup(kernel(), gone.record()), nullptr);
        EXPECT_EQ(remove(kernel(), gone.record()), ZUTE_ERROR) << "already removed";
        // Putting the entry back means each removal runs with the other five entries present. The
        // add also succeeds only if the tuple is really gone.
        vok_ipc_t back = gone.record();
        ASSERT_EQ(ipc_add(kernel(), &back), 0);
    }
    for (const Conn &c : all)
        EXPECT_NE(lookup(client, c.record()), nullptr);
}

TEST_F(ConnCache, entries_of_one_bucket_are_found_and_removed_independently)
{
    // Raising the stored sip by 128 keeps the bucket.
    vok_ipc_t recs[3];
    for (unsigned i = 0; i < 3; i++) {
        recs[i] = Conn{}.record();
        // The addition works on the value as stored, not on the host-order address, giving offsets
        // of 0, 128 and 256.
        recs[i].sip += 128 * i;
        recs[i].vid = static_cast<uint16_t>(i + 1);
        ASSERT_EQ(ipc_add(client, &recs[i]), 0);
    }
    const auto bucket = [](const vok_ipc_t &e) {
        return ipc_bucket(e.sip, e.dip, e.proto, e.sp, e.dp);
    };
    // Verifies the assumption about the hash; without a shared bucket the removals below would not
    // test a chain.
    ASSERT_EQ(bucket(recs[0]), bucket(recs[1]));
    ASSERT_EQ(bucket(recs[0]), bucket(recs[2]));

    for (unsigned gone : {1u, 2u, 0u}) { // middle, then the head, then the tail
        EXPECT_EQ(remove(kernel(), recs[gone]), 0);
        EXPECT_EQ(lookup(kernel(), recs[gone]), nullptr);
        // Marks the local record as gone so that the inner loop skips it. The real vids are 1 to
        // 3, so zero cannot be mistaken for one.
        recs[gone].vid = 0;
        for (const vok_ipc_t &r : recs) {
            if (!r.vid)
                continue;
            vok_ipc_t *e = lookup(kernel(), r);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->vid, r.vid);
        }
    }
    EXPECT_EQ(ipc_count(kernel()), 0);
}

TEST_F(ConnCache, count_is_the_same_through_every_instance)
{
    // The second client gets an OS-layer handle of its own, which has to be given back after the
    // client is detached.
    osl_t *osh2 = osl_attach("wlan");
    vok_t *second = vok_attach_fn(osh2, "wl0", nullptr, nullptr, nullptr);
    ASSERT_NE(second, nullptr);
    vok_t *const adders[] = {kernel(), client, second, client, kernel()};
    int n = 0;
    for (vok_t *vi : adders) {
        Conn c;
        // Ports run from 2000 to 2004, one for each add, so none of the five is refused as a
        // duplicate.
        c.sp = static_cast<uint16_t>(2000 + n);
        vok_ipc_t rec = c.record();
        ASSERT_EQ(vi->fn.ipc_add(vi, &rec), 0);
        n++;
        for (vok_t *asked : {kernel(), client, second})
            EXPECT_EQ(asked->fn.ipc_count(asked), n);
    }
    // The clients' own counters stay at zero although ipc_count reports the full number through
    // them, so code must call ipc_count and not read this field on a client.
    EXPECT_EQ(client->ipc_entries, 0);
    EXPECT_EQ(second->ipc_entries, 0);

    Conn c;
    // Port 2001 was the second add, made through client. It is deleted through second and must
    // then be missing for client too, leaving four of the five.
    c.sp = 2001;
    EXPECT_EQ(second->fn.ipc_delete(second, c.record().sip, c.record().dip, proto_tcp,
                                    c.record().sp, c.record().dp),
              0);
    EXPECT_EQ(remove(client, c.record()), ZUTE_ERROR);
    EXPECT_EQ(ipc_count(kernel()), n - 1);

    second->fn.detach(second);
    EXPECT_EQ(osl_detach(osh2), 0u);
}

TEST_F(ConnCache, add_without_memory_changes_nothing)
{
    vok_ipc_t rec = Conn{}.record();
    const size_t blocks = osl_total_blocks();
    // Only the next allocation fails. The add must leave the table, the count and the block total
    // as they were, and the repeated add at the end succeeds.
    osl_fail_nth_alloc(1);
    EXPECT_EQ(ipc_add(client, &rec), ZUTE_ERROR);
    EXPECT_EQ(lookup(client, rec), nullptr);
    EXPECT_EQ(ipc_count(client), 0);
    EXPECT_EQ(osl_total_blocks(), blocks);
    EXPECT_EQ(ipc_add(client, &rec), 0) << "the next add has memory again";
}

// Entries outlive the client they came through: they must not be kept on
// its OS-layer handle, which the driver gives back when it goes.
TEST_F(ConnCache, entries_outlive_the_handle_of_the_client_that_added_them)
{
    osl_t *osh2 = osl_attach("wlan");
    vok_t *second = vok_attach_fn(osh2, "wl0", nullptr, nullptr, nullptr);
    ASSERT_NE(second, nullptr);
    // The baseline is read after the attach, so blocks the attach itself took on this handle are
    // not held against the adds.
    const size_t client_blocks = osl_blocks(osh2);
    vok_ipc_t rec = Conn{}.record();
    vok_brc_t br = bridge({0x02, 0, 0, 0, 0, 1}, dev1);
    ASSERT_EQ(second->fn.ipc_add(second, &rec), 0);
    ASSERT_EQ(second->fn.brc_add(second, &br), 0);
    // Neither add may leave a block on the client's handle; the entries have to be allocated
    // elsewhere.
    EXPECT_EQ(osl_blocks(osh2), client_blocks);

    second->fn.detach(second);
    EXPECT_EQ(osl_detach(osh2), 0u);
    // Both lookups run after the client and its handle are gone.
    EXPECT_NE(lookup(kernel(), rec), nullptr);
    EXPECT_NE(brc_lkup(kernel(), br.ea), nullptr);
    EXPECT_EQ(remove(client, rec), 0) << "released through another instance";
    // The unload releases the bridge entry; the fixture checks every handle.
}

// A packet in a tunnel has been source-translated already: the entry that
// translates its source is found by its translated address and port where
// those are set; any other entry only by its own tuple.
TEST_F(ConnCache, tunnelled_lookup_finds_the_entry_by_the_tuple_it_travels_with)
{
    // Converted once to wire order, since these values go straight into records and tuples.
    const uint32_t host = wire32(ip4(192, 168, 1, 10)), wan = wire32(ip4(198, 18, 0, 2));
    const uint16_t host_port = wire16(40001), wan_port = wire16(61001);
    struct Case {
        const char *name;
        // The action and nat fields are stored in the entry; the sip and sp that follow are the
        // source the lookup asks for.
        uint32_t action, nat_ip;
        uint16_t nat_port;
        uint32_t sip;
        uint16_t sp;
        bool found;
    } cases[] = {
        {"snat_by_translated_tuple", VOK_ACT_SNAT, wan, wan_port, wan, wan_port, true},
        {"snat_not_by_its_own_tuple", VOK_ACT_SNAT, wan, wan_port, host, host_port, false},
        {"snat_without_nat_ip_keeps_the_address", VOK_ACT_SNAT, 0, wan_port, host, wan_port, true},
        {"snat_without_nat_port_keeps_the_port", VOK_ACT_SNAT, wan, 0, wan, host_port, true},
        {"dnat_by_its_own_tuple", VOK_ACT_DNAT, wan, wan_port, host, host_port, true},
        {"dnat_not_by_the_nat_fields", VOK_ACT_DNAT, wan, wan_port, wan, wan_port, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vok_ipc_t rec = Conn{}.record();
        rec.sip = host;
        rec.sp = host_port;
        rec.action = c.action;
        rec.nat_ip = c.nat_ip;
        rec.nat_port = c.nat_port;
        ASSERT_EQ(ipc_add(client, &rec), 0);
        // The protocol comes last in this struct, whereas ipc_lkup takes it third, between the
        // addresses and the ports.
        const vok_conn_tuple_t tuple{c.sip, rec.dip, c.sp, rec.dp, rec.proto};
        vok_ipc_t *found = ipc_lkup_tunnelled(client, tuple);
        // The ordinary lookup by the entry's own tuple supplies the expected pointer, so a hit
        // must return that very entry.
        EXPECT_EQ(found, c.found ? lookup(client, rec) : nullptr);
        // The entry is TCP, so the same addresses and ports under UDP must find nothing, whatever
        // the case expects above.
        vok_conn_tuple_t other_proto = tuple;
        other_proto.proto = proto_udp;
        EXPECT_EQ(ipc_lkup_tunnelled(client, other_proto), nullptr);
        // The cases share one stored tuple, so the next add would be refused if this entry stayed.
        ASSERT_EQ(remove(client, rec), 0);
    }
    EXPECT_EQ(ipc_lkup_tunnelled(nullptr, {}), nullptr);
}

// The walk visits every entry once, stops when asked, and finds nothing in
// a cache that does not exist.
TEST_F(ConnCache, iteration_visits_every_entry_and_stops_when_asked)
{
    for (uint16_t port = 1; port <= 300; port++) {
        Conn c;
        c.sp = port;
        vok_ipc_t rec = c.record();
        ASSERT_EQ(ipc_add(client, &rec), 0);
    }
    // The sum backs up the count: 300 visits could hide one entry seen twice and another missed,
    // but ports 1 to 300 must add up to 45150.
    unsigned visits = 0, sum = 0;
    EXPECT_TRUE(ipc_for_each(client->ipc_tbl, [&](vok_ipc_t &e) {
        visits++;
        sum += ntoh16(e.sp);
        return true;
    }));
    EXPECT_EQ(visits, 300u);
    EXPECT_EQ(sum, 300u * 301u / 2);

    visits = 0;
    // The callback returns false on its seventh call, and the walk must stop at once and return
    // false itself.
    EXPECT_FALSE(ipc_for_each(client->ipc_tbl, [&](vok_ipc_t &) { return ++visits < 7; }));
    EXPECT_EQ(visits, 7u);

    const vok_ipc_t *e = ipc_find_if(client->ipc_tbl,
                                     [](const vok_ipc_t &c) { return ntoh16(c.sp) == 123; });
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ntoh16(e->sp), 123);
    EXPECT_EQ(ipc_find_if(client->ipc_tbl, [](const vok_ipc_t &) { return false; }), nullptr);
    // The callback would stop the walk if it were called, so a true result means that it was not.
    EXPECT_TRUE(ipc_for_each(nullptr, [](vok_ipc_t &) { return false; }));
}

} // namespace
} // namespace vok::test
