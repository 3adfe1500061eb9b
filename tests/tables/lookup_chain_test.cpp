// Lookups in a chain whose entries differ in a single key field: every field
// takes part in the comparison, in whatever order the lookup reads them.
#include "tables/tables_fixture.hpp"

namespace vok::test {
namespace {

using LookupChain = TablesTest;

// The base tuple and, for each key field, a tuple that differs from it in
// that field alone by 128 of its stored value, which keeps the bucket.
std::vector<vok_ipc_t> one_field_neighbours()
{
    std::vector<vok_ipc_t> recs(6, Conn{}.record());
    recs[1].sip += 128;
    recs[2].dip += 128;
    recs[3].sp = static_cast<uint16_t>(recs[3].sp + 128);
    recs[4].dp = static_cast<uint16_t>(recs[4].dp + 128);
    recs[5].proto = static_cast<uint8_t>(recs[5].proto + 128);
    for (size_t i = 0; i < recs.size(); i++)
        recs[i].vid = static_cast<uint16_t>(i + 1);
    return recs;
}

TEST_F(LookupChain, connection_lookup_tells_apart_tuples_that_differ_in_one_field)
{
    const std::vector<vok_ipc_t> recs = one_field_neighbours();
    const auto bucket = [](const vok_ipc_t &e) {
        return ipc_bucket(e.sip, e.dip, e.proto, e.sp, e.dp);
    };
    for (const vok_ipc_t &r : recs) {
        ASSERT_EQ(bucket(r), bucket(recs[0]));
        vok_ipc_t copy = r;
        ASSERT_EQ(ipc_add(client, &copy), 0);
    }
    for (const vok_ipc_t &r : recs) {
        const vok_ipc_t *e = lookup(client, r);
        ASSERT_NE(e, nullptr) << "vid " << r.vid;
        EXPECT_EQ(e->vid, r.vid);
    }
    // Without the base entry, none of its neighbours answers for it.
    ASSERT_EQ(remove(client, recs[0]), 0);
    EXPECT_EQ(lookup(client, recs[0]), nullptr);
    EXPECT_EQ(remove(client, recs[0]), ZUTE_ERROR);
    EXPECT_EQ(ipc_count(client), 5);
}

TEST_F(LookupChain, bridge_lookup_tells_apart_addresses_that_differ_only_at_either_end)
{
    const Mac base = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    const Mac last_bytes = {0x00, 0x11, 0x22, 0x33, 0x45, 0x54}; // same byte sum
    const Mac first_byte = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}; // byte 0 is not summed
    ASSERT_EQ(brc_bucket(base.data()), brc_bucket(last_bytes.data()));
    ASSERT_EQ(brc_bucket(base.data()), brc_bucket(first_byte.data()));
    vok_brc_t a = bridge(last_bytes, dev1, 1), b = bridge(first_byte, dev1, 2);
    ASSERT_EQ(brc_add(client, &a), 0);
    ASSERT_EQ(brc_add(client, &b), 0);

    EXPECT_EQ(brc_lkup(client, base.data()), nullptr);
    ASSERT_NE(brc_lkup(client, last_bytes.data()), nullptr);
    EXPECT_EQ(brc_lkup(client, last_bytes.data())->vid, 1);
    ASSERT_NE(brc_lkup(client, first_byte.data()), nullptr);
    EXPECT_EQ(brc_lkup(client, first_byte.data())->vid, 2);
}

} // namespace
} // namespace vok::test
