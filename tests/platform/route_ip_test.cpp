// The output-route table and the IPv4 header services of the platform.
#include <gtest/gtest.h>

#include "platform/byteorder.hpp"
#include "platform/checksum.h"
#include "platform/ip.h"
#include "platform/route.h"
#include "platform/skbuff.h"
#include "support/frame_checks.hpp"
#include "support/module_fixture.hpp"

namespace vok::test {
namespace {

// Checks the route table and the IPv4 helpers against known addresses and packets. A route added
// with route_add is found by ip_route_output_key, which hands out one reference, and ip_rt_put
// gives it back; route_refs_held shows the balance. Addresses go in and come out in wire order.
// The IpServices tests do not use this fixture, so they reset the model themselves.
class RouteModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The resets must come before netdev_create, because a kernel reset drops the devices and
        // would leave dev dangling. There is no TearDown: what a test leaves behind goes with the
        // next reset.
        kernel_model_reset();
        route_model_reset();
        dev = netdev_create("wan0", nullptr, nullptr);
    }

    // Takes the address in host order and converts it; the other key fields stay zero.
    rt_key key_to(uint32_t daddr)
    {
        rt_key k{};
        k.daddr = wire32(daddr);
        return k;
    }

    struct net_device *dev = nullptr;
    const unsigned char neigh[6] = {2, 0, 0, 0, 0, 9};
};

TEST_F(RouteModel, lookup_takes_a_reference_that_put_gives_back)
{
    rtable *added = route_add(wire32(ip4(198, 18, 0, 2)), dev, neigh, wire32(ip4(198, 18, 0, 1)), 61);
    rtable *rt = nullptr;
    const rt_key k = key_to(ip4(198, 18, 0, 2));
    ASSERT_EQ(ip_route_output_key(&rt, &k), 0);
    EXPECT_EQ(rt, added);
    EXPECT_EQ(rt->dev, dev);
    EXPECT_EQ(rt->rt_src, wire32(ip4(198, 18, 0, 1)));
    EXPECT_EQ(rt->rt_dst, wire32(ip4(198, 18, 0, 2)));
    EXPECT_EQ(rt->hoplimit, 61u);
    EXPECT_EQ(route_refs_held(), 1u);
    ip_rt_put(rt);
    ip_rt_put(nullptr);
    EXPECT_EQ(route_refs_held(), 0u);
}

TEST_F(RouteModel, missing_route_and_armed_failure_answer_unreachable)
{
    route_add(wire32(ip4(198, 18, 0, 2)), dev, neigh, 0, 64);
    // Starts as a junk non-null pointer, so the null check below proves that a failed lookup
    // clears the result.
    rtable *rt = reinterpret_cast<rtable *>(0x1);
    const rt_key other = key_to(ip4(198, 18, 0, 3));
    EXPECT_EQ(ip_route_output_key(&rt, &other), -ENETUNREACH);
    EXPECT_EQ(rt, nullptr);
    const rt_key k = key_to(ip4(198, 18, 0, 2));
    // Counts from here, not from the start of the test: the next lookup works and the one after it
    // fails.
    route_fail_nth_lookup(2);
    ASSERT_EQ(ip_route_output_key(&rt, &k), 0);
    ip_rt_put(rt);
    EXPECT_EQ(ip_route_output_key(&rt, &k), -ENETUNREACH);
    ASSERT_EQ(ip_route_output_key(&rt, &k), 0) << "the failure fires once";
    ip_rt_put(rt);
    EXPECT_EQ(route_refs_held(), 0u);
    // Failed lookups count too: one for the missing address and three for the known one.
    EXPECT_EQ(route_lookup_count(), 4u);
}

TEST_F(RouteModel, removed_route_stays_usable_by_its_holder_and_is_no_longer_found)
{
    rtable *added = route_add(wire32(ip4(198, 18, 0, 2)), dev, neigh, 0, 64);
    rtable *rt = nullptr;
    const rt_key k = key_to(ip4(198, 18, 0, 2));
    ASSERT_EQ(ip_route_output_key(&rt, &k), 0);
    // Takes the route out of the table while rt still holds a reference, so the entry must stay
    // valid until the ip_rt_put below.
    route_del(added);
    rtable *again = nullptr;
    EXPECT_EQ(ip_route_output_key(&again, &k), -ENETUNREACH);
    EXPECT_EQ(rt->dev, dev);
    ip_rt_put(rt);
}

TEST_F(RouteModel, releasing_more_often_than_looking_up_is_fatal)
{
    rtable *added = route_add(wire32(ip4(198, 18, 0, 2)), dev, neigh, 0, 64);
    // Adding a route hands out no reference, so this first put already has nothing to give back.
    EXPECT_DEATH(ip_rt_put(added), "released more often");
}

TEST(IpServices, header_checksum_and_identification_are_written_in_place)
{
    kernel_model_reset();
    route_model_reset();
    rtable *rt = route_add(1, nullptr, nullptr, 0, 64);
    Bytes pkt = build_ipv4(Ipv4Spec{});
    pkt[10] = 0x12; // a stale checksum
    __ip_select_ident(pkt.data(), rt, 0);
    const uint16_t first = load_be16(&pkt[4]);
    // Comes after the identification is written, since the checksum covers those bytes too. The
    // later __ip_select_ident calls change them again, and the checksum is not looked at after
    // that.
    ip_send_check(pkt.data());
    EXPECT_EQ(ipv4_header_csum(pkt.data(), pkt.size()), Csum::valid);
    // Writes first + 1 and reserves two more numbers, first + 2 and first + 3, so the next call
    // gets first + 4.
    __ip_select_ident(pkt.data(), rt, 2);
    EXPECT_EQ(load_be16(&pkt[4]), static_cast<uint16_t>(first + 1));
    __ip_select_ident(pkt.data(), rt, 0);
    EXPECT_EQ(load_be16(&pkt[4]), static_cast<uint16_t>(first + 4)) << "two fragments reserved";
}

TEST(IpServices, packet_sum_covers_the_range_and_refuses_one_outside_the_data)
{
    kernel_model_reset();
    const Bytes data = {1, 2, 3, 4, 5, 6, 7};
    struct sk_buff *skb = skb_alloc_rx(data.data(), static_cast<unsigned>(data.size()), 0);
    // Offset 1 and length 5 cover the bytes 2 to 6; the last argument is the sum to start from.
    EXPECT_EQ(skb_checksum(skb, 1, 5, 7), csum_partial(data.data() + 1, 5, 7));
    // 3 + 5 = 8 reaches one byte past the 7 bytes of data.
    EXPECT_DEATH(skb_checksum(skb, 3, 5, 0), "outside");
    kfree_skb(skb);
}

} // namespace
} // namespace vok::test
