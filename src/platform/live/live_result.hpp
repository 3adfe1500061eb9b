// Outcome of a set-up step of the live backend: empty when it worked,
// otherwise a message for the operator that names what failed and why.
#pragma once

#include <string>
#include <utility>

namespace vok::live {

class Result {
public:
    Result() = default;
    static Result fail(std::string message) { return Result(std::move(message)); }
    // "what: strerror(err)"
    static Result fail_errno(const std::string &what, int err);

    explicit operator bool() const { return message_.empty(); }
    const std::string &message() const { return message_; }

private:
    explicit Result(std::string message) : message_(std::move(message)) {}
    std::string message_;
};

} // namespace vok::live
