/*
 * Renders one RunStatus as text or as JSON, and compares two such JSON answers to print rates. The
 * counters in the JSON are parsed back out of the ipc text, while the raw texts travel along
 * unchanged. watch_rates depends on the layout status_json writes: a "counters" object, and ports
 * whose counters sit beside their names, with losses in an object of their own.
 */
#include "status_report.hpp"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vok::live {

namespace {

using nlohmann::ordered_json;

// Rounds to one decimal, so a counter that moved by 1 in 30 seconds shows as 0.0/s.
std::string rate_text(double per_second)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f/s", per_second);
    return buf;
}

} // namespace

std::string status_text(const RunStatus &s)
{
    std::string out = s.ipc_text + "\n" + s.pppox_text + "\nvok run " + s.name + "\n";
    for (const PortStatus &p : s.ports) {
        out += "port " + p.port + " twin " + p.twin + (p.up ? " up:" : " down:");
        for (const auto &[name, value] : p.counters)
            out += " " + name + " " + std::to_string(value);
        out += "\n";
        // Depends on the list being empty, not on its values: causes that all stand at zero still
        // get their line.
        if (!p.lost.empty()) {
            out += "port " + p.port + " lost:";
            for (const auto &[name, value] : p.lost)
                out += " " + name + " " + std::to_string(value);
            out += "\n";
        }
    }
    return out + s.agent_text;
}

std::vector<std::pair<std::string, long long>> ipc_counters(const std::string &ipc_text)
{
    std::vector<std::pair<std::string, long long>> out;
    std::istringstream lines(ipc_text);
    std::string line;
    while (std::getline(lines, line)) {
        // Counter lines start with a tab; headings and other text do not.
        if (line.empty() || line[0] != '\t')
            continue;
        const size_t colon = line.find(" : ");
        if (colon == std::string::npos)
            continue;
        // For "\tfast : 12" the separator is at 5, so the value starts at 8 and the name is the
        // four characters from 1.
        const std::string value = line.substr(colon + 3);
        char *end = nullptr;
        const long long n = std::strtoll(value.c_str(), &end, 10);
        // The whole rest of the line has to be a number: "12 kB" is dropped. The empty case needs
        // its own test because strtoll then stops at the terminator too.
        if (value.empty() || *end != '\0')
            continue;
        out.emplace_back(line.substr(1, colon - 1), n);
    }
    return out;
}

std::string status_json(const RunStatus &s)
{
    ordered_json j;
    j["name"] = s.name;
    // Made an object up front so that a text without counters gives {} rather than null.
    ordered_json counters = ordered_json::object();
    for (const auto &[name, value] : ipc_counters(s.ipc_text))
        counters[name] = value;
    j["counters"] = counters;
    const std::string entries_key = "IP connection cache: ";
    // atoll stops at the first character after the digits. Without this line in the text, the key
    // is left out.
    if (size_t at = s.ipc_text.find(entries_key); at != std::string::npos)
        j["ipc_entries"] = std::atoll(s.ipc_text.c_str() + at + entries_key.size());
    ordered_json ports = ordered_json::array();
    for (const PortStatus &p : s.ports) {
        ordered_json port;
        port["port"] = p.port;
        port["twin"] = p.twin;
        port["up"] = p.up;
        // Counters share the object with "port", "twin", "up" and "lost", so none may use one of
        // those names.
        for (const auto &[name, value] : p.counters)
            port[name] = value;
        ordered_json lost = ordered_json::object();
        for (const auto &[name, value] : p.lost)
            lost[name] = value;
        port["lost"] = lost;
        ports.push_back(port);
    }
    j["ports"] = ports;
    j["agent"] = s.agent_text;
    j["ipc"] = s.ipc_text;
    j["pppox_stat"] = s.pppox_text;
    // Texts from the engine are ASCII; anything else is replaced rather
    // than made into an answer that cannot be parsed.
    return j.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

std::string watch_rates(const std::string &before_json, const std::string &after_json,
                        double seconds, std::string &error)
{
    // With exceptions turned off, bad input gives a discarded value, which is tested below.
    const ordered_json a = ordered_json::parse(before_json, nullptr, false);
    const ordered_json b = ordered_json::parse(after_json, nullptr, false);
    if (a.is_discarded() || b.is_discarded() || !a.is_object() || !b.is_object() || seconds <= 0) {
        error = "the status answer is not valid JSON";
        return {};
    }
    // A missing or non-numeric key counts as 0, so a counter found only in the later answer is
    // measured from zero.
    auto number = [](const ordered_json &o, const std::string &key) -> double {
        auto it = o.find(key);
        return it != o.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    std::string out;
    char line[160];
    const ordered_json &ca = a.value("counters", ordered_json::object());
    const ordered_json &cb = b.value("counters", ordered_json::object());
    for (auto it = cb.begin(); it != cb.end(); ++it) {
        // A counter that fell gives a negative rate: from 100 to 40 in 2 seconds is -30.0/s.
        const double moved = number(cb, it.key()) - number(ca, it.key());
        if (moved == 0)
            continue;
        std::snprintf(line, sizeof line, "  %-28s %14s\n", it.key().c_str(),
                      rate_text(moved / seconds).c_str());
        out += line;
    }
    const ordered_json pa = a.value("ports", ordered_json::array());
    const ordered_json pb = b.value("ports", ordered_json::array());
    for (const ordered_json &port : pb) {
        const std::string name = port.value("port", "");
        const ordered_json *before = nullptr;
        // Matched by name, not position, so ports that come, go or change order are not mixed up.
        // A new port has no earlier record and counts from zero.
        for (const ordered_json &q : pa)
            if (q.value("port", "") == name)
                before = &q;
        std::string rates;
        auto add_rates = [&](const ordered_json &now, const ordered_json *then, const char *prefix) {
            for (auto it = now.begin(); it != now.end(); ++it) {
                // Skips the names, the "up" flag and the nested "lost" object, which leaves the
                // counters.
                if (!it->is_number())
                    continue;
                // With rx going from 100 to 350 in 5 seconds, this adds " rx 50.0/s".
                const double moved = it->get<double>() - (then ? number(*then, it.key()) : 0.0);
                if (moved != 0)
                    rates += " " + (prefix + it.key()) + " " + rate_text(moved / seconds);
            }
        };
        add_rates(port, before, "");
        const ordered_json no_losses = ordered_json::object();
        const ordered_json &lost_before = before ? before->value("lost", no_losses) : no_losses;
        add_rates(port.value("lost", no_losses), &lost_before, "lost ");
        out += "  port " + name + (rates.empty() ? " idle" : rates) + "\n";
    }
    // Each port adds a line even when idle, so this text appears only when there are no ports and
    // no counter moved.
    return out.empty() ? "  nothing moved\n" : out;
}

} // namespace vok::live
