/*
 * Builds the engine's records, lookup tuples and tunnel packets from scenario entries. Records and
 * tuples start zeroed and get their addresses and ports through hton32 and hton16, while the
 * packet builders are given the scenario's plain numbers. Device indices turn into pointers
 * through `devices` without a range check, so they must be valid before they come here.
 */
#include "replay/records.hpp"

#include <algorithm>
#include <cstring>

#include "platform/byteorder.hpp"

namespace vok::tools {

namespace {

// The five-tuple in the byte order the engine keeps it: one conversion for
// the connection record and the lookup tuple alike.
template <class Record> void put_tuple(Record &rec, const Connection &conn)
{
    rec.sip = hton32(conn.sip);
    rec.dip = hton32(conn.dip);
    rec.sp = hton16(conn.sp);
    rec.dp = hton16(conn.dp);
    rec.proto = conn.proto;
}

} // namespace

vok_brc_t make_bridge_record(const BridgeEntry &entry, std::span<net_device *const> devices)
{
    vok_brc_t rec;
    // Clears the padding and any field that is not set below.
    std::memset(&rec, 0, sizeof rec);
    std::copy(entry.ea.begin(), entry.ea.end(), rec.ea);
    rec.vid = entry.vid;
    rec.txifp = devices[entry.txifp];
    rec.action = entry.action;
    return rec;
}

vok_ipc_t make_connection_record(const Connection &conn, std::span<net_device *const> devices,
                                 vok_brc_t *brcp)
{
    vok_ipc_t rec;
    std::memset(&rec, 0, sizeof rec);
    put_tuple(rec, conn);
    // The VLAN id is a plain number to the engine, not a header field.
    rec.vid = conn.vid;
    std::copy(conn.dhost.begin(), conn.dhost.end(), rec.dhost);
    std::copy(conn.shost.begin(), conn.shost.end(), rec.shost);
    // A connection may name no device, and then the pointer is null.
    rec.txif = conn.txif ? devices[*conn.txif] : nullptr;
    rec.action = conn.action;
    // Only the pointer is stored, so the bridge record must outlive its use through the
    // connection.
    rec.brcp = brcp;
    rec.nat_ip = hton32(conn.nat_ip);
    rec.nat_port = hton16(conn.nat_port);
    std::copy(conn.sa.begin(), conn.sa.end(), rec.sa);
    rec.pppox_valid = conn.pppox_valid ? 1 : 0;
    return rec;
}

vok_conn_tuple_t connection_tuple(const Connection &conn)
{
    vok_conn_tuple_t t;
    std::memset(&t, 0, sizeof t);
    put_tuple(t, conn);
    return t;
}

// Built from the inside out, as each layer takes the finished bytes of the one within.
Bytes l2tp_association_packet(const L2tpTunnel &tunnel, const Connection &conn)
{
    const bool snat = (conn.action & VOK_ACT_SNAT) != 0;
    // A zero NAT address or port leaves that part untranslated: with VOK_ACT_SNAT set and sp 5000,
    // a nat_port of 40000 gives 40000, while a nat_port of 0 keeps 5000.
    const uint32_t inner_src = snat && conn.nat_ip ? conn.nat_ip : conn.sip;
    const uint16_t inner_sport = snat && conn.nat_port ? conn.nat_port : conn.sp;

    Bytes transport;
    if (conn.proto == proto_tcp)
        transport = tcp_segment(inner_src, conn.dip, {inner_sport, conn.dp, 1, 1, tcp_ack, 65535},
                                {});
    else
        transport = udp_datagram(inner_src, conn.dip, inner_sport, conn.dp, {});
    Bytes inner = ipv4_packet({inner_src, conn.dip, conn.proto, 0, 64, 1, 0x4000}, transport);
    Bytes message = l2tp_ppp_message({tunnel.tunnel_id, tunnel.session_id, tunnel.length_bit}, inner);
    Bytes udp = udp_datagram(tunnel.saddr, tunnel.daddr, tunnel.sport, tunnel.dport, message);
    return ipv4_packet({tunnel.saddr, tunnel.daddr, proto_udp, tunnel.tos, 64, 1, 0x0000}, udp);
}

} // namespace vok::tools
