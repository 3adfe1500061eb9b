// The engine on the platform model, set up as a scenario describes: the
// module loaded, the clients attached, the devices, VLAN devices, routes,
// bridge entries and connection entries in place, and the L2TP tunnels
// bound.  Every device transmits into a TransmitSink.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "replay/scenario.hpp"
#include "vok/vok.h"

struct sk_buff;
struct net_device;

namespace vok::tools {

class TransmitSink {
public:
    // A frame the engine handed to device `device` (an index into
    // Scenario::devices).  The packet is released after the call.
    virtual void on_transmit(size_t device, const sk_buff *skb) = 0;

protected:
    ~TransmitSink() = default;
};

class ModelRouter {
public:
    // Null with `error` set when the engine refused part of the set-up (the
    // module is unloaded again).  Things the engine did that the scenario
    // did not expect, without stopping the run, go to `warnings`.
    static std::unique_ptr<ModelRouter> build(const Scenario &scenario, TransmitSink &sink,
                                              std::string &error, std::vector<std::string> &warnings);
    ~ModelRouter();
    ModelRouter(const ModelRouter &) = delete;
    ModelRouter &operator=(const ModelRouter &) = delete;

    // Offers a received frame to the engine through the instance of the
    // client that registered the receiving device, as its driver would.
    int forward(size_t rx_device, sk_buff *skb);

    // A status file of /proc/net/vok as a reader gets it ("ipc", "pppox_stat").
    std::string read_status(const std::string &file) const;

    // Unloads the module and checks that the engine gave everything back:
    // memory of every handle, packets, route references, bottom halves.
    // Findings go to `warnings`; the kernel log keeps what the unload
    // printed.  Called by the destructor if not before; the destructor then
    // returns the platform model to its boot state, log included.
    void teardown(std::vector<std::string> &warnings);

private:
    struct Port {
        ModelRouter *router;
        size_t device;
    };
    ModelRouter(const Scenario &scenario, TransmitSink &sink);
    bool set_up(std::string &error, std::vector<std::string> &warnings);
    bool attach_clients(std::string &error);
    bool create_devices(std::string &error);
    bool add_routes(std::string &error);
    bool add_bridge_entries(std::string &error);
    bool add_connections(std::string &error);
    void bind_tunnels(std::vector<std::string> &warnings);
    static int port_xmit(sk_buff *skb, net_device *dev);

    const Scenario &scenario_;
    TransmitSink &sink_;
    bool loaded_ = false;
    std::vector<osl_t *> client_osh_;
    std::vector<vok_t *> clients_;
    std::vector<net_device *> devices_;
    std::vector<Port> ports_;
};

} // namespace vok::tools
