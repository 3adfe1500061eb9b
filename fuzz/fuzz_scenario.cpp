// libFuzzer target: arbitrary text through the scenario reader of `vok
// replay` (load_scenario), the input a user or a script hands the tool.
//
// The reader must answer with either a scenario and no problem, or no
// scenario and problems that `vok replay` prints as "FILE: $.path: what"
// lines and refuses with exit code 2: never a crash, an exception or memory
// beyond a small multiple of the input (scripts/fuzz.sh runs this target
// with a memory limit, fuzz_scenario.flags).
//
// The result is held against models of its own, independent of the
// reader's code:
//   - the JSON verdict of nlohmann's own parser (json::accept, and no NUL
//     byte, where that parser would stop reading), the depth
//     of the text counted by a plain bracket scan, and the keys given twice
//     counted by a SAX reader that keeps every key of an open object: a
//     text the library accepts within 64 levels gives no parse-level
//     problem and exactly the duplicate-key problems counted; one nested
//     deeper gives the nesting problem alone; one the library refuses
//     gives a single syntax or number problem;
//   - every problem is one line with a JSON path ("$", "$.a", "$[0]");
//   - a scenario that loads keeps the rules the tool relies on: device
//     names that can stand for a file (the kernel's interface-name rules),
//     unique; every index it holds in range; VLAN ids 0 to 32 on real
//     devices, at most 32 per device; at most 16 routes; tag VLAN ids of
//     12 bits; action bits the entry kind allows; a translation's address;
//   - a short input taken as a device name: the scenario around it loads
//     exactly when the name keeps the rules (model: is_interface_name);
//   - reading the same text twice gives the same answer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "replay/scenario.hpp"

namespace {

using vok::tools::LoadResult;
using vok::tools::Scenario;

[[noreturn]] void fail(const char *what, const std::string &detail = "")
{
    std::fprintf(stderr, "fuzz_scenario: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

void check(bool ok, const char *what, const std::string &detail = "")
{
    if (!ok)
        fail(what, detail);
}

// The deepest nesting of a valid JSON text, by brackets outside strings.
size_t bracket_depth(std::string_view text)
{
    size_t depth = 0, deepest = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                i++;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            depth--;
        }
    }
    return deepest;
}

// Counts the keys given twice in one object, keeping every key of each open
// object (fine for the small inputs of a fuzz run).
class DuplicateCount final : public nlohmann::json_sax<nlohmann::json> {
public:
    size_t duplicates = 0;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t &) override { return true; }
    bool string(string_t &) override { return true; }
    bool binary(binary_t &) override { return true; }
    bool start_object(std::size_t) override
    {
        open_.emplace_back();
        return true;
    }
    bool end_object() override
    {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool key(string_t &k) override
    {
        if (!open_.back().insert(k).second)
            duplicates++;
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override
    {
        return false;
    }

private:
    std::vector<std::set<std::string>> open_;
};

bool starts_with(const std::string &s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

bool is_parse_problem(const std::string &what)
{
    const std::string_view too_large = " is too large";
    return starts_with(what, "not valid JSON at ") || what == "nested deeper than 64 levels" ||
           (starts_with(what, "the number ") && what.size() > too_large.size() &&
            what.compare(what.size() - too_large.size(), too_large.size(), too_large) == 0);
}

void check_problem_lines(const LoadResult &r)
{
    check(!r.scenario, "a scenario came with problems");
    check(r.problems.size() == std::min(r.problems.total(), vok::tools::ProblemList::kept_max),
          "problems kept are not the first hundred");
    for (const auto &p : r.problems) {
        check(p.path == "$" || starts_with(p.path, "$.") || starts_with(p.path, "$["),
              "a problem without a JSON path", p.path);
        check(!p.what.empty(), "a problem without a message", p.path);
        check((p.path + p.what).find_first_of("\n\r") == std::string::npos,
              "a problem that breaks its line", p.path);
    }
}

void check_parse_level(std::string_view text, const LoadResult &r)
{
    // The library stops at a NUL byte as at the end; the reader refuses one.
    const bool json_ok = text.find('\0') == std::string_view::npos &&
                         nlohmann::json::accept(text.begin(), text.end());
    size_t parse_problems = 0, duplicate_problems = 0;
    std::string first_parse_problem;
    for (const auto &p : r.problems) {
        if (is_parse_problem(p.what) && parse_problems++ == 0)
            first_parse_problem = p.what;
        duplicate_problems += starts_with(p.what, "duplicate key ");
    }
    if (!json_ok) {
        check(r.problems.total() == 1 && parse_problems == 1,
              "text the library refuses without one syntax or number problem");
        return;
    }
    if (bracket_depth(text) > vok::tools::json_depth_max) {
        check(r.problems.total() == 1 && r.problems[0].what == "nested deeper than 64 levels",
              "text nested deeper than 64 levels without the nesting problem alone");
        return;
    }
    if (parse_problems != 0)
        fail("a parse problem for JSON the library takes", first_parse_problem);
    DuplicateCount model;
    nlohmann::json::sax_parse(text.begin(), text.end(), &model);
    check(duplicate_problems == std::min(model.duplicates, vok::tools::ProblemList::kept_max),
          "duplicate keys miscounted",
          std::to_string(duplicate_problems) + " reported, " + std::to_string(model.duplicates) +
              " given");
}

bool is_interface_name(const std::string &name)
{
    if (name.empty() || name.size() > 15 || name == "." || name == ".." || name == "slowpath")
        return false;
    for (char c : name)
        if (c == '/' || c == ':' || c == '\0' || c == ' ' || (c >= '\t' && c <= '\r'))
            return false;
    return true;
}

void check_scenario(const Scenario &s)
{
    check(!s.clients.empty(), "a scenario without a client");
    std::set<std::string> names;
    std::vector<size_t> vlans_on(s.devices.size(), 0);
    for (const auto &d : s.devices) {
        check(is_interface_name(d.name), "a device name that breaks the rules", d.name);
        check(names.insert(d.name).second, "a device name given twice", d.name);
        if (d.is_vlan) {
            check(d.real < s.devices.size() && !s.devices[d.real].is_vlan,
                  "a VLAN device on no real device", d.name);
            check(d.vid <= 32 && ++vlans_on[d.real] <= 32, "a VLAN device beyond the table", d.name);
        } else {
            check(d.client < s.clients.size() && d.mtu >= 68 && d.mtu <= 65535,
                  "a device with a bad client or MTU", d.name);
        }
    }
    const auto real = [&](size_t i) { return i < s.devices.size() && !s.devices[i].is_vlan; };
    check(s.routes.size() <= 16, "more routes than the table holds");
    for (const auto &r : s.routes)
        check(r.dev < s.devices.size() && r.hoplimit >= 1 && r.hoplimit <= 255, "a bad route",
              r.path);
    for (const auto &b : s.bridge)
        check(real(b.txifp) && b.vid <= 0x0fff && (b.action & ~3u) == 0, "a bad bridge entry",
              b.path);
    for (const auto &t : s.l2tp)
        check(t.dev < s.devices.size(), "a tunnel on no device", t.path);
    for (const auto &c : s.connections) {
        check((c.action & ~15u) == 0 && c.vid <= 0x0fff, "a connection with bad action or vid",
              c.path);
        check(c.txif ? real(*c.txif) : c.tunnel.has_value() || c.pppox_valid,
              "a connection leaving on nothing", c.path);
        check(!c.tunnel || *c.tunnel < s.l2tp.size(), "a connection through no tunnel", c.path);
        check((c.action & 12u) != 0 || (c.nat_ip == 0 && c.nat_port == 0),
              "a translation address without a translation", c.path);
    }
    for (const auto &c : s.captures)
        check(real(c.dev) && !c.file.empty(), "a bad capture", c.path);
}

// A short input is also taken as a device name, put into a scenario that
// loads with any good name: the scenario loads exactly when the name keeps
// the rules, and a bad name gets one problem, at the name.
void check_device_name(std::string_view bytes)
{
    if (bytes.size() > 24)
        return;
    const std::string name(bytes);
    std::string quoted;
    try {
        quoted = nlohmann::json(name).dump();
    } catch (const nlohmann::json::type_error &) {
        return; // not UTF-8: no JSON text holds it
    }
    const LoadResult r = vok::tools::load_scenario(
        R"({"clients": [{"name": "c"}], "devices": [{"name": )" + quoted +
        R"(, "mac": "02:00:00:00:00:09"}]})");
    if (is_interface_name(name)) {
        check(r.scenario.has_value(), "a good device name refused", quoted);
        return;
    }
    check(!r.scenario && r.problems.total() == 1 && r.problems[0].path == "$.devices[0].name",
          "a bad device name not refused at the name", quoted);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const LoadResult r = vok::tools::load_scenario(text);
    if (r.scenario) {
        check(r.problems.empty(), "a scenario came with problems");
        check_scenario(*r.scenario);
    } else {
        check(!r.problems.empty(), "no scenario and no problem");
        check_problem_lines(r);
    }
    check_parse_level(text, r);
    check_device_name(text);

    const LoadResult again = vok::tools::load_scenario(text);
    check(again.scenario.has_value() == r.scenario.has_value() &&
              again.problems.total() == r.problems.total() &&
              vok::tools::format_problems("f", again.problems) ==
                  vok::tools::format_problems("f", r.problems),
          "the same text read twice gave two answers");
    return 0;
}
