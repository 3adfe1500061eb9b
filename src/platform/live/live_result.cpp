/*
 * Turns errno values into failed Results.
 */
#include "platform/live/live_result.hpp"

#include <cstring>

namespace vok::live {

Result Result::fail_errno(const std::string &what, int err)
{
    // The ": " keeps the message non-empty, hence a failure.
    return Result(what + ": " + std::strerror(err));
}

} // namespace vok::live
