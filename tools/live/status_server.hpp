// The control socket of a running vok run: a UNIX stream socket under
// /run/vok/, reachable by root only (directory 0700, socket 0600).
//
// Protocol: the client sends one request line ("status" or "reset") and
// shuts its sending side; the server answers with text and closes.
#pragma once

#include <functional>
#include <string>

#include "platform/live/live_result.hpp"

namespace vok::live {

// "/run/vok/<name>.sock"
std::string status_socket_path(const std::string &name);

class StatusServer {
public:
    StatusServer() = default;
    ~StatusServer();
    StatusServer(const StatusServer &) = delete;
    StatusServer &operator=(const StatusServer &) = delete;

    // Refuses a path on which another vok run answers; a stale socket file
    // is replaced.
    Result open(const std::string &path);
    int fd() const { return fd_; }

    // Serves one waiting client.  A client that does not send its request
    // within a short time, or does not take the answer, is dropped, so that
    // the caller's loop is held up for a bounded time only.
    void serve_one(const std::function<std::string(const std::string &)> &respond);

private:
    int fd_ = -1;
    std::string path_;
};

// Sends `request` to the vok run listening on `path` and collects its answer.
Result status_request(const std::string &path, const std::string &request, std::string &reply);

} // namespace vok::live
