#include "replay/json_reader.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_set>

#include "replay/address_text.hpp"
#include "replay/nearest_word.hpp"

namespace vok::tools {

namespace {

bool is_identifier(std::string_view key)
{
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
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

// Builds the document from the parser's events, checking as it goes what
// the library's own builder would not, or only after using memory without
// bound: the nesting depth, keys given twice in one object (the library
// would keep one silently), and numbers too large.  Members are appended in
// file order without the library's search for an equal key (which makes an
// object of n keys cost n * n); the duplicate check looks the key up in a
// hash set of member positions instead.  A path is built only for a
// problem.
class DocumentBuilder final : public nlohmann::json_sax<json> {
public:
    DocumentBuilder(std::string_view text, ProblemList &problems) : text_(text), problems_(problems)
    {
    }

    bool null() override { return place(json()); }
    bool boolean(bool v) override { return place(v); }
    bool number_integer(number_integer_t v) override { return place(v); }
    bool number_unsigned(number_unsigned_t v) override { return place(v); }
    bool number_float(number_float_t v, const string_t &) override { return place(v); }
    bool string(string_t &v) override { return place(std::move(v)); }
    bool binary(binary_t &) override { return refuse("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t &k) override
    {
        Level &l = levels_.back();
        json::object_t &members = l.node->get_ref<json::object_t &>();
        members.emplace_back(std::move(k), json());
        l.awaits_value = true;
        // Both members stay: the file is refused, and the reader finds the first.
        if (!l.keys->insert(members.size() - 1).second)
            problems_.push_back({value_path(), "duplicate key " + in_quotes(members.back().first)});
        return true;
    }

    bool parse_error(std::size_t position, const std::string &token,
                     const nlohmann::detail::exception &ex) override
    {
        // 406: a number beyond the range of a double (1e400, or an integer
        // of hundreds of digits).
        if (ex.id == 406)
            return refuse("the number " + shortened(token) + " is too large");
        std::string what = ex.what();
        // Keep the parser's own explanation, drop its "[json.exception...]" prefix.
        if (auto at = what.find("syntax error"); at != std::string::npos)
            what = what.substr(at);
        return refuse("not valid JSON at " + text_position(text_, position > 0 ? position - 1 : 0) +
                      ": " + what);
    }

    bool refused() const { return refused_; }
    json take() { return std::move(root_); }

private:
    // The positions of an object's members, hashed and compared by key.
    struct KeyHash {
        const json::object_t *members;
        size_t operator()(size_t i) const { return std::hash<std::string>()(key_at(members, i)); }
    };
    struct KeyEqual {
        const json::object_t *members;
        bool operator()(size_t a, size_t b) const
        {
            return key_at(members, a) == key_at(members, b);
        }
    };
    using KeySet = std::unordered_set<size_t, KeyHash, KeyEqual>;

    static const std::string &key_at(const json::object_t *members, size_t i)
    {
        return (members->begin() + static_cast<std::ptrdiff_t>(i))->first;
    }

    struct Level {
        json *node;                   // stays put: only the innermost level grows
        std::unique_ptr<KeySet> keys; // objects only
        bool awaits_value = false;    // an object's last key has no value yet
    };

    // Puts a value where the parser is: the document itself, the next
    // element of the innermost array, or the member whose key came last.
    json *put(json &&v)
    {
        if (levels_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        json &inner = *levels_.back().node;
        if (inner.is_array()) {
            json::array_t &elements = inner.get_ref<json::array_t &>();
            elements.push_back(std::move(v));
            return &elements.back();
        }
        json &member = (inner.get_ref<json::object_t &>().end() - 1)->second;
        member = std::move(v);
        levels_.back().awaits_value = false;
        return &member;
    }

    bool place(json &&v)
    {
        put(std::move(v));
        return true;
    }

    bool open(json &&container)
    {
        if (levels_.size() == json_depth_max)
            return refuse("nested deeper than " + std::to_string(json_depth_max) + " levels");
        json *node = put(std::move(container));
        std::unique_ptr<KeySet> keys;
        if (node->is_object()) {
            const json::object_t *members = &node->get_ref<const json::object_t &>();
            keys = std::make_unique<KeySet>(0, KeyHash{members}, KeyEqual{members});
        }
        levels_.push_back({node, std::move(keys)});
        return true;
    }

    bool close()
    {
        levels_.pop_back();
        return true;
    }

    // The path of where the parser is: each open container's last element
    // or member, then the value being read, if any.
    std::string value_path() const
    {
        std::string path = "$";
        for (size_t i = 0; i < levels_.size(); i++) {
            const Level &l = levels_[i];
            const bool innermost = i + 1 == levels_.size();
            if (l.node->is_array()) {
                const size_t n = l.node->size();
                if (!innermost)
                    path = element_path(path, n - 1);
                else
                    path = element_path(path, n); // the element being read
            } else if (!innermost || l.awaits_value) {
                const json::object_t &members = l.node->get_ref<const json::object_t &>();
                path = member_path(path, (members.end() - 1)->first);
            }
        }
        return path;
    }

    bool refuse(std::string what)
    {
        problems_.clear();
        problems_.push_back({value_path(), std::move(what)});
        refused_ = true;
        return false;
    }

    static std::string shortened(const std::string &token)
    {
        constexpr size_t shown = 24;
        if (token.size() <= shown)
            return token;
        return token.substr(0, shown) + "... (" + std::to_string(token.size()) + " characters)";
    }

    std::string_view text_;
    ProblemList &problems_;
    json root_;
    std::vector<Level> levels_;
    bool refused_ = false;
};

} // namespace

std::string in_quotes(std::string_view s)
{
    // As a JSON string: a control character in a name cannot break the
    // message's line, and a byte that is not UTF-8 shows as U+FFFD.
    return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string member_path(const std::string &path, std::string_view key)
{
    if (is_identifier(key))
        return path + "." + std::string(key);
    return path + "[" + in_quotes(key) + "]";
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

std::optional<json> parse_json(std::string_view text, ProblemList &problems)
{
    // The library's lexer takes a NUL byte for the end of the text and
    // would ignore whatever follows it; JSON has no place for one.
    if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
        problems.push_back({"$", "not valid JSON at " + text_position(text, nul) +
                                     ": a NUL byte, which JSON text cannot hold"});
        return std::nullopt;
    }
    DocumentBuilder builder(text, problems);
    if (!json::sax_parse(text.begin(), text.end(), &builder) || builder.refused()) {
        if (!builder.refused()) // the parser stopped without saying why: never expected
            problems.push_back({"$", "not valid JSON"});
        return std::nullopt;
    }
    return builder.take();
}

ProblemList::ProblemList(std::initializer_list<Problem> problems)
{
    for (const Problem &p : problems)
        push_back(p);
}

void ProblemList::push_back(Problem p)
{
    if (kept_.size() < kept_max)
        kept_.push_back(std::move(p));
    total_++;
}

void ProblemList::clear()
{
    kept_.clear();
    total_ = 0;
}

ObjectReader::ObjectReader(const json &obj, std::string path, ProblemList &problems,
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

std::optional<uint64_t> ObjectReader::integer(std::string_view key, uint64_t lo, uint64_t hi,
                                              Need need)
{
    const json *v = get(key, need);
    if (!v)
        return std::nullopt;
    auto out_of_range = [&] {
        problem(key, v->dump() + " is out of range (" + std::to_string(lo) + " to " +
                         std::to_string(hi) + ")");
        return std::nullopt;
    };
    if (!v->is_number_integer()) {
        // The parser keeps an integer beyond 64 bits as a double: out of
        // range, not a fraction.
        if (v->is_number_float() && std::fabs(v->get<double>()) >= 0x1p63)
            return out_of_range();
        problem(key, "expected an integer, found " + kind_of(*v));
        return std::nullopt;
    }
    if (v->is_number_unsigned() || v->get<int64_t>() >= 0) {
        uint64_t n = v->get<uint64_t>();
        if (n >= lo && n <= hi)
            return n;
    }
    return out_of_range();
}

std::optional<uint16_t> ObjectReader::port(std::string_view key, Need need)
{
    auto n = integer(key, 0, 65535, need);
    return n ? std::optional<uint16_t>(static_cast<uint16_t>(*n)) : std::nullopt;
}

template <typename T>
std::optional<T> ObjectReader::text_as(std::string_view key, Need need,
                                       std::optional<T> (*parse)(std::string_view),
                                       std::string_view notation)
{
    auto text = string(key, need);
    if (!text)
        return std::nullopt;
    auto value = parse(*text);
    if (!value)
        problem(key, in_quotes(*text) + " is not " + std::string(notation));
    return value;
}

std::optional<uint32_t> ObjectReader::ipv4(std::string_view key, Need need)
{
    return text_as(key, need, parse_ipv4,
                   "an IPv4 address (four numbers 0 to 255, like \"192.168.1.10\")");
}

std::optional<Mac> ObjectReader::mac(std::string_view key, Need need)
{
    return text_as(key, need, parse_mac, "a MAC address (six hex pairs, like \"00:11:22:33:44:55\")");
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
