/*
 * Turns the JSON text of a scenario into a checked Scenario, or into a list of problems that each
 * carry the path of the offending entry. load_scenario limits the size, parses, and hands the tree
 * to ScenarioBuilder, which reads one section after another and resolves names of clients, devices
 * and tunnels to indexes into the Scenario's vectors. An entry that cannot be used is reported and
 * left out while reading goes on, so one run can show the faults of many entries. The builder also
 * remembers names from refused entries, so that references to a refused device or tunnel cause no
 * second complaint. The Scenario is handed out only if no problem at all was recorded.
 */
#include "replay/scenario.hpp"

#include <algorithm>
#include <istream>
#include <map>
#include <set>
#include <tuple>

#include "platform/netdevice.h"
#include "platform/route.h"
#include "replay/json_reader.hpp"
#include "vok/vok.h"

namespace vok::tools {

namespace {

// The 12 bits of a tag's VLAN id.
constexpr unsigned tag_vid_max = 0x0fff;
// Kernel device names hold at most IFNAMSIZ - 1 bytes.
constexpr size_t device_name_max = IFNAMSIZ - 1;
// The 15 in this text is written by hand and has to stay equal to device_name_max.
constexpr std::string_view device_name_rule =
    "a device name is 1 to 15 bytes, not \".\" or \"..\", without '/', ':', whitespace or NUL";
// The capture of the refused frames, beside the devices' <dev>.pcap.
constexpr std::string_view slowpath_capture = "slowpath";

// The shift turns bytes into whole MiB. load_scenario and read_scenario_text share this text, so
// both report the limit in the same words.
const std::string too_large = "larger than " + std::to_string(scenario_size_max >> 20) +
                              " MiB, the most a scenario may hold";

// Why `name` cannot be a device's name: it breaks the kernel's rules for an
// interface name (dev_valid_name), or it is the name the outputs keep for
// themselves.  Nothing for a good name.
std::optional<std::string> device_name_fault(std::string_view name)
{
    // Ends each message about a broken rule with the full rule, so the user need not find the
    // limits one failure at a time.
    auto broken = [&](const std::string &why) {
        return in_quotes(name) + " is not a device name: " + why + "; " +
               std::string(device_name_rule);
    };
    if (name.empty())
        return broken("it is empty");
    // The limit counts bytes, not characters: a UTF-8 name of eight two-byte letters is 16 bytes
    // long and is refused.
    if (name.size() > device_name_max)
        return broken("it is " + std::to_string(name.size()) + " bytes long");
    if (name == "." || name == "..")
        return broken("it is " + in_quotes(name));
    for (char c : name) {
        if (c == '/' || c == ':')
            return broken(std::string("it contains '") + c + "'");
        // A JSON string can hold an escaped NUL, and a string_view keeps its length past it, so
        // the loop does reach one.
        if (c == '\0')
            return broken("it contains a NUL");
        // The range '\t' to '\r' covers tab, newline, vertical tab, form feed and carriage return;
        // comparing directly keeps the result independent of the locale.
        if (c == ' ' || (c >= '\t' && c <= '\r'))
            return broken("it contains whitespace");
    }
    // Only the exact name is reserved: "slowpath0" passes.
    if (name == slowpath_capture)
        return in_quotes(name) + " cannot name a device: the outputs keep slowpath.pcap for the "
                                 "refused frames";
    return std::nullopt;
}

struct NamedAction {
    std::string_view name;
    uint32_t bit;
};
// action_bit searches this table, but the message for an unknown action in read_actions lists the
// names by hand; a new action has to go into both.
constexpr NamedAction action_names[] = {
    {"tag", VOK_ACT_TAG}, {"strip", VOK_ACT_STRIP}, {"snat", VOK_ACT_SNAT}, {"dnat", VOK_ACT_DNAT}};

// An action name or an array of them; `permitted` holds the bits that
// make sense for this kind of entry.
uint32_t read_actions(ObjectReader &r, std::string_view key, uint32_t permitted,
                      std::string_view entry_kind)
{
    // A missing key means no action. A value of the wrong type gives 0 as well, but then the
    // recorded problem keeps the scenario from being handed out.
    const json *v = r.get(key, Need::optional);
    if (!v)
        return 0;
    // Brings both spellings, "tag" and ["tag", "snat"], to one list of values with their paths, so
    // that a bad array element is reported at its own index. The pointers refer into the JSON tree
    // and are used only within this call.
    std::vector<std::pair<const json *, std::string>> names;
    if (v->is_string()) {
        names.emplace_back(v, r.path_of(key));
    } else if (v->is_array()) {
        for (size_t i = 0; i < v->size(); i++)
            names.emplace_back(&(*v)[i], element_path(r.path_of(key), i));
    } else {
        r.problem(key, "expected an action name or an array of them, found " + kind_of(*v));
        return 0;
    }
    // A bad name is skipped and the rest still count, so the caller may keep an entry with fewer
    // bits than were written. Naming an action twice changes nothing, because the bits are OR-ed.
    uint32_t bits = 0;
    for (const auto &[item, where] : names) {
        if (!item->is_string()) {
            r.problem_at(where, "expected an action name, found " + kind_of(*item));
            continue;
        }
        auto name = item->get<std::string>();
        auto bit = action_bit(name);
        if (!bit)
            r.problem_at(where, "unknown action " + in_quotes(name) + " (tag, strip, snat, dnat)");
        else if (!(*bit & permitted))
            r.problem_at(where, in_quotes(name) + " is not an action of " + std::string(entry_kind));
        else
            bits |= *bit;
    }
    return bits;
}

// What device_ref accepts: `any` takes VLAN devices too, `real` refuses them with a hint to the
// device beneath.
enum class DeviceKind { any, real };

using TupleKey = std::tuple<uint8_t, uint32_t, uint16_t, uint32_t, uint16_t>;

// Builds a Scenario section by section, in an order in which every name is
// defined before anything refers to it, whatever the order of the file.
class ScenarioBuilder {
public:
    // The list is held by reference and must outlive the builder.
    explicit ScenarioBuilder(ProblemList &problems) : problems_(problems) {}

    // The order of the calls matters: devices name clients; vlans, routes, bridge entries, tunnels
    // and captures name devices; connections name devices, bridge addresses and tunnels. Moving a
    // section ahead of one it refers to would make good names come out as unknown.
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
        if (has_control_character(s_.name))
            top.problem("name", in_quotes(s_.name) +
                                    " holds a control character (a tab or a newline, say): the "
                                    "scenario's name is one line of printable text");
        s_.description = top.string("description", Need::optional).value_or("");
        read_settings(top);
        each(top, "clients", Need::required, {"name"}, [&](ObjectReader &r) { read_client(r); });
        // The second lookup is null for a missing section, which `each` has dealt with under
        // Need::required. The test also holds when each listed client was refused, so an array
        // whose sole client has a bad name yields this message as well.
        if (s_.clients.empty() && top.array("clients", Need::optional))
            top.problem("clients", "at least one client is needed: the engine's tables come "
                                   "into existence when the first client attaches");
        each(top, "devices", Need::required, {"name", "mac", "client", "isbridge", "enabled", "mtu"},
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

    // Moves the result out, so call it once, after build.
    Scenario take() { return std::move(s_); }

private:
    // Calls read_one with a reader for each object in the array. An element that is not an object
    // is reported under its index and skipped, and the elements after it are still read.
    template <typename Fn> void each(ObjectReader &top, std::string_view key, Need need,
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

    // Keeps each value as text, whichever way it was written: 5 and "5" both become "5".
    // Fractions, booleans, null and nested values are refused. Whether a setting exists or its
    // value is in range is not checked here.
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

    static bool has_control_character(std::string_view text)
    {
        // Without the cast, where char is signed, the bytes of UTF-8 letters would be negative,
        // hence below 0x20, and would count as control characters.
        return std::any_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    }

    // A name that must be new within `used`; empty names are refused, and
    // so are control characters unless `any_bytes` (a device name, held to
    // the kernel's rules instead): a connection's name is a column of
    // verdicts.tsv and a line of the summary, where a tab or a newline
    // would break the line.
    std::optional<std::string> new_name(ObjectReader &r, Need need,
                                        std::map<std::string, std::string> &used,
                                        std::string_view what, bool any_bytes = false)
    {
        auto name = r.string("name", need);
        if (!name)
            return std::nullopt;
        if (name->empty()) {
            r.problem("name", "the name is empty");
            return std::nullopt;
        }
        if (!any_bytes && has_control_character(*name)) {
            r.problem("name", in_quotes(*name) +
                                  " holds a control character (a tab or a newline, say): a " +
                                  std::string(what) + " name is one line of printable text");
            return std::nullopt;
        }
        // emplace leaves an existing entry alone, so the message names the first user of the name
        // even after several repeats. The name is taken before the rest of the entry is checked;
        // an entry refused later still holds it, which lets device_ref and tunnel_ref tell a
        // refused definition from an unknown name.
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
        if (auto name = new_name(r, Need::required, client_names_, "client")) {
            // The size before the push is the index the new client gets, so this line has to come
            // first.
            client_at_.emplace(*name, s_.clients.size());
            s_.clients.push_back({*name});
        }
    }

    // Device names become file names in the output directory (<dev>.pcap)
    // and columns of verdicts.tsv, so they are held to the kernel's rules
    // for interface names where they enter.
    std::optional<std::string> new_device_name(ObjectReader &r)
    {
        // Only looks ahead at the value: a name that is missing or not a string falls through to
        // new_name, which asks for it as required.
        const json *v = r.get("name", Need::optional);
        if (v && v->is_string()) {
            const std::string name = v->get<std::string>();
            if (auto fault = device_name_fault(name)) {
                r.problem("name", *fault);
                device_names_.emplace(name, r.path()); // defined, so that users of it say nothing
                return std::nullopt;
            }
        }
        return new_name(r, Need::required, device_names_, "device", true);
    }

    // Gives the index of the client that registers the device. The key may be left out when there
    // is exactly one client, which gives 0; with several it must be given.
    std::optional<size_t> client_of_device(ObjectReader &r)
    {
        auto name = r.string("client", Need::optional);
        if (!name) {
            // Says nothing in two cases: a value that is present but unusable is the reader's to
            // report, and an empty client list is build's.
            if (r.has("client") || s_.clients.empty())
                return std::nullopt;
            if (s_.clients.size() == 1)
                return 0;
            r.problem("client", "missing: the scenario has several clients; name the one that "
                                "registers this device");
            return std::nullopt;
        }
        if (auto at = client_at_.find(*name); at != client_at_.end())
            return at->second;
        r.problem("client", "unknown client " + in_quotes(*name));
        return std::nullopt;
    }

    // Reads every field before the first return, so that one run reports all the faults of a
    // device together.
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
        // For an optional key, no value can mean absent or bad, and only has() tells them apart:
        // without an mtu the device gets 1500, but an mtu of 40 is out of range and refuses the
        // device instead of falling back to the default.
        if (!name || !mac || !client || (r.has("mtu") && !mtu))
            return;
        d.name = *name;
        d.mac = *mac;
        d.client = *client;
        d.mtu = static_cast<unsigned>(mtu.value_or(1500));
        add_device(std::move(d));
    }

    // Devices, clients, VLAN devices and bridge entries are found through
    // indexes: a scenario of many thousand entries is read in time in
    // proportion to its size, not to its square.
    void add_device(NetDevice d)
    {
        // Has to run before the push, which moves the name away and changes the size used as the
        // index. Real and VLAN devices share this vector and this index; new_device_name has
        // already made the name unique among both.
        device_at_.emplace(d.name, s_.devices.size());
        s_.devices.push_back(std::move(d));
    }

    // The devices named in a problem: the first few, then how many more.
    std::string device_list() const
    {
        // Keeps the message short in a large scenario: with 23 devices it lists 20 names and then
        // " and 3 more".
        constexpr size_t listed = 20;
        std::string names;
        for (size_t i = 0; i < s_.devices.size() && i < listed; i++)
            names += (names.empty() ? "" : ", ") + s_.devices[i].name;
        if (s_.devices.size() > listed)
            names += " and " + std::to_string(s_.devices.size() - listed) + " more";
        return names.empty() ? "none defined" : names;
    }

    // Resolves a device name to its index in s_.devices. An absent key and a refused name both
    // give no value, so callers with an optional key check has() as well.
    std::optional<size_t> device_ref(ObjectReader &r, std::string_view key, Need need, DeviceKind kind)
    {
        auto name = r.string(key, need);
        if (!name)
            return std::nullopt;
        auto found = device_at_.find(*name);
        auto index = found == device_at_.end() ? std::nullopt : std::optional<size_t>(found->second);
        if (!index) {
            if (device_names_.count(*name))
                return std::nullopt; // defined, but refused for another reason: reported there
            r.problem(key,
                      "unknown device " + in_quotes(*name) + " (devices: " + device_list() + ")");
            return std::nullopt;
        }
        const NetDevice &d = s_.devices[*index];
        // d.real always leads to a real device, since read_vlan itself asks for DeviceKind::real;
        // VLAN devices do not stack, and one step finds the name to suggest.
        if (kind == DeviceKind::real && d.is_vlan) {
            r.problem(key, in_quotes(*name) + " is a VLAN device; name its real device " +
                               in_quotes(s_.devices[d.real].name) + " (with vid " +
                               std::to_string(d.vid) + " where the entry has one)");
            return std::nullopt;
        }
        return index;
    }

    // A VLAN device joins the same vector as the real ones, marked by is_vlan and tied to its
    // parent by index. It takes over the parent's MAC address; fields not set here, client and mtu
    // among them, keep NetDevice's defaults.
    void read_vlan(ObjectReader &r)
    {
        NetDevice d;
        d.path = r.path();
        d.is_vlan = true;
        auto name = new_device_name(r);
        auto real = device_ref(r, "dev", Need::required, DeviceKind::real);
        auto vid = r.integer("vid", 0, VOK_VLAN_ID_MAX, Need::required);
        if (!name || !real || !vid)
            return;
        d.name = *name;
        d.real = *real;
        d.vid = static_cast<uint16_t>(*vid);
        d.mac = s_.devices[*real].mac;
        size_t on_same_device = 0;
        // Looks for a duplicate id and counts the accepted VLAN devices of this parent in one
        // pass. Only the pair of parent and id has to be unique: id 10 may exist on two different
        // devices.
        for (size_t v : vlans_on_[d.real]) {
            const NetDevice &other = s_.devices[v];
            if (other.vid == d.vid) {
                r.problem("vid", "VLAN id " + std::to_string(d.vid) + " on " +
                                     in_quotes(s_.devices[d.real].name) + " is already " +
                                     other.path);
                return;
            }
            on_same_device++;
        }
        // The count leaves out the entry being read, so equality means that all slots are taken.
        if (on_same_device == VOK_DEV_VLAN_SLOTS) {
            r.problem("dev", "a device takes at most " + std::to_string(VOK_DEV_VLAN_SLOTS) +
                                 " VLAN devices");
            return;
        }
        // Records the index that add_device is about to assign, so it has to stay before that
        // call.
        vlans_on_[d.real].push_back(s_.devices.size());
        add_device(std::move(d));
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
        // A plain scan is enough here, as the table below is capped at ROUTE_TABLE_SLOTS. Because
        // it comes before the capacity check, a repeated dst in a full table is reported as a
        // duplicate. Addresses are compared whole; a route has no prefix length.
        for (const auto &other : s_.routes)
            if (other.dst == *dst) {
                r.problem("dst", "a route to " + format_ipv4(*dst) + " is already " + other.path);
                return;
            }
        if (s_.routes.size() == ROUTE_TABLE_SLOTS) {
            r.problem("dst", "the route table holds at most " + std::to_string(ROUTE_TABLE_SLOTS) +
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
        b.action = read_actions(r, "action", VOK_ACT_TAG | VOK_ACT_STRIP, "a bridge entry");
        // Noted before any refusal, so that a connection whose brcp names this address does not
        // add an "unknown address" complaint to the entry's own problem.
        if (ea)
            bridge_addresses_.insert(*ea);
        if (!ea || !txifp || (r.has("vid") && !vid))
            return;
        // The address is claimed only once the other fields are good. If the first entry for an
        // address has a bad txifp, a second, correct one is accepted, not called a duplicate.
        if (auto [at, fresh] = bridge_paths_.emplace(*ea, b.path); !fresh) {
            r.problem("ea", "address " + format_mac(*ea) + " is already " + at->second);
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
        // Both ids go through the port reader and so accept the same range as a port.
        auto tunnel_id = r.port("tunnel_id", Need::required);
        auto session_id = r.port("session_id", Need::required);
        auto tos = r.integer("tos", 0, 255, Need::optional);
        t.length_bit = r.boolean("length_bit", false);
        // The optional fields refuse the tunnel only when given and bad. Left out, both ports
        // become 1701, the registered L2TP port, and tos becomes 0.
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

    // Accepts "tcp" and "udp" in lower case only, or a number from 0 to 255, the range of the
    // protocol field in an IPv4 header.
    std::optional<uint8_t> protocol(ObjectReader &r)
    {
        const json *v = r.get("proto", Need::required);
        if (!v)
            return std::nullopt;
        if (v->is_string()) {
            auto name = v->get<std::string>();
            if (name == "tcp")
                return proto_tcp;
            if (name == "udp")
                return proto_udp;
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
        // tunnel_names_ also holds tunnels refused after their name was read; for those the cause
        // is already in the list, so nothing is added.
        if (!tunnel_names_.count(*name))
            r.problem("tunnel", "unknown L2TP tunnel " + in_quotes(*name));
        return std::nullopt;
    }

    // Sees accepted entries only; read_connection consults bridge_addresses_ to learn whether a
    // missing address belonged to a refused one.
    bool is_bridge_address(const Mac &ea) const
    {
        return std::any_of(s_.bridge.begin(), s_.bridge.end(),
                           [&](const BridgeEntry &b) { return b.ea == ea; });
    }

    // Reads all fields and gathers failures in `ok` rather than returning at the first, so one run
    // shows as many faults of the connection as possible. The fields are dereferenced and stored
    // only after the check of `ok`.
    void read_connection(ObjectReader &r)
    {
        Connection c;
        c.path = r.path();
        bool ok = true;
        // For required values: wraps the read, clears `ok` when nothing came back and passes the
        // value on.
        auto need = [&ok](const auto &value) {
            ok = ok && value.has_value();
            return value;
        };
        // For optional values: an absent key is fine, a key that is present without a usable value
        // clears `ok`.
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
        c.action = read_actions(
            r, "action", VOK_ACT_TAG | VOK_ACT_STRIP | VOK_ACT_SNAT | VOK_ACT_DNAT, "a connection");
        auto tunnel = tunnel_ref(r);
        given_and_bad("tunnel", tunnel);
        // A tunnel key that could not be resolved counts as well. Otherwise a misspelt tunnel name
        // would also bring complaints about a missing txif and dhost, which a tunnelled connection
        // may leave out.
        const bool in_tunnel = tunnel.has_value() || r.has("tunnel");
        const Need plain_only = in_tunnel ? Need::optional : Need::required;

        const bool translates = (c.action & (VOK_ACT_SNAT | VOK_ACT_DNAT)) != 0;
        auto nat_ip = r.ipv4("nat_ip", translates ? Need::required : Need::optional);
        auto nat_port = r.port("nat_port", translates ? Need::required : Need::optional);
        given_and_bad("nat_ip", nat_ip);
        given_and_bad("nat_port", nat_port);
        // Catches the keys that are absent altogether, which given_and_bad lets pass.
        if (translates && (!nat_ip || !nat_port))
            ok = false;
        // Without snat or dnat the two fields would have no use, so giving one is an error rather
        // than being ignored.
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
        // The default follows the kind of connection: true when a tunnel is given, false
        // otherwise.
        c.pppox_valid = r.boolean("pppox_valid", in_tunnel);
        if (tunnel && proto && *proto != proto_tcp && *proto != proto_udp) {
            // The kernel's L2TP packets bind only TCP and UDP connections.
            r.problem("proto", "a connection through an L2TP tunnel is tcp or udp");
            ok = false;
        }
        if (!ok)
            return;

        // Reached only by connections that are good so far, so a refused one does not block a
        // later one with the same tuple. The direction counts: the same flow with source and
        // destination swapped is a different key.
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
        // Stays without a value for a tunnelled connection that names no txif; shost then falls
        // back to a zero address unless it is given.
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

    // Binds a capture file to a real device. The file is not opened here, and nothing stops
    // several captures from naming the same device.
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

    ProblemList &problems_;
    Scenario s_;
    // Each maps a name to the path of the entry that first used it, including entries refused
    // later. client_at_ and device_at_ hold accepted entries only.
    std::map<std::string, std::string> client_names_, device_names_, tunnel_names_, connection_names_;
    std::map<TupleKey, std::string> connection_tuples_;
    std::set<Mac> bridge_addresses_; // every address a bridge entry names, refused ones too
    std::map<Mac, std::string> bridge_paths_; // the accepted bridge entries' addresses
    std::map<std::string, size_t, std::less<>> client_at_, device_at_;
    std::map<size_t, std::vector<size_t>> vlans_on_; // the VLAN devices of each real device
};

} // namespace

// Compares names one by one, since the builder's index is gone once the Scenario has been taken.
// The result is the same kind of index that routes, tunnels and captures store in their dev
// fields.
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
    if (json_text.size() > scenario_size_max) {
        result.problems.push_back({"$", too_large});
        return result;
    }
    std::optional<json> root = parse_json(json_text, result.problems);
    if (!root)
        return result;
    ScenarioBuilder builder(result.problems);
    builder.build(*root);
    // Some problems, such as an unknown action, leave their entry in the builder's scenario. This
    // test is what keeps such a partial scenario from the caller.
    if (result.problems.empty())
        result.scenario = builder.take();
    return result;
}

std::string format_problems(std::string_view origin, const ProblemList &problems)
{
    std::string out;
    for (const auto &p : problems)
        out += std::string(origin) + ": " + p.path + ": " + p.what + "\n";
    // The list can hold fewer problems than were counted. With 120 counted and 100 kept, the last
    // line speaks of 20 more.
    if (problems.total() > problems.size())
        out += std::string(origin) + ": $: " + std::to_string(problems.total() - problems.size()) +
               " more problems not listed\n";
    return out;
}

// Reads the stream to its end in blocks. On failure `what` holds the reason and `text` may hold
// the part read so far, so use `text` only after true.
bool read_scenario_text(std::istream &in, std::string &text, std::string &what)
{
    text.clear();
    char block[64 * 1024];
    // The last, short block makes read() fail, and gcount() is what still lets it in. 150000 bytes
    // arrive as 65536, 65536 and 18928; the next call delivers 0 and ends the loop.
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        // Checked before appending, so `text` never grows past the limit. Exactly
        // scenario_size_max bytes are accepted, as in load_scenario.
        if (text.size() + static_cast<size_t>(in.gcount()) > scenario_size_max) {
            what = too_large;
            return false;
        }
        text.append(block, static_cast<size_t>(in.gcount()));
    }
    // Reaching the end sets eof and fail, which is normal here; only bad() marks a real input
    // error.
    if (in.bad()) {
        what = "read error";
        return false;
    }
    return true;
}

// Matches the whole name, case included. No value means an unknown action, which read_actions
// reports together with the place it stood.
std::optional<uint32_t> action_bit(std::string_view name)
{
    for (const auto &a : action_names)
        if (a.name == name)
            return a.bit;
    return std::nullopt;
}

} // namespace vok::tools
