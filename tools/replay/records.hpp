// The records the replay hands to the engine, built from a scenario's
// entries: here, and only here, the scenario's numeric values become the
// network-order fields of vok_ipc_t and vok_brc_t.
#pragma once

#include <span>

#include "frames/frame_builder.hpp"
#include "replay/scenario.hpp"
#include "vok/vok.h"

namespace vok::tools {

// Frames come from the shared frame builder.
using namespace vok::frames;

// `devices` holds the model's device for each entry of Scenario::devices.
vok_brc_t make_bridge_record(const BridgeEntry &entry, std::span<net_device *const> devices);

// `brcp` is the engine's bridge entry named by the connection, or null.
vok_ipc_t make_connection_record(const Connection &conn, std::span<net_device *const> devices,
                                 vok_brc_t *brcp);

// The five-tuple of a connection as the engine's lookups take it.
vok_conn_tuple_t connection_tuple(const Connection &conn);

// An outgoing L2TP data packet of the tunnel, from its outer IPv4 header
// on, carrying a packet of the connection as it travels inside the tunnel:
// already source-translated when the connection translates its source.
// Handed to l2tp_assoc_tunnel, it binds the connection to the tunnel.
Bytes l2tp_association_packet(const L2tpTunnel &tunnel, const Connection &conn);

} // namespace vok::tools
