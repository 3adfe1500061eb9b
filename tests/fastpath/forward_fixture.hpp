// A client with two capturing devices, helpers to fill the caches, and
// runners that send one built frame through `forward`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/netdevice.h"
#include "platform/skbuff.h"
#include "support/frame_checks.hpp"
#include "support/module_fixture.hpp"

namespace vok::test {

// What a test device does with the packets its transmit entry is given.
enum class DriverMode { free_it, keep_it, busy };

// The transmit entry of a test device records each frame and then frees,
// keeps or refuses the packet as its mode says.
struct CaptureDriver {
    DriverMode mode = DriverMode::free_it;
    std::vector<Bytes> frames;
    std::vector<uint32_t> priorities;
    std::vector<struct sk_buff *> kept; // freed by the fixture at tear-down
    // What the packet looked like inside the transmit entry.
    struct net_device *seen_dev = nullptr;
    unsigned char *seen_mac_header = nullptr;
    unsigned char *seen_data = nullptr;
    int seen_users = 0;
    // Called at the end of the transmit entry, if set.
    void (*after_xmit)(struct sk_buff *skb, void *arg) = nullptr;
    void *after_xmit_arg = nullptr;
};

CaptureDriver &driver_of(struct net_device *dev);
struct net_device *make_capture_device(const char *name, CaptureDriver *drv);

// The result of one frame sent through forward.
struct ForwardRun {
    int rc = 0;
    struct sk_buff *skb = nullptr; // still owned by the caller when rc != 0
    std::string moved;             // counters that moved, CounterSnapshot::moved()
};

class ForwardTest : public AttachedClient {
protected:
    void SetUp() override;
    void TearDown() override;

    // Connection entry for the frame's tuple as the builder writes it.
    vok_ipc_t conn_for(const Ipv4Spec &ip, uint32_t action) const;
    void add_conn(const vok_ipc_t &rec);
    void add_bridge(const Mac &ea, struct net_device *dev, uint16_t vid = 0, uint32_t action = 0);
    // Registers `real` (once) and a VLAN device on it; returns the VLAN device.
    struct net_device *add_vlan_dev(struct net_device *real, uint16_t vid);

    // A receive buffer holding the frame, with the given head room.
    struct sk_buff *rx_buffer(const Bytes &frame, unsigned headroom = NET_SKB_PAD + NET_IP_ALIGN);
    // forward(client, buffer, lan); the buffer is left to the caller.
    ForwardRun run(struct sk_buff *skb, struct net_device *rxdev = nullptr);
    // Sends the frame and checks that it was refused: ZUTE_ERROR, the
    // buffer unchanged (bytes, length, data pointer), and exactly `enter`
    // and `reason` moved.  Frees the buffer.
    void expect_refused(const Bytes &frame, const char *reason,
                        unsigned headroom = NET_SKB_PAD + NET_IP_ALIGN,
                        struct net_device *rxdev = nullptr);
    // Sends the frame and checks that it was consumed and reached the
    // egress device's transmit entry; returns the frame as it left.
    Bytes expect_sent(const Bytes &frame, CaptureDriver &egress, struct net_device *rxdev = nullptr,
                      unsigned headroom = NET_SKB_PAD + NET_IP_ALIGN);

    CaptureDriver lan_drv;
    CaptureDriver wan_drv;
    struct net_device *lan = nullptr;
    struct net_device *wan = nullptr;
    osl_t *client_osh() const { return osh; }

private:
    std::vector<struct net_device *> registered_;
    std::vector<struct net_device *> devices_; // destroyed at tear-down
};

// Mac addresses used throughout the tests.
inline constexpr Mac mac_host_a = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline constexpr Mac mac_host_b = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
inline constexpr Mac mac_router = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0a};
inline constexpr Mac mac_next_hop = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0b};

} // namespace vok::test
