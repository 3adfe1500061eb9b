// The VLAN twins' frames and option, and the bridge entries the path cache
// keeps from route netlink notices.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <vector>

#include "live/live_run.hpp"
#include "live/path_state.hpp"
#include "live/vlan_frames.hpp"

namespace vok::live {
namespace {

// Checks VLAN tagging on raw frame bytes, the parsing of the port:vid option with its optional
// twin name, and what PathCache remembers. The cache is driven in two ways: hand-made link and fdb
// events go in through apply(), while route answers come from the real kernel through poll() and
// drain(). The bridge test depends on the order of its events, since each lookup reflects all the
// events applied before it.
std::vector<uint8_t> untagged_frame()
{
    std::vector<uint8_t> f(60);
    // Each byte starts as its own offset, so a copy shifted by even one byte fails the
    // comparisons.
    for (size_t i = 0; i < f.size(); ++i)
        f[i] = static_cast<uint8_t>(i);
    f[12] = 0x08;
    f[13] = 0x00;
    return f;
}

TEST(VlanFrames, a_tag_added_for_the_twin_is_the_one_read_and_removed)
{
    const std::vector<uint8_t> plain = untagged_frame();
    uint16_t vid = 0;
    EXPECT_FALSE(frame_vlan_id(plain.data(), static_cast<uint32_t>(plain.size()), vid));

    std::vector<uint8_t> tagged(plain.size() + kVlanTagLen);
    ASSERT_EQ(vlan_tag_copy(plain.data(), static_cast<uint32_t>(plain.size()), 10, tagged.data()),
              tagged.size());
    // 0x8100 marks the tag, 0x000a is VLAN 10 with priority 0, and the frame's own type 0x0800
    // follows.
    const uint8_t want_tag[] = {0x81, 0x00, 0x00, 0x0a, 0x08, 0x00};
    EXPECT_EQ(0, memcmp(tagged.data(), plain.data(), 12));
    EXPECT_EQ(0, memcmp(tagged.data() + 12, want_tag, sizeof want_tag));
    EXPECT_EQ(0, memcmp(tagged.data() + 18, plain.data() + 14, plain.size() - 14));

    ASSERT_TRUE(frame_vlan_id(tagged.data(), static_cast<uint32_t>(tagged.size()), vid));
    EXPECT_EQ(vid, 10);
    const uint32_t inner = vlan_untag_in_place(tagged.data(), static_cast<uint32_t>(tagged.size()));
    ASSERT_EQ(inner, plain.size());
    // Removing the tag leaves the payload where it is and moves the two addresses up over the tag,
    // so the plain frame starts kVlanTagLen bytes into the buffer, not at its beginning.
    EXPECT_EQ(0, memcmp(tagged.data() + kVlanTagLen, plain.data(), plain.size()));

    // Priority and CFI bits are not part of the VLAN id; a frame too short
    // for a tag has none.
    tagged = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81, 0x00, 0xf0, 0x0a, 0x08, 0x00};
    // The tag holds 0xf00a; its low 12 bits are 10.
    ASSERT_TRUE(frame_vlan_id(tagged.data(), static_cast<uint32_t>(tagged.size()), vid));
    EXPECT_EQ(vid, 10);
    // A tagged header needs 18 bytes: 12 of addresses, 4 of tag and 2 of inner type.
    EXPECT_FALSE(frame_vlan_id(tagged.data(), 17, vid));
    // 13 bytes end in the middle of the type field, so nothing is written and the length returned
    // is 0.
    EXPECT_EQ(vlan_tag_copy(plain.data(), 13, 10, tagged.data()), 0u);
}

TEST(VlanOption, port_vid_and_an_optional_twin)
{
    struct Case {
        const char *text;
        bool ok;
        const char *port;
        uint16_t vid;
        // Empty means no twin name could be derived: "vt-enp0s31f6.100" has 16 characters, and a
        // Linux interface name holds at most 15.
        const char *twin;
    } cases[] = {
        {"wan0:10", true, "wan0", 10, "vt-wan0.10"},
        {"wan0:4094=isp", true, "wan0", 4094, "isp"},
        {"enp0s31f6:100", true, "enp0s31f6", 100, ""}, // "vt-enp0s31f6.100" is too long
        {"wan0:0", false, "", 0, ""},
        {"wan0:4095", false, "", 0, ""},
        {"wan0:10x", false, "", 0, ""},
        {"wan0:-1", false, "", 0, ""},
        {"wan0:", false, "", 0, ""},
        {"wan0", false, "", 0, ""},
        {":10", false, "", 0, ""},
        {"wan0:10=", false, "", 0, ""},
        {"wan0:10=a-name-far-too-long", false, "", 0, ""},
    };
    for (const Case &c : cases) {
        VlanArg v;
        ASSERT_EQ(parse_vlan_arg(c.text, v), c.ok) << c.text;
        if (!c.ok)
            continue;
        EXPECT_EQ(v.port, c.port) << c.text;
        EXPECT_EQ(v.vid, c.vid) << c.text;
        EXPECT_EQ(twin_name_of(v), c.twin) << c.text;
    }
}

// Bridge 20 and the MAC stay fixed, so events differ only in port, direction and neighbour state.
RtnlEvent fdb_event(int port, bool removed, uint16_t state = NUD_REACHABLE)
{
    RtnlEvent ev;
    ev.kind = RtnlEvent::Kind::fdb;
    ev.removed = removed;
    ev.ifindex = port;
    ev.master = 20;
    ev.neigh.found = ev.neigh.has_mac = true;
    ev.neigh.state = state;
    const uint8_t mac[6] = {2, 0, 0, 0, 1, 2};
    std::memcpy(ev.neigh.mac, mac, 6);
    return ev;
}

TEST(PathCache, bridge_entries_follow_moves_and_only_their_own_removal)
{
    PathCache cache;
    const uint8_t mac[6] = {2, 0, 0, 0, 1, 2};
    RtnlEvent port;
    port.kind = RtnlEvent::Kind::link;
    port.ifindex = port.link.index = 11;
    // Having a port whose master is 20 is what makes 20 a bridge to the cache.
    port.link.master = 20;
    cache.apply(port);
    EXPECT_TRUE(cache.is_bridge(20));
    EXPECT_FALSE(cache.is_bridge(11));

    cache.apply(fdb_event(11, false));
    EXPECT_EQ(cache.fdb_port(20, mac), 11);
    EXPECT_EQ(cache.fdb_port(21, mac), 0) << "another bridge";
    cache.apply(fdb_event(12, false)); // moved
    EXPECT_EQ(cache.fdb_port(20, mac), 12);
    // The new port's entry can be reported before the old one's removal, so a removal counts only
    // if its port matches the stored one; otherwise this would erase port 12.
    cache.apply(fdb_event(11, true)); // a late removal for the old port
    EXPECT_EQ(cache.fdb_port(20, mac), 12);
    cache.apply(fdb_event(12, true));
    EXPECT_EQ(cache.fdb_port(20, mac), 0);
    // The entry was just removed, so a result of 0 shows that the permanent one was not stored.
    cache.apply(fdb_event(11, false, NUD_PERMANENT)); // the bridge's own address
    EXPECT_EQ(cache.fdb_port(20, mac), 0);
}

// Against this host's own kernel (route netlink lookups need no privilege):
// the first question is answered "waiting", the answer arrives on the
// socket, and the next question is answered from memory without a request.
TEST(PathCache, a_route_is_asked_for_once_and_its_answer_read_when_it_arrives)
{
    Rtnl rtnl;
    PathCache cache;
    ASSERT_TRUE(rtnl.open_requests());
    ASSERT_TRUE(cache.open(rtnl));
    uint32_t loopback;
    inet_pton(AF_INET, "127.0.0.1", &loopback);
    EXPECT_TRUE(cache.route(loopback).waiting);
    EXPECT_TRUE(cache.route(loopback).waiting) << "asked once, still waiting";

    std::vector<uint32_t> answered;
    // Waits at most about 5 seconds and stops at the first answer.
    for (int i = 0; i < 50 && answered.empty(); ++i) {
        pollfd p{cache.fd(), POLLIN, 0};
        poll(&p, 1, 100);
        cache.drain([](const RtnlEvent &) {}, [&](uint32_t dst) { answered.push_back(dst); });
    }
    ASSERT_EQ(answered, std::vector<uint32_t>{loopback});
    const RouteLookup r = cache.route(loopback);
    EXPECT_FALSE(r.waiting);
    EXPECT_TRUE(r.answer.found);
    EXPECT_EQ(r.answer.type, RTN_LOCAL);

    // A route change asks again; an unchanged answer is not reported.
    cache.routes_changed();
    answered.clear();
    // All five rounds run, because the point is that no answer is reported even when the kernel
    // has had time to reply.
    for (int i = 0; i < 5; ++i) {
        pollfd p{cache.fd(), POLLIN, 0};
        poll(&p, 1, 50);
        cache.drain([](const RtnlEvent &) {}, [&](uint32_t dst) { answered.push_back(dst); });
    }
    EXPECT_TRUE(answered.empty());
    EXPECT_FALSE(cache.route(loopback).waiting) << "the known answer stays in use";
}

} // namespace
} // namespace vok::live
