#include "replay/json_reader.hpp"

#include <algorithm>
#include <set>

#include "replay/address_text.hpp"

namespace vok::tools {

namespace {

bool is_identifier(std::string_view key)
{
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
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

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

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

std::optional<json> parse_json(std::string_view text, std::vector<Problem> &problems)
{
    DuplicateKeyFinder duplicates(problems);
    try {
        return json::parse(text.begin(), text.end(),
                           [&](int, json::parse_event_t event, json &parsed) {
                               return duplicates.on_event(event, parsed);
                           });
    } catch (const json::parse_error &e) {
        std::string what = e.what();
        // Keep the parser's own explanation, drop its "[json.exception...]" prefix.
        if (auto colon = what.find("syntax error"); colon != std::string::npos)
            what = what.substr(colon);
        problems.clear();
        problems.push_back({"$", "not valid JSON at " +
                                     text_position(text, e.byte > 0 ? e.byte - 1 : 0) + ": " +
                                     what});
        return std::nullopt;
    }
}

ObjectReader::ObjectReader(const json &obj, std::string path, std::vector<Problem> &problems,
                           std::vector<std::string_view> allowed)
    : obj_(obj), path_(std::move(path)), problems_(problems), allowed_(std::move(allowed))
{
    allowed_.push_back("comment");
    report_unknown_keys();
}

void ObjectReader::problem(std::string_view key, std::string what)
{
    problems_.push_back({path_of(key), std::move(what)});
}

void ObjectReader::problem_at(std::string path, std::string what)
{
    problems_.push_back({std::move(path), std::move(what)});
}

const json *ObjectReader::get(std::string_view key, Need need)
{
    auto it = obj_.find(std::string(key));
    if (it == obj_.end()) {
        if (need == Need::required)
            problems_.push_back({path_, "missing key " + in_quotes(key)});
        return nullptr;
    }
    return &*it;
}

std::optional<std::string> ObjectReader::string(std::string_view key, Need need)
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

std::optional<uint64_t> ObjectReader::integer(std::string_view key, uint64_t lo, uint64_t hi, Need need)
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

std::optional<uint16_t> ObjectReader::port(std::string_view key, Need need)
{
    auto n = integer(key, 0, 65535, need);
    return n ? std::optional<uint16_t>(static_cast<uint16_t>(*n)) : std::nullopt;
}

std::optional<uint32_t> ObjectReader::ipv4(std::string_view key, Need need)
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

std::optional<Mac> ObjectReader::mac(std::string_view key, Need need)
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

bool ObjectReader::boolean(std::string_view key, bool fallback)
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

const json *ObjectReader::array(std::string_view key, Need need)
{
    const json *v = get(key, need);
    if (v && !v->is_array()) {
        problem(key, "expected an array, found " + kind_of(*v));
        return nullptr;
    }
    return v;
}

const json *ObjectReader::object(std::string_view key, Need need)
{
    const json *v = get(key, need);
    if (v && !v->is_object()) {
        problem(key, "expected an object, found " + kind_of(*v));
        return nullptr;
    }
    return v;
}

void ObjectReader::report_unknown_keys()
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

} // namespace vok::tools
