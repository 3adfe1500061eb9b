#include "replay/scenario.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

namespace vok::tools {

using json = nlohmann::ordered_json;

namespace {

// The highest VLAN id the engine's device table takes, and the number of
// VLAN devices one device can carry.
constexpr unsigned vlan_table_vid_max = 32;
constexpr size_t vlan_slots_per_device = 32;
// The platform model's route table size.
constexpr size_t route_table_size = 16;
// Kernel device names hold at most 15 characters.
constexpr size_t device_name_max = 15;
// The 12 bits of a tag's VLAN id.
constexpr unsigned tag_vid_max = 4095;

constexpr uint32_t act_tag = 0x1, act_strip = 0x2, act_snat = 0x4, act_dnat = 0x8;

struct NamedAction {
    std::string_view name;
    uint32_t bit;
};
constexpr NamedAction action_names[] = {
    {"tag", act_tag}, {"strip", act_strip}, {"snat", act_snat}, {"dnat", act_dnat}};

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

bool is_identifier(std::string_view key)
{
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

std::string member_path(const std::string &path, std::string_view key)
{
    if (is_identifier(key))
        return path + "." + std::string(key);
    return path + "[" + json(std::string(key)).dump() + "]";
}

std::string element_path(const std::string &path, size_t index)
{
    return path + "[" + std::to_string(index) + "]";
}

std::string kind_of(const json &v)
{
    switch (v.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        return "an integer";
    case json::value_t::number_float:
        return "a fractional number";
    case json::value_t::string:
        return "a string";
    case json::value_t::array:
        return "an array";
    case json::value_t::object:
        return "an object";
    default:
        return "an unknown kind of value";
    }
}

size_t edit_distance(std::string_view a, std::string_view b)
{
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

enum class Need { required, optional };

// Reads the members of one JSON object.  Only the keys given at
// construction are allowed, plus "comment", which every object may carry;
// the others are reported at once.  Every getter
// reports a missing required key or a malformed value and then answers
// nothing, so that one pass finds every problem of the file.
class ObjectReader {
public:
    ObjectReader(const json &obj, std::string path, std::vector<Problem> &problems,
                 std::vector<std::string_view> allowed)
        : obj_(obj), path_(std::move(path)), problems_(problems), allowed_(std::move(allowed))
    {
        allowed_.push_back("comment");
        report_unknown_keys();
    }
    ObjectReader(const ObjectReader &) = delete;
    ObjectReader &operator=(const ObjectReader &) = delete;

    const std::string &path() const { return path_; }
    std::string path_of(std::string_view key) const { return member_path(path_, key); }
    void problem(std::string_view key, std::string what)
    {
        problems_.push_back({path_of(key), std::move(what)});
    }
    bool has(std::string_view key) const { return obj_.contains(std::string(key)); }

    const json *get(std::string_view key, Need need)
    {
        auto it = obj_.find(std::string(key));
        if (it == obj_.end()) {
            if (need == Need::required)
                problems_.push_back({path_, "missing key " + in_quotes(key)});
            return nullptr;
        }
        return &*it;
    }

    std::optional<std::string> string(std::string_view key, Need need)
    {
        const json *v = get(key, need);
        if (!v)
            return std::nullopt;
        if (!v->is_string()) {
            problem(key, "expected a string, found " + kind_of(*v));
            return std::nullopt;
        }
        return v->get<std::string>();
    }

    std::optional<uint64_t> integer(std::string_view key, uint64_t lo, uint64_t hi, Need need)
    {
        const json *v = get(key, need);
        if (!v)
            return std::nullopt;
        if (!v->is_number_integer()) {
            problem(key, "expected an integer, found " + kind_of(*v));
            return std::nullopt;
        }
        if (v->is_number_unsigned() || v->get<int64_t>() >= 0) {
            uint64_t n = v->get<uint64_t>();
            if (n >= lo && n <= hi)
                return n;
        }
        problem(key, v->dump() + " is out of range (" + std::to_string(lo) + " to " +
                         std::to_string(hi) + ")");
        return std::nullopt;
    }

    std::optional<uint16_t> port(std::string_view key, Need need)
    {
        auto n = integer(key, 0, 65535, need);
        return n ? std::optional<uint16_t>(static_cast<uint16_t>(*n)) : std::nullopt;
    }

    std::optional<uint32_t> ipv4(std::string_view key, Need need)
    {
        auto text = string(key, need);
        if (!text)
            return std::nullopt;
        auto addr = parse_ipv4(*text);
        if (!addr)
            problem(key, in_quotes(*text) +
                             " is not an IPv4 address (four numbers 0 to 255, like \"192.168.1.10\")");
        return addr;
    }

    std::optional<Mac> mac(std::string_view key, Need need)
    {
        auto text = string(key, need);
        if (!text)
            return std::nullopt;
        auto m = parse_mac(*text);
        if (!m)
            problem(key, in_quotes(*text) +
                             " is not a MAC address (six hex pairs, like \"00:11:22:33:44:55\")");
        return m;
    }

    bool boolean(std::string_view key, bool fallback)
    {
        const json *v = get(key, Need::optional);
        if (!v)
            return fallback;
        if (!v->is_boolean()) {
            problem(key, "expected true or false, found " + kind_of(*v));
            return fallback;
        }
        return v->get<bool>();
    }

    // An action name or an array of them; `permitted` holds the bits that
    // make sense for this kind of entry.
    uint32_t actions(std::string_view key, uint32_t permitted, std::string_view entry_kind)
    {
        const json *v = get(key, Need::optional);
        if (!v)
            return 0;
        std::vector<std::pair<const json *, std::string>> names;
        if (v->is_string()) {
            names.emplace_back(v, path_of(key));
        } else if (v->is_array()) {
            for (size_t i = 0; i < v->size(); i++)
                names.emplace_back(&(*v)[i], element_path(path_of(key), i));
        } else {
            problem(key, "expected an action name or an array of them, found " + kind_of(*v));
            return 0;
        }
        uint32_t bits = 0;
        for (const auto &[item, where] : names) {
            if (!item->is_string()) {
                problems_.push_back({where, "expected an action name, found " + kind_of(*item)});
                continue;
            }
            auto name = item->get<std::string>();
            auto bit = action_bit(name);
            if (!bit)
                problems_.push_back(
                    {where, "unknown action " + in_quotes(name) + " (tag, strip, snat, dnat)"});
            else if (!(*bit & permitted))
                problems_.push_back(
                    {where, in_quotes(name) + " is not an action of " + std::string(entry_kind)});
            else
                bits |= *bit;
        }
        return bits;
    }

    const json *array(std::string_view key, Need need)
    {
        const json *v = get(key, need);
        if (v && !v->is_array()) {
            problem(key, "expected an array, found " + kind_of(*v));
            return nullptr;
        }
        return v;
    }

    const json *object(std::string_view key, Need need)
    {
        const json *v = get(key, need);
        if (v && !v->is_object()) {
            problem(key, "expected an object, found " + kind_of(*v));
            return nullptr;
        }
        return v;
    }

private:
    void report_unknown_keys()
    {
        for (const auto &item : obj_.items()) {
            const std::string &key = item.key();
            if (std::find(allowed_.begin(), allowed_.end(), key) != allowed_.end())
                continue;
            std::string what = "unknown key " + in_quotes(key);
            std::string_view best;
            size_t best_distance = 3; // suggest only near misses
            for (std::string_view known : allowed_) {
                size_t d = edit_distance(key, known);
                if (d < best_distance) {
                    best_distance = d;
                    best = known;
                }
            }
            if (!best.empty())
                what += " (did you mean " + in_quotes(best) + "?)";
            problems_.push_back({path_of(key), what});
        }
        auto comment = obj_.find("comment");
        if (comment != obj_.end() && !comment->is_string())
            problem("comment", "expected a string, found " + kind_of(*comment));
    }

    const json &obj_;
    std::string path_;
    std::vector<Problem> &problems_;
    std::vector<std::string_view> allowed_;
};

enum class DeviceKind { any, real };

using TupleKey = std::tuple<uint8_t, uint32_t, uint16_t, uint32_t, uint16_t>;

// Builds a Scenario section by section, in an order in which every name is
// defined before anything refers to it, whatever the order of the file.
class ScenarioBuilder {
public:
    explicit ScenarioBuilder(std::vector<Problem> &problems) : problems_(problems) {}

    void build(const json &root)
    {
        if (!root.is_object()) {
            problems_.push_back({"$", "expected an object at the top, found " + kind_of(root)});
            return;
        }
        ObjectReader top(root, "$", problems_,
                         {"name", "description", "settings", "clients", "devices", "vlans",
                          "routes", "bridge", "l2tp", "connections", "captures"});
        s_.name = top.string("name", Need::optional).value_or("");
        s_.description = top.string("description", Need::optional).value_or("");
        read_settings(top);
        each(top, "clients", Need::required, {"name"}, [&](ObjectReader &r) { read_client(r); });
        if (s_.clients.empty() && top.array("clients", Need::optional))
            top.problem("clients", "at least one client is needed: the engine's tables come "
                                   "into existence when the first client attaches");
        each(top, "devices", Need::required,
             {"name", "mac", "client", "isbridge", "enabled", "mtu"},
             [&](ObjectReader &r) { read_device(r); });
        each(top, "vlans", Need::optional, {"name", "dev", "vid"},
             [&](ObjectReader &r) { read_vlan(r); });
        each(top, "routes", Need::optional, {"dst", "dev", "neigh", "src", "hoplimit"},
             [&](ObjectReader &r) { read_route(r); });
        each(top, "bridge", Need::optional, {"ea", "txifp", "vid", "action"},
             [&](ObjectReader &r) { read_bridge_entry(r); });
        each(top, "l2tp", Need::optional,
             {"name", "dev", "saddr", "daddr", "sport", "dport", "tunnel_id", "session_id",
              "length_bit", "tos"},
             [&](ObjectReader &r) { read_tunnel(r); });
        each(top, "connections", Need::optional,
             {"name", "proto", "sip", "sp", "dip", "dp", "action", "nat_ip", "nat_port", "dhost",
              "shost", "txif", "vid", "brcp", "sa", "pppox_valid", "tunnel"},
             [&](ObjectReader &r) { read_connection(r); });
        each(top, "captures", Need::optional, {"dev", "file"},
             [&](ObjectReader &r) { read_capture(r); });
    }

    Scenario take() { return std::move(s_); }

private:
    template <typename Fn>
    void each(ObjectReader &top, std::string_view key, Need need,
              std::vector<std::string_view> allowed, Fn read_one)
    {
        const json *items = top.array(key, need);
        if (!items)
            return;
        for (size_t i = 0; i < items->size(); i++) {
            std::string path = element_path(top.path_of(key), i);
            const json &item = (*items)[i];
            if (!item.is_object()) {
                problems_.push_back({path, "expected an object, found " + kind_of(item)});
                continue;
            }
            ObjectReader r(item, path, problems_, allowed);
            read_one(r);
        }
    }

    void read_settings(ObjectReader &top)
    {
        const json *settings = top.object("settings", Need::optional);
        if (!settings)
            return;
        for (const auto &item : settings->items()) {
            const json &v = item.value();
            if (v.is_string())
                s_.settings.emplace_back(item.key(), v.get<std::string>());
            else if (v.is_number_integer())
                s_.settings.emplace_back(item.key(), v.dump());
            else
                problems_.push_back({member_path(top.path_of("settings"), item.key()),
                                     "expected a string or an integer, found " + kind_of(v)});
        }
    }

    // A name that must be new within `used`; empty names are refused.
    std::optional<std::string> new_name(ObjectReader &r, Need need,
                                        std::map<std::string, std::string> &used,
                                        std::string_view what)
    {
        auto name = r.string("name", need);
        if (!name)
            return std::nullopt;
        if (name->empty()) {
            r.problem("name", "the name is empty");
            return std::nullopt;
        }
        auto [it, fresh] = used.emplace(*name, r.path());
        if (!fresh) {
            r.problem("name", std::string(what) + " name " + in_quotes(*name) +
                                  " is already used by " + it->second);
            return std::nullopt;
        }
        return name;
    }

    void read_client(ObjectReader &r)
    {
        if (auto name = new_name(r, Need::required, client_names_, "client"))
            s_.clients.push_back({*name});
    }

    std::optional<std::string> new_device_name(ObjectReader &r)
    {
        auto name = new_name(r, Need::required, device_names_, "device");
        if (name && name->size() > device_name_max) {
            r.problem("name", in_quotes(*name) + " is longer than " +
                                  std::to_string(device_name_max) + " characters");
            return std::nullopt;
        }
        return name;
    }

    std::optional<size_t> client_of_device(ObjectReader &r)
    {
        auto name = r.string("client", Need::optional);
        if (!name) {
            if (r.has("client") || s_.clients.empty())
                return std::nullopt;
            if (s_.clients.size() == 1)
                return 0;
            r.problem("client", "missing: the scenario has several clients; name the one that "
                                "registers this device");
            return std::nullopt;
        }
        for (size_t i = 0; i < s_.clients.size(); i++)
            if (s_.clients[i].name == *name)
                return i;
        r.problem("client", "unknown client " + in_quotes(*name));
        return std::nullopt;
    }

    void read_device(ObjectReader &r)
    {
        NetDevice d;
        d.path = r.path();
        auto name = new_device_name(r);
        auto mac = r.mac("mac", Need::required);
        auto client = client_of_device(r);
        auto mtu = r.integer("mtu", 68, 65535, Need::optional);
        d.isbridge = r.boolean("isbridge", false);
        d.enabled = r.boolean("enabled", true);
        if (!name || !mac || !client || (r.has("mtu") && !mtu))
            return;
        d.name = *name;
        d.mac = *mac;
        d.client = *client;
        d.mtu = static_cast<unsigned>(mtu.value_or(1500));
        s_.devices.push_back(d);
    }

    std::string device_list() const
    {
        std::string names;
        for (const auto &d : s_.devices)
            names += (names.empty() ? "" : ", ") + d.name;
        return names.empty() ? "none defined" : names;
    }

    std::optional<size_t> device_ref(ObjectReader &r, std::string_view key, Need need,
                                     DeviceKind kind)
    {
        auto name = r.string(key, need);
        if (!name)
            return std::nullopt;
        auto index = s_.device_index(*name);
        if (!index) {
            if (device_names_.count(*name))
                return std::nullopt; // defined, but refused for another reason: reported there
            r.problem(key, "unknown device " + in_quotes(*name) + " (devices: " + device_list() + ")");
            return std::nullopt;
        }
        const NetDevice &d = s_.devices[*index];
        if (kind == DeviceKind::real && d.is_vlan) {
            r.problem(key, in_quotes(*name) + " is a VLAN device; name its real device " +
                               in_quotes(s_.devices[d.real].name) + " (with vid " +
                               std::to_string(d.vid) + " where the entry has one)");
            return std::nullopt;
        }
        return index;
    }

    void read_vlan(ObjectReader &r)
    {
        NetDevice d;
        d.path = r.path();
        d.is_vlan = true;
        auto name = new_device_name(r);
        auto real = device_ref(r, "dev", Need::required, DeviceKind::real);
        auto vid = r.integer("vid", 0, vlan_table_vid_max, Need::required);
        if (!name || !real || !vid)
            return;
        d.name = *name;
        d.real = *real;
        d.vid = static_cast<uint16_t>(*vid);
        d.mac = s_.devices[*real].mac;
        size_t on_same_device = 0;
        for (const auto &other : s_.devices) {
            if (!other.is_vlan || other.real != d.real)
                continue;
            if (other.vid == d.vid) {
                r.problem("vid", "VLAN id " + std::to_string(d.vid) + " on " +
                                     in_quotes(s_.devices[d.real].name) + " is already " +
                                     other.path);
                return;
            }
            on_same_device++;
        }
        if (on_same_device == vlan_slots_per_device) {
            r.problem("dev", "a device takes at most " + std::to_string(vlan_slots_per_device) +
                                 " VLAN devices");
            return;
        }
        s_.devices.push_back(d);
    }

    void read_route(ObjectReader &r)
    {
        Route rt;
        rt.path = r.path();
        auto dst = r.ipv4("dst", Need::required);
        auto dev = device_ref(r, "dev", Need::required, DeviceKind::any);
        auto neigh = r.mac("neigh", Need::required);
        auto src = r.ipv4("src", Need::required);
        auto hoplimit = r.integer("hoplimit", 1, 255, Need::optional);
        if (!dst || !dev || !neigh || !src || (r.has("hoplimit") && !hoplimit))
            return;
        for (const auto &other : s_.routes)
            if (other.dst == *dst) {
                r.problem("dst", "a route to " + format_ipv4(*dst) + " is already " + other.path);
                return;
            }
        if (s_.routes.size() == route_table_size) {
            r.problem("dst", "the route table holds at most " + std::to_string(route_table_size) +
                                 " routes");
            return;
        }
        rt.dst = *dst;
        rt.dev = *dev;
        rt.neigh = *neigh;
        rt.src = *src;
        rt.hoplimit = static_cast<unsigned>(hoplimit.value_or(64));
        s_.routes.push_back(rt);
    }

    void read_bridge_entry(ObjectReader &r)
    {
        BridgeEntry b;
        b.path = r.path();
        auto ea = r.mac("ea", Need::required);
        auto txifp = device_ref(r, "txifp", Need::required, DeviceKind::real);
        auto vid = r.integer("vid", 0, tag_vid_max, Need::optional);
        b.action = r.actions("action", act_tag | act_strip, "a bridge entry");
        if (ea)
            bridge_addresses_.insert(*ea);
        if (!ea || !txifp || (r.has("vid") && !vid))
            return;
        for (const auto &other : s_.bridge)
            if (other.ea == *ea) {
                r.problem("ea", "address " + format_mac(*ea) + " is already " + other.path);
                return;
            }
        b.ea = *ea;
        b.txifp = *txifp;
        b.vid = static_cast<uint16_t>(vid.value_or(0));
        s_.bridge.push_back(b);
    }

    void read_tunnel(ObjectReader &r)
    {
        L2tpTunnel t;
        t.path = r.path();
        auto name = new_name(r, Need::required, tunnel_names_, "tunnel");
        auto dev = device_ref(r, "dev", Need::required, DeviceKind::any);
        auto saddr = r.ipv4("saddr", Need::required);
        auto daddr = r.ipv4("daddr", Need::required);
        auto sport = r.port("sport", Need::optional);
        auto dport = r.port("dport", Need::optional);
        auto tunnel_id = r.port("tunnel_id", Need::required);
        auto session_id = r.port("session_id", Need::required);
        auto tos = r.integer("tos", 0, 255, Need::optional);
        t.length_bit = r.boolean("length_bit", false);
        if (!name || !dev || !saddr || !daddr || !tunnel_id || !session_id ||
            (r.has("sport") && !sport) || (r.has("dport") && !dport) || (r.has("tos") && !tos))
            return;
        t.name = *name;
        t.dev = *dev;
        t.saddr = *saddr;
        t.daddr = *daddr;
        t.sport = sport.value_or(1701);
        t.dport = dport.value_or(1701);
        t.tunnel_id = *tunnel_id;
        t.session_id = *session_id;
        t.tos = static_cast<uint8_t>(tos.value_or(0));
        s_.l2tp.push_back(t);
    }

    std::optional<uint8_t> protocol(ObjectReader &r)
    {
        const json *v = r.get("proto", Need::required);
        if (!v)
            return std::nullopt;
        if (v->is_string()) {
            auto name = v->get<std::string>();
            if (name == "tcp")
                return ip_proto_tcp;
            if (name == "udp")
                return ip_proto_udp;
            r.problem("proto", "unknown protocol " + in_quotes(name) +
                                   " (\"tcp\", \"udp\", or a protocol number)");
            return std::nullopt;
        }
        auto n = r.integer("proto", 0, 255, Need::required);
        return n ? std::optional<uint8_t>(static_cast<uint8_t>(*n)) : std::nullopt;
    }

    std::optional<size_t> tunnel_ref(ObjectReader &r)
    {
        auto name = r.string("tunnel", Need::optional);
        if (!name)
            return std::nullopt;
        for (size_t i = 0; i < s_.l2tp.size(); i++)
            if (s_.l2tp[i].name == *name)
                return i;
        if (!tunnel_names_.count(*name))
            r.problem("tunnel", "unknown L2TP tunnel " + in_quotes(*name));
        return std::nullopt;
    }

    bool is_bridge_address(const Mac &ea) const
    {
        return std::any_of(s_.bridge.begin(), s_.bridge.end(),
                           [&](const BridgeEntry &b) { return b.ea == ea; });
    }

    void read_connection(ObjectReader &r)
    {
        Connection c;
        c.path = r.path();
        bool ok = true;
        auto need = [&ok](const auto &value) {
            ok = ok && value.has_value();
            return value;
        };
        auto given_and_bad = [&](std::string_view key, const auto &value) {
            if (r.has(key) && !value.has_value())
                ok = false;
        };
        if (r.has("name")) {
            auto name = need(new_name(r, Need::optional, connection_names_, "connection"));
            c.name = name.value_or("");
        }
        auto proto = need(protocol(r));
        auto sip = need(r.ipv4("sip", Need::required));
        auto sp = need(r.port("sp", Need::required));
        auto dip = need(r.ipv4("dip", Need::required));
        auto dp = need(r.port("dp", Need::required));
        c.action = r.actions("action", act_tag | act_strip | act_snat | act_dnat, "a connection");
        auto tunnel = tunnel_ref(r);
        given_and_bad("tunnel", tunnel);
        const bool in_tunnel = tunnel.has_value() || r.has("tunnel");
        const Need plain_only = in_tunnel ? Need::optional : Need::required;

        const bool translates = (c.action & (act_snat | act_dnat)) != 0;
        auto nat_ip = r.ipv4("nat_ip", translates ? Need::required : Need::optional);
        auto nat_port = r.port("nat_port", translates ? Need::required : Need::optional);
        given_and_bad("nat_ip", nat_ip);
        given_and_bad("nat_port", nat_port);
        if (translates && (!nat_ip || !nat_port))
            ok = false;
        for (std::string_view key : {"nat_ip", "nat_port"})
            if (!translates && r.has(key)) {
                r.problem(key, std::string(key) + " needs the action snat or dnat");
                ok = false;
            }

        auto txif = device_ref(r, "txif", plain_only, DeviceKind::real);
        given_and_bad("txif", txif);
        if (!in_tunnel && !txif)
            ok = false;
        auto dhost = r.mac("dhost", plain_only);
        given_and_bad("dhost", dhost);
        if (!in_tunnel && !dhost)
            ok = false;
        auto shost = r.mac("shost", Need::optional);
        given_and_bad("shost", shost);
        auto vid = r.integer("vid", 0, tag_vid_max, Need::optional);
        given_and_bad("vid", vid);
        auto brcp = r.mac("brcp", Need::optional);
        given_and_bad("brcp", brcp);
        if (brcp && !is_bridge_address(*brcp)) {
            // An entry with that address that was refused itself is reported there.
            if (!bridge_addresses_.count(*brcp))
                r.problem("brcp", "no bridge entry has the address " + format_mac(*brcp));
            ok = false;
        }
        auto sa = r.mac("sa", Need::optional);
        given_and_bad("sa", sa);
        c.pppox_valid = r.boolean("pppox_valid", in_tunnel);
        if (tunnel && proto && *proto != ip_proto_tcp && *proto != ip_proto_udp) {
            // The kernel's L2TP packets bind only TCP and UDP connections.
            r.problem("proto", "a connection through an L2TP tunnel is tcp or udp");
            ok = false;
        }
        if (!ok)
            return;

        TupleKey key{*proto, *sip, *sp, *dip, *dp};
        auto [it, fresh] = connection_tuples_.emplace(key, c.path);
        if (!fresh) {
            problems_.push_back({c.path, "duplicate connection: " + it->second +
                                             " has the same proto, sip, sp, dip and dp"});
            return;
        }
        c.proto = *proto;
        c.sip = *sip;
        c.sp = *sp;
        c.dip = *dip;
        c.dp = *dp;
        c.nat_ip = nat_ip.value_or(0);
        c.nat_port = nat_port.value_or(0);
        c.txif = txif;
        c.dhost = dhost.value_or(Mac{});
        // The router's own address on the egress device, unless the entry says otherwise.
        c.shost = shost ? *shost : (txif ? s_.devices[*txif].mac : Mac{});
        c.vid = static_cast<uint16_t>(vid.value_or(0));
        c.brcp = brcp;
        c.sa = sa.value_or(Mac{});
        c.tunnel = tunnel;
        s_.connections.push_back(c);
    }

    void read_capture(ObjectReader &r)
    {
        Capture c;
        c.path = r.path();
        auto dev = device_ref(r, "dev", Need::required, DeviceKind::real);
        auto file = r.string("file", Need::required);
        if (file && file->empty()) {
            r.problem("file", "the file name is empty");
            return;
        }
        if (!dev || !file)
            return;
        c.dev = *dev;
        c.file = *file;
        s_.captures.push_back(c);
    }

    std::vector<Problem> &problems_;
    Scenario s_;
    std::map<std::string, std::string> client_names_, device_names_, tunnel_names_,
        connection_names_;
    std::map<TupleKey, std::string> connection_tuples_;
    std::set<Mac> bridge_addresses_; // every address a bridge entry names, refused ones too
};

// Where a byte offset of the text lies, as "line:column" (both from 1).
std::string text_position(std::string_view text, size_t offset)
{
    offset = std::min(offset, text.size());
    size_t line = 1, column = 1;
    for (size_t i = 0; i < offset; i++) {
        if (text[i] == '\n') {
            line++;
            column = 1;
        } else {
            column++;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Tracks the JSON path while the parser runs, to report keys that appear
// twice in one object (the parser itself would keep the last one silently).
class DuplicateKeyFinder {
public:
    explicit DuplicateKeyFinder(std::vector<Problem> &problems) : problems_(problems) {}

    bool on_event(json::parse_event_t event, const json &parsed)
    {
        switch (event) {
        case json::parse_event_t::object_start:
            frames_.push_back({current_path(), false, 0, "", {}});
            break;
        case json::parse_event_t::array_start:
            frames_.push_back({current_path(), true, 0, "", {}});
            break;
        case json::parse_event_t::key: {
            Frame &f = frames_.back();
            f.key = parsed.get<std::string>();
            if (!f.keys.insert(f.key).second)
                problems_.push_back({member_path(f.path, f.key), "duplicate key " + in_quotes(f.key)});
            break;
        }
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end:
            frames_.pop_back();
            value_done();
            break;
        case json::parse_event_t::value:
            value_done();
            break;
        }
        return true;
    }

private:
    struct Frame {
        std::string path;
        bool is_array;
        size_t index;
        std::string key;
        std::set<std::string> keys;
    };

    std::string current_path() const
    {
        if (frames_.empty())
            return "$";
        const Frame &f = frames_.back();
        return f.is_array ? element_path(f.path, f.index) : member_path(f.path, f.key);
    }

    void value_done()
    {
        if (!frames_.empty() && frames_.back().is_array)
            frames_.back().index++;
    }

    std::vector<Problem> &problems_;
    std::vector<Frame> frames_;
};

} // namespace

std::optional<size_t> Scenario::device_index(std::string_view wanted) const
{
    for (size_t i = 0; i < devices.size(); i++)
        if (devices[i].name == wanted)
            return i;
    return std::nullopt;
}

LoadResult load_scenario(std::string_view json_text)
{
    LoadResult result;
    DuplicateKeyFinder duplicates(result.problems);
    json root;
    try {
        root = json::parse(
            json_text.begin(), json_text.end(),
            [&](int, json::parse_event_t event, json &parsed) {
                return duplicates.on_event(event, parsed);
            });
    } catch (const json::parse_error &e) {
        std::string what = e.what();
        // Keep the parser's own explanation, drop its "[json.exception...]" prefix.
        if (auto colon = what.find("syntax error"); colon != std::string::npos)
            what = what.substr(colon);
        result.problems.clear();
        result.problems.push_back({"$", "not valid JSON at " + text_position(json_text, e.byte > 0 ? e.byte - 1 : 0) +
                                            ": " + what});
        return result;
    }
    ScenarioBuilder builder(result.problems);
    builder.build(root);
    if (result.problems.empty())
        result.scenario = builder.take();
    return result;
}

std::string format_problems(std::string_view origin, const std::vector<Problem> &problems)
{
    std::string out;
    for (const auto &p : problems)
        out += std::string(origin) + ": " + p.path + ": " + p.what + "\n";
    return out;
}

std::optional<uint32_t> parse_ipv4(std::string_view text)
{
    uint32_t addr = 0;
    for (int part = 0; part < 4; part++) {
        if (part > 0) {
            if (text.empty() || text.front() != '.')
                return std::nullopt;
            text.remove_prefix(1);
        }
        size_t digits = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
            digits++;
        // No sign, no blank, no leading zero (which some readers take as octal).
        if (digits == 0 || digits > 3 || (digits > 1 && text[0] == '0'))
            return std::nullopt;
        unsigned value = 0;
        std::from_chars(text.data(), text.data() + digits, value);
        if (value > 255)
            return std::nullopt;
        addr = (addr << 8) | value;
        text.remove_prefix(digits);
    }
    return text.empty() ? std::optional<uint32_t>(addr) : std::nullopt;
}

std::optional<Mac> parse_mac(std::string_view text)
{
    if (text.size() != 17)
        return std::nullopt;
    Mac mac{};
    for (size_t i = 0; i < 6; i++) {
        if (i > 0 && text[3 * i - 1] != ':')
            return std::nullopt;
        unsigned value = 0;
        auto [end, ec] = std::from_chars(text.data() + 3 * i, text.data() + 3 * i + 2, value, 16);
        if (ec != std::errc() || end != text.data() + 3 * i + 2)
            return std::nullopt;
        mac[i] = static_cast<uint8_t>(value);
    }
    return mac;
}

std::string format_ipv4(uint32_t addr)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", addr >> 24, (addr >> 16) & 0xFF,
                  (addr >> 8) & 0xFF, addr & 0xFF);
    return buf;
}

std::string format_mac(const Mac &mac)
{
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
    return buf;
}

std::optional<uint32_t> action_bit(std::string_view name)
{
    for (const auto &a : action_names)
        if (a.name == name)
            return a.bit;
    return std::nullopt;
}

} // namespace vok::tools
