// Reading a scenario's JSON: the text parsed with every key given twice in
// one object reported (the parser alone would keep the last one silently),
// and the members of each object read with their types and ranges checked.
// Every problem carries the JSON path of the value it is about
// ("$.connections[2].dhost"), so that one pass reports every problem of a
// file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "frames/frame_builder.hpp"

namespace vok::tools {

// Frames come from the shared frame builder.
using namespace vok::frames;

using json = nlohmann::ordered_json;

struct Problem {
    std::string path; // "$.connections[2].dhost"
    std::string what;
};

// The problems found in a file, in the order found.  The first kept_max
// are kept, the others only counted: a broken file can have one for every
// few bytes.
class ProblemList {
public:
    static constexpr size_t kept_max = 100;

    ProblemList() = default;
    ProblemList(std::initializer_list<Problem> problems);
    void push_back(Problem p);
    void clear();
    bool empty() const { return total_ == 0; }
    // The problems kept; total() counts them all.
    size_t size() const { return kept_.size(); }
    size_t total() const { return total_; }
    const Problem &operator[](size_t i) const { return kept_[i]; }
    std::vector<Problem>::const_iterator begin() const { return kept_.begin(); }
    std::vector<Problem>::const_iterator end() const { return kept_.end(); }

private:
    std::vector<Problem> kept_;
    size_t total_ = 0;
};

// The deepest nesting of arrays and objects taken.  The check runs while
// the text is parsed, before any of it is built.
constexpr size_t json_depth_max = 64;

// The parsed document, or nothing with the problem that kept it from being
// read: text that is not JSON (with its line and column), nesting deeper
// than json_depth_max, a number too large for a double.  Keys given twice
// in one object are problems too, but the document is still returned, so
// that the rest of it can be checked.  Each problem has the path of the
// value where it was found.  Memory: the document, and a copy of the keys
// of the objects open at one time.
std::optional<json> parse_json(std::string_view text, ProblemList &problems);

std::string in_quotes(std::string_view s);
// "$.a.b", or "$[\"odd key\"]" for a key that is not an identifier.
std::string member_path(const std::string &path, std::string_view key);
std::string element_path(const std::string &path, size_t index);
// "an integer", "a string", ...: for messages.
std::string kind_of(const json &v);

enum class Need { required, optional };

// Reads the members of one JSON object.  Only the keys given at
// construction are allowed, plus "comment", which every object may carry;
// the others are reported at once (with the nearest known key when one is
// close).  Every getter reports a missing required key or a malformed value
// and then answers nothing, so that one pass finds every problem of the
// file.
class ObjectReader {
public:
    ObjectReader(const json &obj, std::string path, ProblemList &problems,
                 std::vector<std::string_view> allowed);
    ObjectReader(const ObjectReader &) = delete;
    ObjectReader &operator=(const ObjectReader &) = delete;

    const std::string &path() const { return path_; }
    std::string path_of(std::string_view key) const { return member_path(path_, key); }
    void problem(std::string_view key, std::string what);
    void problem_at(std::string path, std::string what);
    bool has(std::string_view key) const { return obj_.contains(std::string(key)); }

    const json *get(std::string_view key, Need need);
    std::optional<std::string> string(std::string_view key, Need need);
    std::optional<uint64_t> integer(std::string_view key, uint64_t lo, uint64_t hi, Need need);
    std::optional<uint16_t> port(std::string_view key, Need need);
    std::optional<uint32_t> ipv4(std::string_view key, Need need);
    std::optional<Mac> mac(std::string_view key, Need need);
    bool boolean(std::string_view key, bool fallback);
    const json *array(std::string_view key, Need need);
    const json *object(std::string_view key, Need need);

private:
    void report_unknown_keys();
    // A string member in a notation `parse` reads; `notation` says which.
    template <typename T> std::optional<T> text_as(std::string_view key, Need need,
                                                   std::optional<T> (*parse)(std::string_view),
                                                   std::string_view notation);

    const json &obj_;
    std::string path_;
    ProblemList &problems_;
    std::vector<std::string_view> allowed_;
};

} // namespace vok::tools
