// The scenario loader: what it refuses, where it says the problem is, and
// how the values it accepts reach the engine's records.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "replay/records.hpp"
#include "replay/scenario.hpp"

namespace vok::tools {
namespace {

using json = nlohmann::ordered_json;

// A small scenario that loads: one client, a LAN and a WAN device with a
// VLAN device, one bridge entry, a tunnel and three connections.
json base_scenario()
{
    // Parsed from text so that the test cases can edit it as a JSON value. Many cases reach into
    // it by index and expect a single problem, so it must load without any, and a new entry
    // belongs at the end of its array. The devices name no client, which is accepted as long as
    // there is just one.
    return json::parse(R"({
      "name": "t",
      "clients": [{"name": "et0"}],
      "devices": [
        {"name": "eth0", "mac": "02:00:00:00:00:01"},
        {"name": "eth1", "mac": "02:00:00:00:00:02"}
      ],
      "vlans": [{"name": "eth1.10", "dev": "eth1", "vid": 10}],
      "bridge": [{"ea": "02:00:00:00:01:0a", "txifp": "eth0"}],
      "l2tp": [{"name": "office", "dev": "eth1.10", "saddr": "198.18.0.2",
                "daddr": "198.19.9.1", "tunnel_id": 7, "session_id": 42}],
      "connections": [
        {"proto": "tcp", "sip": "192.168.1.10", "sp": 40001, "dip": "198.19.1.80", "dp": 80,
         "action": ["snat", "tag"], "nat_ip": "198.18.0.2", "nat_port": 61001,
         "dhost": "02:00:00:00:ff:01", "txif": "eth1", "vid": 10},
        {"proto": "udp", "sip": "198.19.1.80", "sp": 80, "dip": "198.18.0.2", "dp": 61001,
         "action": "dnat", "nat_ip": "192.168.1.10", "nat_port": 40001,
         "dhost": "02:00:00:00:01:0a", "txif": "eth0", "brcp": "02:00:00:00:01:0a"},
        {"proto": "tcp", "sip": "192.168.1.10", "sp": 40005, "dip": "10.8.0.5", "dp": 22,
         "action": "snat", "nat_ip": "10.8.0.2", "nat_port": 40005, "tunnel": "office"}
      ],
      "captures": [{"dev": "eth0", "file": "lan.pcap"}]
    })");
}

// Going through text runs the same reader a file would meet. It cannot carry everything: a JSON
// object holds a key once and the serialiser writes valid syntax, so the tests for duplicate keys
// and broken text call load_scenario directly.
LoadResult load(const json &j) { return load_scenario(j.dump()); }

TEST(Scenario, base_scenario_loads)
{
    LoadResult r = load(base_scenario());
    // This has to be an ASSERT, because the next lines dereference the scenario. On failure the
    // loader's own problem list is printed.
    ASSERT_TRUE(r.scenario) << format_problems("base", r.problems);
    // Three, although "devices" lists two: the VLAN device eth1.10 joins eth0 and eth1 in the same
    // list.
    EXPECT_EQ(r.scenario->devices.size(), 3u);
    EXPECT_EQ(r.scenario->connections.size(), 3u);
}

// One edit to the base scenario and the one problem it must cause. An edit that breaks a second
// rule as a side effect fails the test, so several rows below also adjust related keys.
struct Tamper {
    // Becomes the suffix of the test's name, so GoogleTest needs it unique in the table and made
    // of letters, digits and underscores.
    const char *name;
    // Works in place on a scenario built afresh for each row, so rows cannot influence one
    // another.
    std::function<void(json &)> change;
    // The full path, compared for equality, unlike the message.
    const char *path;
    const char *message; // a part of the message
};

class ScenarioRefusal : public ::testing::TestWithParam<Tamper> {};

// Exactly one problem is required, which also checks that an error does not set off follow-on
// errors elsewhere. The count is an ASSERT because problems[0] is read right after it.
TEST_P(ScenarioRefusal, names_the_path_and_the_fault)
{
    json j = base_scenario();
    GetParam().change(j);
    LoadResult r = load(j);
    EXPECT_FALSE(r.scenario);
    ASSERT_EQ(r.problems.size(), 1u) << format_problems("t", r.problems);
    EXPECT_EQ(r.problems[0].path, GetParam().path);
    EXPECT_NE(r.problems[0].what.find(GetParam().message), std::string::npos) << r.problems[0].what;
}

// Returns a reference into j, so assigning through it edits the scenario. The base has connections
// 0 to 2; on a mutable array the library fills up a larger index with nulls instead of failing,
// which would add unintended problems.
auto conn(json &j, int i) -> json & { return j["connections"][i]; }

// Each row breaks one rule, and the path shows which end gets the blame: a bad value is reported
// at its key, a missing key at the object that lacks it, and a duplicate at the later entry with
// the earlier one named in the message. The port 99999999999999999999 does not fit 64 bits, so the
// JSON library holds it as a double, and the message shows 1e+20 instead of the digits.
INSTANTIATE_TEST_SUITE_P(
    Tampered, ScenarioRefusal,
    ::testing::Values(
        Tamper{"unknown_top_level_key", [](json &j) { j["devises"] = json::array(); }, "$.devises",
               "unknown key \"devises\" (did you mean \"devices\"?)"},
        Tamper{"unknown_connection_key", [](json &j) { conn(j, 0)["dhots"] = "x"; },
               "$.connections[0].dhots", "did you mean \"dhost\"?"},
        Tamper{"address_with_an_octet_above_255", [](json &j) { conn(j, 0)["sip"] = "192.168.1.300"; },
               "$.connections[0].sip", "\"192.168.1.300\" is not an IPv4 address"},
        Tamper{"address_with_a_leading_zero", [](json &j) { conn(j, 1)["nat_ip"] = "192.168.01.10"; },
               "$.connections[1].nat_ip", "is not an IPv4 address"},
        Tamper{"short_mac_address", [](json &j) { conn(j, 0)["dhost"] = "02:00:00:00:ff"; },
               "$.connections[0].dhost", "is not a MAC address"},
        Tamper{"port_above_65535", [](json &j) { conn(j, 0)["dp"] = 70000; }, "$.connections[0].dp",
               "70000 is out of range (0 to 65535)"},
        Tamper{"port_beyond_64_bits", [](json &j) { conn(j, 0)["dp"] = json::parse("99999999999999999999"); },
               "$.connections[0].dp", "1e+20 is out of range (0 to 65535)"},
        Tamper{"port_written_as_text", [](json &j) { conn(j, 0)["sp"] = "40001"; },
               "$.connections[0].sp", "expected an integer, found a string"},
        Tamper{"unknown_egress_device", [](json &j) { conn(j, 0)["txif"] = "eth9"; },
               "$.connections[0].txif", "unknown device \"eth9\""},
        Tamper{"egress_on_a_vlan_device", [](json &j) { conn(j, 0)["txif"] = "eth1.10"; },
               "$.connections[0].txif", "is a VLAN device; name its real device \"eth1\""},
        Tamper{"duplicate_connection",
               [](json &j) {
                   // A copy by value, so that changing its port leaves connection 0 alone.
                   // Appended behind connections 0 to 2 it becomes number 3, the index in the
                   // expected path.
                   json copy = conn(j, 0);
                   copy["nat_port"] = 61009; // translation plays no part in the key
                   j["connections"].push_back(copy);
               },
               "$.connections[3]", "duplicate connection: $.connections[0]"},
        Tamper{"unknown_action", [](json &j) { conn(j, 0)["action"] = {"snat", "masquerade"}; },
               "$.connections[0].action[1]", "unknown action \"masquerade\""},
        Tamper{"translation_on_a_bridge_entry", [](json &j) { j["bridge"][0]["action"] = "snat"; },
               "$.bridge[0].action", "\"snat\" is not an action of a bridge entry"},
        Tamper{"translation_without_its_address", [](json &j) { conn(j, 0).erase("nat_ip"); },
               "$.connections[0]", "missing key \"nat_ip\""},
        Tamper{"translated_port_without_translation",
               [](json &j) {
                   // Without snat both translation keys would be out of place. Removing nat_port
                   // leaves nat_ip as the only one to complain about.
                   conn(j, 0)["action"] = "tag";
                   conn(j, 0).erase("nat_port");
               },
               "$.connections[0].nat_ip", "nat_ip needs the action snat or dnat"},
        Tamper{"next_hop_that_is_no_bridge_entry",
               [](json &j) { conn(j, 1)["brcp"] = "02:00:00:00:01:99"; }, "$.connections[1].brcp",
               "no bridge entry has the address 02:00:00:00:01:99"},
        Tamper{"vlan_id_beyond_the_device_table", [](json &j) { j["vlans"][0]["vid"] = 33; },
               "$.vlans[0].vid", "33 is out of range (0 to 32)"},
        Tamper{"tag_vlan_id_beyond_12_bits", [](json &j) { conn(j, 0)["vid"] = 4096; },
               "$.connections[0].vid", "out of range (0 to 4095)"},
        Tamper{"unknown_client", [](json &j) { j["devices"][0]["client"] = "wl0"; },
               "$.devices[0].client", "unknown client \"wl0\""},
        Tamper{"device_without_client_among_several",
               [](json &j) {
                   // A second client ends the single-client default. Device 1 is then given a
                   // client, so device 0 is the only one left without.
                   j["clients"].push_back({{"name", "wl0"}});
                   j["devices"][1]["client"] = "wl0";
               },
               "$.devices[0].client",
               "the scenario has several clients"},
        Tamper{"duplicate_device_name",
               [](json &j) { j["devices"].push_back({{"name", "eth0"}, {"mac", "02:00:00:00:00:09"}}); },
               "$.devices[2].name", "device name \"eth0\" is already used by $.devices[0]"},
        Tamper{"unknown_tunnel", [](json &j) { conn(j, 2)["tunnel"] = "home"; },
               "$.connections[2].tunnel", "unknown L2TP tunnel \"home\""},
        Tamper{"icmp_through_a_tunnel", [](json &j) { conn(j, 2)["proto"] = 1; },
               "$.connections[2].proto", "through an L2TP tunnel is tcp or udp"},
        Tamper{"no_clients", [](json &j) { j["clients"] = json::array(); }, "$.clients",
               "at least one client is needed"},
        Tamper{"capture_on_a_vlan_device", [](json &j) { j["captures"][0]["dev"] = "eth1.10"; },
               "$.captures[0].dev", "is a VLAN device"},
        Tamper{"connection_name_with_a_tab",
               [](json &j) { conn(j, 0)["name"] = "web\tout"; }, "$.connections[0].name",
               "holds a control character (a tab or a newline, say): a connection name is one line"},
        Tamper{"scenario_name_with_a_newline", [](json &j) { j["name"] = "two\nlines"; }, "$.name",
               "the scenario's name is one line of printable text"},
        Tamper{"tunnel_name_with_a_newline",
               [](json &j) {
                   // The first tunnel stays as it is, because connection 2 refers to "office" by
                   // name. The copy gets a session id of its own, 43 beside 42, so that it is not
                   // the same session under another name.
                   json second = j["l2tp"][0];
                   second["name"] = "off\nice";
                   second["session_id"] = 43;
                   j["l2tp"].push_back(second);
               },
               "$.l2tp[1].name", "holds a control character"},
        Tamper{"duplicate_bridge_address",
               [](json &j) { j["bridge"].push_back({{"ea", "02:00:00:00:01:0A"}, {"txifp", "eth1"}}); },
               "$.bridge[1].ea", "address 02:00:00:00:01:0a is already $.bridge[0]"},
        Tamper{"vlan_id_twice_on_one_device",
               [](json &j) {
                   // The same id on another device is allowed: the pairs are eth1/10 from the
                   // base, eth0/10 here and eth1/10 again below. Only the third clashes, so the
                   // problem is at index 2 and points back to index 0. A check on the id alone
                   // would already object to index 1.
                   j["vlans"].push_back({{"name", "eth0.10"}, {"dev", "eth0"}, {"vid", 10}});
                   j["vlans"].push_back({{"name", "eth1.x"}, {"dev", "eth1"}, {"vid", 10}});
               },
               "$.vlans[2].vid", "VLAN id 10 on \"eth1\" is already $.vlans[0]"},
        Tamper{"unknown_client_among_several",
               [](json &j) {
                   // The row "unknown_client" covers a scenario with one client; this one has two.
                   // Both existing devices are assigned a known client, so that the missing-client
                   // rule stays quiet and wl9 is the only problem.
                   j["clients"].push_back({{"name", "wl0"}});
                   j["devices"][0]["client"] = "wl0";
                   j["devices"][1]["client"] = "et0";
                   j["devices"].push_back({{"name", "wl1"}, {"mac", "02:00:00:00:00:09"}, {"client", "wl9"}});
               },
               "$.devices[2].client", "unknown client \"wl9\""}),
    [](const ::testing::TestParamInfo<Tamper> &p) { return std::string(p.param.name); });

TEST(Scenario, every_problem_of_a_file_is_reported_at_once)
{
    // Three unrelated mistakes in three sections show that the loader goes on after the first. The
    // unknown key comes first in the list although it was added last, so the order of the problems
    // is not the order of the text.
    json j = base_scenario();
    conn(j, 0)["sip"] = "10.0.0";
    j["bridge"][0]["txifp"] = "eth7";
    j["colour"] = "blue";
    LoadResult r = load(j);
    ASSERT_EQ(r.problems.size(), 3u) << format_problems("t", r.problems);
    // rfind with position 0 can match only at the start, so a result of 0 means that the line
    // begins with the file name, the path and the message.
    EXPECT_EQ(format_problems("s.json", {r.problems[0]}).rfind("s.json: $.colour: unknown key", 0),
              0u);
}

TEST(Scenario, key_given_twice_is_refused)
{
    // Written as raw text because a json value could not hold "name" twice. A reader that kept
    // just one of the two would hide the mistake.
    LoadResult r = load_scenario(
        R"({"name": "a", "clients": [{"name": "x", "name": "y"}], "devices": []})");
    ASSERT_EQ(r.problems.size(), 1u) << format_problems("t", r.problems);
    EXPECT_EQ(r.problems[0].path, "$.clients[0].name");
    EXPECT_EQ(r.problems[0].what, "duplicate key \"name\"");
}

TEST(Scenario, syntax_error_gives_its_line_and_path)
{
    // The stray brace stands on the third line, where the first element of "clients" should begin,
    // hence index 0 in the path although no element was read.
    LoadResult r = load_scenario("{\n  \"name\": \"a\",\n  \"clients\": [}\n");
    ASSERT_EQ(r.problems.size(), 1u);
    EXPECT_EQ(r.problems[0].path, "$.clients[0]");
    EXPECT_NE(r.problems[0].what.find("not valid JSON at line 3"), std::string::npos)
        << r.problems[0].what;
}

// Text the reader must refuse without building it or crashing, each with
// the path where the parser was.
struct HostileText {
    const char *name;
    // A std::string and not a C string, since one row holds a NUL byte in the middle.
    std::string text;
    // Also a std::string, because the paths of the deep nesting rows are put together by
    // repeated().
    std::string path;
    const char *message; // a part of the message
};

std::string nested_arrays(size_t levels)
{
    // Balanced brackets, so depth is the only thing wrong with the text: 3 levels give "[[[]]]".
    return std::string(levels, '[') + std::string(levels, ']');
}

// Builds long input and the matching long path, for example "[0][0]" for "[0]" and 2. With n at 0
// the result is empty.
std::string repeated(std::string_view part, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += part;
    return s;
}

class ReaderRefusal : public ::testing::TestWithParam<HostileText> {};

// The same checks as for the tampered scenarios, but the text goes in untouched, since most of it
// could not be written by a JSON serialiser.
TEST_P(ReaderRefusal, gives_one_problem_at_the_path)
{
    LoadResult r = load_scenario(GetParam().text);
    EXPECT_FALSE(r.scenario);
    ASSERT_EQ(r.problems.size(), 1u) << format_problems("t", r.problems);
    EXPECT_EQ(r.problems[0].path, GetParam().path);
    EXPECT_NE(r.problems[0].what.find(GetParam().message), std::string::npos) << r.problems[0].what;
}

// The depth rows pin the limit. In {"x": 64 arrays} the object is level 1, so the 64th array is
// level 65 and sits 63 steps below $.x. With bare arrays the 65th is the first refused, 64 steps
// below $. The 100000 objects are never closed, yet depth is what gets reported, so reading stops
// there. The NUL row passes a length of 10, as the constructor would otherwise end the string at
// the NUL and leave a valid "{}".
INSTANTIATE_TEST_SUITE_P(
    Hostile, ReaderRefusal,
    ::testing::Values(
        HostileText{"number_beyond_a_double", R"({"clients": [{"name": "a"}], "x": 1e400})", "$.x",
                    "the number 1e400 is too large"},
        HostileText{"integer_of_5000_digits", "{\"x\": [0, " + std::string(5000, '7') + "]}",
                    "$.x[1]", "7777777... (5000 characters) is too large"},
        HostileText{"nesting_one_level_too_deep", "{\"x\": " + nested_arrays(64) + "}",
                    "$.x" + repeated("[0]", 63), "nested deeper than 64 levels"},
        HostileText{"nesting_of_40000_levels", nested_arrays(40000), "$" + repeated("[0]", 64),
                    "nested deeper than 64 levels"},
        HostileText{"nesting_of_100000_objects", repeated("{\"a\":", 100000),
                    "$" + repeated(".a", 64), "nested deeper than 64 levels"},
        HostileText{"text_beyond_the_size_limit", std::string(scenario_size_max + 1, ' '), "$",
                    "larger than 16 MiB"},
        HostileText{"nul_byte_behind_a_document", std::string("{}\0{\"x\": [[", 10), "$",
                    "not valid JSON at line 1, column 3: a NUL byte"},
        HostileText{"syntax_error_after_a_member", "{\"clients\": [],\n \"name\": \"a\",, }", "$",
                    "not valid JSON at line 2, column 14"},
        HostileText{"syntax_error_inside_an_array", R"({"devices": [{"name": "a"}, }]})",
                    "$.devices[1]", "not valid JSON at line 1, column 29"}),
    [](const ::testing::TestParamInfo<HostileText> &p) { return std::string(p.param.name); });

// The accepted side of the limit: one object and 63 arrays make exactly 64 levels.
TEST(Scenario, nesting_of_64_levels_is_read)
{
    LoadResult r = load_scenario("{\"comment\": \"\", \"x\": " + nested_arrays(63) + "}");
    // The text is still no valid scenario, so problems are expected; what matters is that the
    // first is not about depth. The ASSERT guards the access to problems[0].
    ASSERT_FALSE(r.problems.empty());
    EXPECT_EQ(r.problems[0].what.find("nested deeper"), std::string::npos) << r.problems[0].what;
}

TEST(Scenario, problems_beyond_the_first_hundred_are_counted_not_kept)
{
    // A thousand zeros where objects belong, one problem each.
    std::string text = "{\"clients\": [{\"name\": \"a\"}], \"devices\": [";
    for (int i = 0; i < 1000; i++)
        text += std::string(i ? "," : "") + "0";
    text += "]}";
    LoadResult r = load_scenario(text);
    // size() counts the problems kept and total() all that were found. The cap keeps a badly
    // broken file from producing an endless list.
    EXPECT_EQ(r.problems.size(), ProblemList::kept_max);
    EXPECT_EQ(r.problems.total(), 1000u);
    // The last one listed is devices[99], the hundredth, and the closing line accounts for the
    // rest: 1000 - 100 = 900.
    std::string listed = format_problems("s.json", r.problems);
    EXPECT_NE(listed.find("s.json: $.devices[99]: expected an object"), std::string::npos);
    EXPECT_NE(listed.find("\ns.json: $: 900 more problems not listed\n"), std::string::npos)
        << listed.substr(listed.size() - 200);
}

// A device named `name` in place of "eth0", everywhere the base scenario names it.
LoadResult load_with_device_name(const std::string &name)
{
    // Replacing in the text changes the device, the bridge entry, the connection and the capture
    // together. A name left behind in one of them would be reported as an unknown device and spoil
    // the count of problems.
    std::string text = base_scenario().dump();
    // The quotes are part of the search, so only a whole string matches and not a longer name that
    // contains eth0.
    const std::string from = "\"eth0\"";
    const std::string to = json(name).dump();
    // The search resumes behind the inserted text. For the name "eth0" the replacement equals what
    // was searched for, and starting again at the same place would never end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return load_scenario(text);
}

TEST(Scenario, device_names_follow_the_kernel_interface_name_rules)
{
    struct Case {
        // Needs to be a std::string for the name with a NUL inside; as a C string "a\0b" would
        // shrink to "a" and be accepted.
        std::string name;
        const char *fault; // nullptr: taken
    };
    using namespace std::string_literals;
    // Length is counted in bytes, with 15 taken and 16 refused, so the accented letter in the
    // fourth row counts as two. The s suffix keeps the NUL and what follows it.
    const Case cases[] = {
        {"eth0", nullptr},
        {"br-lan.10", nullptr},
        {"abcdefghijklmno", nullptr}, // 15 bytes
        {"wlan\xc3\xa9", nullptr},    // any byte but the refused ones
        {"eth\x08\x7f", nullptr},     // control characters that are no whitespace too
        {"", "it is empty"},
        {"abcdefghijklmnop", "it is 16 bytes long"},
        {"/tmp/x", "it contains '/'"},
        {"../../../trv", "it contains '/'"},
        {".", "it is \".\""},
        {"..", "it is \"..\""},
        {"eth0:1", "it contains ':'"},
        {"a\0b"s, "it contains a NUL"},
        {"a\tb", "it contains whitespace"},
        {"a\nb", "it contains whitespace"},
        {"a b", "it contains whitespace"},
        {"slowpath", "the outputs keep slowpath.pcap for the refused frames"},
    };
    for (const Case &c : cases) {
        LoadResult r = load_with_device_name(c.name);
        if (!c.fault) {
            EXPECT_TRUE(r.scenario) << json(c.name).dump() << "\n"
                                    << format_problems("t", r.problems);
            // An accepted name has no message to look at.
            continue;
        }
        ASSERT_EQ(r.problems.size(), 1u) << json(c.name).dump() << "\n"
                                         << format_problems("t", r.problems);
        EXPECT_EQ(r.problems[0].path, "$.devices[0].name");
        const std::string &what = r.problems[0].what;
        EXPECT_NE(what.find(c.fault), std::string::npos) << what;
        // "slowpath" is well formed and refused only because an output file has that name, so its
        // message does not recite the general naming rule.
        if (c.name != "slowpath") {
            EXPECT_NE(what.find("a device name is 1 to 15 bytes, not \".\" or \"..\", without '/', "
                                "':', whitespace or NUL"),
                      std::string::npos)
                << what;
        }
        // One problem on one line, whatever the name holds.
        EXPECT_EQ(format_problems("t", r.problems).find('\n'),
                  format_problems("t", r.problems).size() - 1);
    }
}

TEST(Scenario, vlan_device_names_follow_the_same_rules)
{
    json j = base_scenario();
    j["vlans"][0]["name"] = "eth1/10";
    // The tunnel is the only other entry that refers to the VLAN device by name. It follows the
    // rename, so that the bad name is the single problem and not also an unknown device.
    j["l2tp"][0]["dev"] = "eth1/10";
    LoadResult r = load(j);
    ASSERT_EQ(r.problems.size(), 1u) << format_problems("t", r.problems);
    EXPECT_EQ(r.problems[0].path, "$.vlans[0].name");
    EXPECT_NE(r.problems[0].what.find("it contains '/'"), std::string::npos);
}

TEST(Scenario, address_parsers_take_only_the_usual_notation)
{
    struct Case {
        const char *text;
        bool ok;
    };
    // Four decimal parts and nothing else: spaces at either end, a sign, an empty part or a
    // hexadecimal prefix are refused, though common number parsers let some of them pass.
    for (Case c : {Case{"0.0.0.0", true}, Case{"255.255.255.255", true}, Case{"1.2.3", false},
                   Case{"1.2.3.4.5", false}, Case{" 1.2.3.4", false}, Case{"1.2.3.4 ", false},
                   Case{"256.1.1.1", false}, Case{"1.-2.3.4", false}, Case{"1..3.4", false},
                   Case{"0x1.2.3.4", false}})
        EXPECT_EQ(parse_ipv4(c.text).has_value(), c.ok) << c.text;
    // The first octet ends up in the highest byte: 192, 168, 1, 10 are C0, A8, 01, 0A.
    EXPECT_EQ(parse_ipv4("192.168.1.10"), 0xC0A8010Au);

    // Six groups of two hex digits, in either case. The fourth row has twelve digits but splits
    // them into seven groups, and the last has a sign that strtol would take.
    for (Case c : {Case{"00:11:22:33:44:55", true}, Case{"AA:bb:CC:dd:EE:ff", true},
                   Case{"00-11-22-33-44-55", false}, Case{"0:11:22:33:44:55:6", false},
                   Case{"00:11:22:33:44:5g", false}, Case{"00:11:22:33:44:+5", false}})
        EXPECT_EQ(parse_mac(c.text).has_value(), c.ok) << c.text;
    // Formatting gives lower case whatever the input, which is why the duplicate bridge address
    // written as 0A above is reported as 0a. The dereference relies on this text being an accepted
    // row of the loop.
    EXPECT_EQ(format_mac(*parse_mac("AA:bb:CC:dd:EE:ff")), "aa:bb:cc:dd:ee:ff");
}

TEST(Scenario, connection_record_holds_header_byte_order)
{
    LoadResult r = load(base_scenario());
    ASSERT_TRUE(r.scenario);
    const Scenario &s = *r.scenario;
    // One pointer per scenario device, in the same order, since the record functions find a device
    // by its index here.
    std::vector<net_device *> devs(s.devices.size());
    // Gives the devices distinct addresses, 0x1000, 0x1100 and 0x1200, that can be told apart in
    // the records. No object lives there, so building a record may copy them but must not
    // dereference them.
    for (size_t i = 0; i < devs.size(); i++)
        devs[i] = reinterpret_cast<net_device *>(0x1000 + 0x100 * i);

    vok_ipc_t rec = make_connection_record(s.connections[0], devs, nullptr);
    // Reads a field as it lies in memory. Comparing bytes instead of integers makes the
    // expectations hold on a host of either byte order.
    auto bytes = [](const auto &field) {
        const auto *p = reinterpret_cast<const uint8_t *>(&field);
        return std::vector<uint8_t>(p, p + sizeof field);
    };
    EXPECT_EQ(bytes(rec.sip), (std::vector<uint8_t>{192, 168, 1, 10}));
    EXPECT_EQ(bytes(rec.dip), (std::vector<uint8_t>{198, 19, 1, 80}));
    // 40001 is 0x9c41, high byte first as in a packet header. A forgotten swap on a little-endian
    // host would give 41 9c.
    EXPECT_EQ(bytes(rec.sp), (std::vector<uint8_t>{0x9c, 0x41}));
    EXPECT_EQ(bytes(rec.dp), (std::vector<uint8_t>{0x00, 0x50}));
    EXPECT_EQ(bytes(rec.nat_ip), (std::vector<uint8_t>{198, 18, 0, 2}));
    // 61001 is 0xee49, from nat_port and not from the original source port.
    EXPECT_EQ(bytes(rec.nat_port), (std::vector<uint8_t>{0xee, 0x49}));
    // "tcp" in the scenario becomes the IP protocol number 6.
    EXPECT_EQ(rec.proto, 6);
    EXPECT_EQ(rec.vid, 10);
    // The scenario's list of actions is combined into one set of flag bits.
    EXPECT_EQ(rec.action, VOK_ACT_SNAT | VOK_ACT_TAG);
    // eth1 is the second device, hence index 1.
    EXPECT_EQ(rec.txif, devs[1]);
    // shost defaults to the egress device's own address.
    EXPECT_EQ(std::vector<uint8_t>(rec.shost, rec.shost + 6),
              (std::vector<uint8_t>{2, 0, 0, 0, 0, 2}));
    EXPECT_EQ(rec.pppox_valid, 0u);

    // Connection 2 names a tunnel and no egress device, so the record is marked as tunnelled and
    // its txif stays null. Connection 0 above is the opposite case.
    vok_ipc_t bound = make_connection_record(s.connections[2], devs, nullptr);
    EXPECT_EQ(bound.pppox_valid, 1u);
    EXPECT_EQ(bound.txif, nullptr);

    // A bridge entry finds its device through the same pointer list; eth0 is index 0.
    vok_brc_t brc = make_bridge_record(s.bridge[0], devs);
    EXPECT_EQ(std::vector<uint8_t>(brc.ea, brc.ea + 6), (std::vector<uint8_t>{2, 0, 0, 0, 1, 0x0a}));
    EXPECT_EQ(brc.txifp, devs[0]);
}

} // namespace
} // namespace vok::tools
