// Connection cache bulk removal: masked key, ranges, device, flush.
#include "tables/tables_fixture.hpp"

namespace vok::test {
namespace {

// Runs the connection cache's bulk removals against four fixed entries that SetUp adds before each
// test. A case holds two sets of host-order values, which build() turns into records: key and mask
// for the masked suite, lower and upper bound for the range suite. The removal's return value is
// ZUTE_ERROR whether or not entries went, so the result is judged by remaining(), which looks up
// the four tuples and returns the letters of those still present.
const Mac host1 = {0x02, 0x00, 0x00, 0x00, 0x01, 0x01};
const Mac host2 = {0x02, 0x00, 0x00, 0x00, 0x02, 0x02};
const Mac sa1 = {0x06, 0x10, 0x20, 0x30, 0x40, 0x51};
const Mac sa2 = {0x06, 0x10, 0x20, 0x30, 0x40, 0x52};

// Four connections, named by the letter kept in vid (which no removal
// reads):
//   a  10.0.0.1:80      -> 192.168.1.10:1025  tcp  eth1  host1 sa1  nat 198.18.0.1:4000
//   b  10.0.0.255:443   -> 192.168.1.11:2000  tcp  eth1  host2 sa1  nat 198.18.0.2:4001
//   c  11.0.0.1:53      -> 192.168.1.10:1025  udp  eth2  host1 sa2  nat 198.18.0.1:4002
//   d  192.168.1.20:8080 -> 10.0.0.2:53       udp  eth2  host2 sa2  no translation
struct Entry {
    char name;
    Conn conn;
    // Number passed to device(): 1 for dev1, 2 for dev2.
    int dev;
    Mac dhost;
    Mac sa;
    // Kept in host order like the tuple and converted in SetUp. Zero in both nat fields means no
    // translation, as in entry d.
    uint32_t nat_ip;
    uint16_t nat_port;
};

const Entry entries[] = {
    {'a',
     {ip4(10, 0, 0, 1), ip4(192, 168, 1, 10), proto_tcp, 80, 1025},
     1,
     host1,
     sa1,
     ip4(198, 18, 0, 1),
     4000},
    {'b',
     {ip4(10, 0, 0, 255), ip4(192, 168, 1, 11), proto_tcp, 443, 2000},
     1,
     host2,
     sa1,
     ip4(198, 18, 0, 2),
     4001},
    {'c',
     {ip4(11, 0, 0, 1), ip4(192, 168, 1, 10), proto_udp, 53, 1025},
     2,
     host1,
     sa2,
     ip4(198, 18, 0, 1),
     4002},
    {'d', {ip4(192, 168, 1, 20), ip4(10, 0, 0, 2), proto_udp, 8080, 53}, 2, host2, sa2, 0, 0},
};

// The fields a bound or key names, as host-order values; build() turns them
// into a record the way the caller of the removal would.
struct Fields {
    // Zero doubles as "not named": as a mask it ignores the field, and as both bounds it leaves
    // the field unrestricted.
    uint32_t sip = 0, dip = 0;
    uint16_t sp = 0, dp = 0;
    uint8_t proto = 0;
    uint32_t nat_ip = 0;
    uint16_t nat_port = 0;
    Mac dhost{};
    Mac sa{};
    // Zero becomes a null device, which as a lower bound filters nothing.
    int dev = 0;
};

class ConnBulk : public TablesTest {
protected:
    // A failed add here is fatal, and GoogleTest then skips the test body, so no removal runs
    // against a partly filled table.
    void SetUp() override
    {
        TablesTest::SetUp();
        for (const Entry &e : entries) {
            vok_ipc_t rec = e.conn.record();
            // The letter travels with the entry as a number, 'a' being 97, which lets remaining()
            // confirm that a lookup returned the right entry and not just some entry.
            rec.vid = static_cast<uint16_t>(e.name);
            rec.txif = device(e.dev);
            std::memcpy(rec.dhost, e.dhost.data(), 6);
            std::memcpy(rec.sa, e.sa.data(), 6);
            rec.nat_ip = wire32(e.nat_ip);
            rec.nat_port = wire16(e.nat_port);
            ASSERT_EQ(ipc_add(client, &rec), 0);
        }
    }

    struct net_device *device(int n) const { return n == 1 ? dev1 : n == 2 ? dev2 : nullptr; }

    // Fields not named are filled with a pattern that no removal may read.
    vok_ipc_t build(const Fields &f, uint8_t unread_fill) const
    {
        vok_ipc_t r;
        // The fill has to come first, since the assignments below overwrite the fields that count.
        // A masked removal that also compared vid would test 'a' (0x0061) against key 0x5a5a under
        // mask 0xa5a5, giving 0x0021 against 0, and would wrongly keep the entry.
        std::memset(&r, unread_fill, sizeof r);
        r.sip = wire32(f.sip);
        r.dip = wire32(f.dip);
        r.sp = wire16(f.sp);
        r.dp = wire16(f.dp);
        r.proto = f.proto;
        r.nat_ip = wire32(f.nat_ip);
        r.nat_port = wire16(f.nat_port);
        std::memcpy(r.dhost, f.dhost.data(), 6);
        std::memcpy(r.sa, f.sa.data(), 6);
        r.txif = device(f.dev);
        return r;
    }

    // The names of the entries still in the cache, checked against the count.
    std::string remaining() const
    {
        // Letters are appended in table order, so the expected strings in the cases must be in the
        // order a, b, c, d.
        std::string names;
        for (const Entry &e : entries)
            if (vok_ipc_t *found = lookup(kernel(), e.conn.record())) {
                EXPECT_EQ(found->vid, e.name);
                names += e.name;
            }
        // The stored count must agree with what the lookups find; a removal that unlinked an entry
        // without counting it down would fail here.
        EXPECT_EQ(ipc_count(kernel()), static_cast<int>(names.size()));
        return names;
    }
};

struct BulkCase {
    const char *name;
    // One shape serves both suites, and the suite decides how the pair is read.
    Fields first;  // key, or lower bound
    Fields second; // mask, or upper bound
    const char *left;
};

class MaskedRemoval : public ConnBulk, public testing::WithParamInterface<BulkCase> {};

TEST_P(MaskedRemoval, removes_entries_equal_to_the_key_where_the_mask_is_set)
{
    const BulkCase &c = GetParam();
    const vok_ipc_t key = build(c.first, 0x5a);
    const vok_ipc_t mask = build(c.second, 0xa5);
    // ZUTE_ERROR is expected in each case, including those that remove entries.
    EXPECT_EQ(ipc_delete_multi(client, &key, &mask), ZUTE_ERROR);
    EXPECT_EQ(remaining(), c.left);
}

const Mac all_ones = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

INSTANTIATE_TEST_SUITE_P(
    Cases, MaskedRemoval,
    testing::Values(BulkCase{"all_zero_mask_removes_everything", {}, {}, ""},
                    BulkCase{"mask_matching_nothing_removes_nothing",
                             {.sip = ip4(172, 16, 0, 1)},
                             {.sip = 0xffffffff},
                             "abcd"},
                    BulkCase{"full_dhost_mask_removes_that_host_whatever_the_tuple",
                             {.sip = ip4(1, 2, 3, 4), .sp = 9, .dhost = host1},
                             {.dhost = all_ones},
                             "bd"},
                    BulkCase{"prefix_mask_on_sip",
                             {.sip = ip4(10, 0, 0, 77)},
                             {.sip = ip4(255, 255, 255, 0)},
                             "cd"},
                    BulkCase{"sa_bytes_are_masked_one_by_one",
                             {.sa = {0xee, 0xee, 0xee, 0xee, 0xee, 0x52}},
                             {.sa = {0, 0, 0, 0, 0, 0xff}},
                             "ab"},
                    BulkCase{"dip_and_dp_together",
                             {.dip = ip4(192, 168, 1, 10), .dp = 1025},
                             {.dip = 0xffffffff, .dp = 0xffff},
                             "bd"},
                    BulkCase{"proto", {.proto = proto_udp}, {.proto = 0xff}, "ab"},
                    BulkCase{"low_byte_of_sp", {.sp = 0x0150}, {.sp = 0x00ff}, "bcd"},
                    BulkCase{"nat_ip_and_nat_port",
                             {.nat_ip = ip4(198, 18, 0, 1), .nat_port = 4000},
                             {.nat_ip = 0xffffffff, .nat_port = 0xffff},
                             "bcd"}),
    CaseName{});

class RangeRemoval : public ConnBulk, public testing::WithParamInterface<BulkCase> {};

TEST_P(RangeRemoval, removes_entries_inside_every_bounded_field)
{
    const BulkCase &c = GetParam();
    const vok_ipc_t lower = build(c.first, 0x5a);
    vok_ipc_t upper = build(c.second, 0xa5);
    // The upper record's device and addresses are not read.
    upper.txif = dev1;
    // The filler differs from the addresses of all four entries, so comparing it would keep
    // entries that a case expects to lose.
    std::memset(upper.sa, 0x77, sizeof upper.sa);
    std::memset(upper.dhost, 0x77, sizeof upper.dhost);
    EXPECT_EQ(ipc_delete_range(client, &lower, &upper), ZUTE_ERROR);
    EXPECT_EQ(remaining(), c.left);
}

// Bounds are inclusive and compared as host-order numbers. For ports 1 to 1024 the entries with
// 80, 443 and 53 go and 8080 stays; on a little-endian machine the stored bytes would read as 256
// to 4, an empty range. A zero lower bound still limits from above: 0 to 100 removes 80 and 53 but
// not 443. A zero upper bound is open only when the lower one is zero too, so 80 to 0 matches
// nothing. Device, dhost and sa come from the lower record and must be equal.
INSTANTIATE_TEST_SUITE_P(
    Cases, RangeRemoval,
    testing::Values(
        BulkCase{"all_zero_bounds_remove_everything", {}, {}, ""},
        BulkCase{
            "address_range_is_numeric", {.sip = ip4(10, 0, 0, 0)}, {.sip = ip4(10, 0, 0, 255)}, "cd"},
        BulkCase{"port_range_is_numeric", {.sp = 1}, {.sp = 1024}, "d"},
        BulkCase{"zero_lower_bound_admits_up_to_the_upper", {.sp = 0}, {.sp = 100}, "bd"},
        BulkCase{
            "zero_value_lies_in_a_range_from_zero", {.nat_ip = 0}, {.nat_ip = ip4(198, 18, 0, 1)}, "b"},
        BulkCase{"non_zero_lower_with_zero_upper_admits_nothing", {.sp = 80}, {.sp = 0}, "abcd"},
        BulkCase{"proto_range", {.proto = proto_tcp}, {.proto = proto_tcp}, "cd"},
        BulkCase{"dip_and_dp_ranges",
                 {.dip = ip4(192, 168, 1, 10), .dp = 1025},
                 {.dip = ip4(192, 168, 1, 10), .dp = 1025},
                 "bd"},
        BulkCase{"nat_ip_range", {.nat_ip = ip4(198, 18, 0, 1)}, {.nat_ip = ip4(198, 18, 0, 1)}, "bd"},
        BulkCase{"nat_port_range", {.nat_port = 4001}, {.nat_port = 4002}, "ad"},
        BulkCase{"lower_device_filters", {.dev = 1}, {}, "cd"},
        BulkCase{"lower_device_and_a_range_both_apply", {.sp = 50, .dev = 2}, {.sp = 60}, "abd"},
        BulkCase{"lower_dhost_must_equal", {.dhost = host1}, {}, "bd"},
        BulkCase{"lower_sa_must_equal", {.sa = sa2}, {}, "ab"}),
    CaseName{});

TEST_F(ConnBulk, missing_records_are_refused_before_anything_is_removed)
{
    // An all-zero record used as both key and mask, or as both bounds, matches everything. A call
    // that wrongly went ahead would therefore empty the table, and the final check would notice.
    const vok_ipc_t any = build({}, 0);
    EXPECT_EQ(ipc_delete_multi(client, nullptr, &any), ZUTE_BADARG);
    EXPECT_EQ(ipc_delete_multi(client, &any, nullptr), ZUTE_BADARG);
    EXPECT_EQ(ipc_delete_range(client, nullptr, &any), ZUTE_BADARG);
    EXPECT_EQ(ipc_delete_range(client, &any, nullptr), ZUTE_BADARG);
    // The instance is checked as well as the two records.
    EXPECT_EQ(ipc_delete_multi(nullptr, &any, &any), ZUTE_BADARG);
    EXPECT_EQ(ipc_delete_range(nullptr, &any, &any), ZUTE_BADARG);
    EXPECT_EQ(remaining(), "abcd");
}

TEST_F(ConnBulk, removal_by_device_leaves_other_devices_entries)
{
    // dev1 carries a and b, so the two entries on dev2 remain.
    ipc_delete_dev(client, dev1);
    EXPECT_EQ(remaining(), "cd");
    // A null device is an ordinary value to match here, not a wildcard, so nothing is removed.
    ipc_delete_dev(client, nullptr); // no entry without egress device
    EXPECT_EQ(remaining(), "cd");
}

TEST_F(ConnBulk, flush_empties_every_bucket)
{
    ipc_flush(client);
    EXPECT_EQ(remaining(), "");
    // Looks at the bucket heads directly, through the other instance, since remaining() knows only
    // the four tuples.
    for (unsigned b = 0; b < VOK_IPC_BUCKETS; b++)
        EXPECT_EQ(kernel()->ipc_tbl[b], nullptr);
    ipc_flush(kernel()); // an empty table stays empty
    EXPECT_EQ(ipc_count(kernel()), 0);
}

} // namespace
} // namespace vok::test
