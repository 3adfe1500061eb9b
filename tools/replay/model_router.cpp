/*
 * Builds a running engine from a scenario, offers received frames to it and, at the end, checks
 * what it still holds. Set-up is a chain in which later steps use earlier results: clients attach
 * to the loaded module, devices register through a client, and routes, bridge entries and
 * connections find their devices by index in devices_. The first step refused ends the set-up with
 * one error, whereas a tunnel that does not bind only gives a warning. Frames the engine sends
 * pass through port_xmit to the sink. Scenario and sink are held by reference, so both must
 * outlive the router.
 */
#include "replay/model_router.hpp"

#include <cstring>

#include "platform/bh.h"
#include "platform/byteorder.hpp"
#include "platform/hooks.h"
#include "platform/model.h"
#include "platform/module.h"
#include "platform/netdevice.h"
#include "platform/osl.h"
#include "platform/proc.h"
#include "platform/route.h"
#include "platform/settings.h"
#include "platform/skbuff.h"
#include "replay/records.hpp"
#include "vok/module.h"

namespace vok::tools {

namespace {

// The status files are read as `cat` reads them, in 128 KiB calls: the
// kernel then asks the file for its largest block (PROC_BLOCK_SIZE) at once.
constexpr size_t status_read_chunk = 128 * 1024;
// The size of the buffer a status file is read into: 1,048,576 bytes, or eight calls of
// status_read_chunk.
constexpr size_t status_read_cap = 1 << 20;

std::string quoted_name(const std::string &name) { return "\"" + name + "\""; }

// With "$.devices[1]", "enable" and -1 this gives "setting up $.devices[1]: the engine's enable
// refused it (-1)".
std::string refused(const std::string &path, const char *operation, int rc)
{
    return "setting up " + path + ": the engine's " + operation + " refused it (" +
           std::to_string(rc) + ")";
}

} // namespace

ModelRouter::ModelRouter(const Scenario &scenario, TransmitSink &sink)
    : scenario_(scenario), sink_(sink)
{
}

std::unique_ptr<ModelRouter> ModelRouter::build(const Scenario &scenario, TransmitSink &sink,
                                                std::string &error,
                                                std::vector<std::string> &warnings)
{
    std::unique_ptr<ModelRouter> router(new ModelRouter(scenario, sink));
    if (!router->set_up(error, warnings)) {
        // What teardown finds after a failed set-up is dropped: the caller gets the error that
        // stopped it, and leftovers of a half-built router would only blur that.
        std::vector<std::string> ignored;
        router->teardown(ignored);
        return nullptr;
    }
    return router;
}

ModelRouter::~ModelRouter()
{
    // After an explicit teardown this call returns at once, because loaded_ is already false; a
    // caller who wants the findings must therefore call teardown first.
    std::vector<std::string> ignored;
    teardown(ignored);
    // The model keeps released buffers for a while to catch late uses, and
    // the log; once the router is gone nothing needs either.
    kernel_model_reset();
}

bool ModelRouter::set_up(std::string &error, std::vector<std::string> &warnings)
{
    // The model is state shared by the whole process, so it is cleared before this scenario's
    // settings go in. The settings come before the load so that the module already finds them
    // while it initialises.
    kernel_model_reset();
    for (const auto &[name, value] : scenario_.settings)
        settings_set(name.c_str(), value.c_str());
    int rc = kmod_load(&vok_module);
    if (rc != 0) {
        error = "the vok module did not load (" + std::to_string(rc) + ")";
        return false;
    }
    // Set before the remaining steps, so that a failure in one of them still makes teardown unload
    // the module and detach the handles.
    loaded_ = true;
    if (!attach_clients(error) || !create_devices(error) || !add_routes(error) ||
        !add_bridge_entries(error) || !add_connections(error))
        return false;
    bind_tunnels(warnings);
    return true;
}

bool ModelRouter::attach_clients(std::string &error)
{
    for (size_t i = 0; i < scenario_.clients.size(); i++) {
        const std::string &name = scenario_.clients[i].name;
        osl_t *osh = osl_attach(name.c_str());
        // Kept before the attach is tried: if the attach fails, teardown still detaches this
        // handle. client_osh_ can thus be one longer than clients_, but index i means scenario
        // client i in both.
        client_osh_.push_back(osh);
        vok_t *vi = vok_attach_fn ? vok_attach_fn(osh, name.c_str(), nullptr, nullptr, nullptr)
                                  : nullptr;
        if (!vi) {
            error = "setting up $.clients[" + std::to_string(i) + "]: the client could not attach";
            return false;
        }
        clients_.push_back(vi);
    }
    return true;
}

bool ModelRouter::create_devices(std::string &error)
{
    // Ports are pointed at by the devices: reserve so that they never move.
    ports_.reserve(scenario_.devices.size());
    for (size_t i = 0; i < scenario_.devices.size(); i++) {
        const NetDevice &d = scenario_.devices[i];
        // A VLAN device is made on a device already in devices_, so d.real must be lower than i:
        // for the device at index 2 only 0 and 1 exist yet.
        net_device *dev = d.is_vlan ? netdev_create_vlan(devices_[d.real], d.vid)
                                    : netdev_create(d.name.c_str(), d.mac.data(), port_xmit);
        if (!dev) {
            error = "setting up " + d.path + ": the platform could not create the device";
            return false;
        }
        // Recorded before the engine is told of it, so that teardown destroys the device even when
        // the registration below is refused. The push also keeps devices_ in step with the
        // scenario's indices.
        devices_.push_back(dev);
        ports_.push_back({this, i});
        dev->driver_data = &ports_.back();
        if (d.is_vlan) {
            // The engine never sends on a VLAN device; should it, the frame is recorded too.
            std::strncpy(dev->name, d.name.c_str(), IFNAMSIZ - 1);
            dev->hard_start_xmit = port_xmit;
            // A VLAN device has no client of its own here; it is added through the client of its
            // real device, and skips the MTU, dev_register and enable steps below.
            vok_t *vi = clients_[scenario_.devices[d.real].client];
            int rc = vi->fn.dev_vlan_add(vi, devices_[d.real], d.vid, dev);
            if (rc != 0) {
                error = refused(d.path, "dev_vlan_add", rc);
                return false;
            }
            continue;
        }
        dev->mtu = d.mtu;
        vok_t *vi = clients_[d.client];
        int rc = vi->fn.dev_register(vi, dev, d.isbridge ? 1 : 0);
        if (rc != 0) {
            error = refused(d.path, "dev_register", rc);
            return false;
        }
        // Called for disabled devices too, with 0, so the engine is told the state in either case.
        rc = vi->fn.enable(vi, dev, d.enabled ? 1 : 0);
        if (rc != 0) {
            error = refused(d.path, "enable", rc);
            return false;
        }
    }
    return true;
}

bool ModelRouter::add_routes(std::string &error)
{
    for (const Route &r : scenario_.routes) {
        // The scenario holds addresses in host byte order and the route table takes them in
        // network order, hence the two conversions.
        if (!route_add(hton32(r.dst), devices_[r.dev], r.neigh.data(), hton32(r.src), r.hoplimit)) {
            error = "setting up " + r.path + ": the platform's route table refused the route";
            return false;
        }
    }
    return true;
}

// Bridge entries and connections come from the kernel's bridge and NAT
// code, which use the kernel instance.
bool ModelRouter::add_bridge_entries(std::string &error)
{
    for (const BridgeEntry &b : scenario_.bridge) {
        vok_brc_t rec = make_bridge_record(b, devices_);
        int rc = kvih->fn.brc_add(kvih, &rec);
        if (rc != 0) {
            error = refused(b.path, "brc_add", rc);
            return false;
        }
    }
    return true;
}

bool ModelRouter::add_connections(std::string &error)
{
    for (const Connection &c : scenario_.connections) {
        vok_brc_t *brcp = nullptr;
        if (c.brcp) {
            // The bridge entry is looked up in the engine's own cache, which is why
            // add_bridge_entries has to run first. A connection that names no bridge entry passes
            // a null brcp.
            brcp = kvih->fn.brc_lkup(kvih, c.brcp->data());
            if (!brcp) {
                error = "setting up " + c.path + ": the bridge cache does not find " +
                        format_mac(*c.brcp);
                return false;
            }
        }
        vok_ipc_t rec = make_connection_record(c, devices_, brcp);
        int rc = kvih->fn.ipc_add(kvih, &rec);
        if (rc != 0) {
            error = refused(c.path, "ipc_add", rc);
            return false;
        }
    }
    return true;
}

// The kernel's L2TP code hands the engine its outgoing data packets; one
// packet per tunnel-bound connection binds it.
void ModelRouter::bind_tunnels(std::vector<std::string> &warnings)
{
    for (const Connection &c : scenario_.connections) {
        if (!c.tunnel)
            continue;
        const L2tpTunnel &t = scenario_.l2tp[*c.tunnel];
        Bytes packet = l2tp_association_packet(t, c);
        sk_buff *skb = skb_alloc_rx(packet.data(), static_cast<unsigned>(packet.size()), 0);
        if (!skb) {
            warnings.push_back(c.path + ": no packet buffer for the L2TP association");
            continue;
        }
        // The association packet starts at its network header, with no link header before it, so
        // the header pointer is the start of the data.
        skb->network_header = skb->data;
        skb->dev = devices_[t.dev];
        kvih->fn.l2tp_assoc_tunnel(kvih, skb);
        kfree_skb(skb);
        vok_conn_tuple_t k = connection_tuple(c);
        // The result of the binding is read back from the connection's entry: it must exist, carry
        // pppox_info and have the L2TP type. Otherwise the connection stays in place, unbound, and
        // the run goes on with a warning.
        const vok_ipc_t *e = kvih->fn.ipc_lkup(kvih, k.sip, k.dip, k.proto, k.sp, k.dp);
        if (!e || !e->pppox_info || e->pppox_type != VOK_PPPOX_L2TP)
            warnings.push_back(c.path + ": the engine did not bind the connection to L2TP tunnel " +
                               quoted_name(t.name));
    }
}

int ModelRouter::forward(size_t rx_device, sk_buff *skb)
{
    vok_t *vi = clients_[scenario_.devices[rx_device].client];
    return vi->fn.forward(vi, skb, devices_[rx_device]);
}

std::string ModelRouter::read_status(const std::string &file) const
{
    std::string text(status_read_cap, '\0');
    // A negative count is an error, and its message is returned in place of the file's text, so a
    // caller cannot tell the two apart by type. Otherwise the count is the length the buffer is
    // cut down to.
    long n = proc_read(("net/vok/" + file).c_str(), text.data(), text.size(), status_read_chunk);
    if (n < 0)
        return "(reading /proc/net/vok/" + file + " failed: " + std::to_string(n) + ")\n";
    text.resize(static_cast<size_t>(n));
    return text;
}

// Does its work once: loaded_ is cleared first, and later calls add no warnings. It also does
// nothing when the module never loaded.
void ModelRouter::teardown(std::vector<std::string> &warnings)
{
    if (!loaded_)
        return;
    loaded_ = false;
    // Packets and route references are counted while the module is still loaded, but memory blocks
    // only after the unload, which is when the engine should have freed them.
    if (size_t n = skb_live_count())
        warnings.push_back(std::to_string(n) + " packet buffers were not released");
    if (size_t n = route_refs_held())
        warnings.push_back(std::to_string(n) + " route references were not released");
    kmod_unload(&vok_module);
    for (size_t i = 0; i < client_osh_.size(); i++) {
        if (size_t n = osl_detach(client_osh_[i]))
            warnings.push_back("client " + quoted_name(scenario_.clients[i].name) + ": " +
                               std::to_string(n) + " blocks still allocated after unload");
    }
    if (size_t n = osl_blocks(nullptr))
        warnings.push_back("kernel handle: " + std::to_string(n) +
                           " blocks still allocated after unload");
    if (bh_depth() != 0)
        warnings.push_back("bottom halves left disabled (depth " + std::to_string(bh_depth()) + ")");
    // Destroyed in reverse order of creation, so that a VLAN device goes before the real device it
    // was made on.
    for (auto it = devices_.rbegin(); it != devices_.rend(); ++it)
        netdev_destroy(*it);
    devices_.clear();
}

int ModelRouter::port_xmit(sk_buff *skb, net_device *dev)
{
    // driver_data points at the element of ports_ set in create_devices, which leads from a bare
    // device back to its router and index. The sink sees the packet before it is freed and must
    // copy whatever it wants to keep.
    const Port *port = static_cast<const Port *>(dev->driver_data);
    port->router->sink_.on_transmit(port->device, skb);
    // Like a driver that has put the frame on the wire.
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

} // namespace vok::tools
