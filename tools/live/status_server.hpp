// The control socket of a running vok run.
//
// Address: "vok/<name>" in the abstract UNIX socket namespace (shown as
// "@vok/<name>"), which belongs to the network namespace: a vok status
// reaches the vok run of its own network namespace only, and two vok runs
// of the same name in two namespaces do not meet.  An abstract socket has
// no file permissions, so both ends check each other's credentials: the
// server answers only clients of the allowed user (root), and the client
// takes an answer only from a server of the expected user (root).
//
// Protocol: the client sends one request line ("status", "json" or
// "reset").  The server answers "vok-status LENGTH\n" followed by LENGTH
// bytes of text and closes; a client it refuses gets
// "vok-status-denied: WHY\n".  The length lets the client tell a complete
// answer from one that was cut short.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/live/live_result.hpp"

namespace vok::live {

// "@vok/<name>", as ss(8) shows the address.
std::string status_socket_name(const std::string &name);

struct StatusServerLimits {
    unsigned max_clients = 8;      // served at once; more are closed at once
    int client_deadline_ms = 1000; // for a client's whole request and answer
    size_t max_request = 256;      // bytes of the request line
};

class StatusServer {
public:
    using Responder = std::function<std::string(const std::string &request)>;

    StatusServer() = default;
    ~StatusServer();
    StatusServer(const StatusServer &) = delete;
    StatusServer &operator=(const StatusServer &) = delete;

    // Listens on @vok/<name>; refuses a name another vok run of this network
    // namespace listens on.  Clients whose user is not `allowed_uid` are
    // refused.
    Result open(const std::string &name, uid_t allowed_uid = 0, StatusServerLimits limits = {});

    // Readable whenever serve() has work: a client to accept, a request
    // byte, room for answer bytes, or a client past its deadline.
    int fd() const { return epoll_; }

    // Does what is ready without ever blocking: accepts, reads requests,
    // calls `respond` for a complete request line, sends answers, and drops
    // clients past their deadline.  Each call does a bounded amount of work
    // per client (one read of the request, one send of at most 64 KiB), so
    // no client can hold the caller's loop.
    void serve(const Responder &respond);

    size_t client_count() const;

private:
    struct Client {
        int fd = -1;
        long long deadline_ms = 0;
        std::string request;
        std::string answer;
        size_t sent = 0;
        bool answering = false;
    };

    void accept_clients();
    void serve_client(Client &c, const Responder &respond);
    void start_answer(Client &c, std::string answer);
    void send_answer(Client &c);
    void drop(Client &c);
    void drop_expired();
    void arm_timer();

    int epoll_ = -1;
    int listen_ = -1;
    int timer_ = -1;
    uid_t allowed_uid_ = 0;
    StatusServerLimits limits_;
    std::vector<Client> clients_;
};

struct StatusRequestLimits {
    int deadline_ms = 5000;        // for connecting, asking and the whole answer
    size_t max_answer = 64u << 20; // bytes; a longer answer is refused
    uid_t server_uid = 0;          // the user the answering server must run as
};

// Sends `request` to the vok run called `name` in this network namespace
// and returns its complete answer in `reply`.  Fails (never an empty
// success) when nobody answers, the server is not of `server_uid`, the
// answer is refused, too long, cut short, or not complete by the deadline.
// A server with no free slot is asked again until the deadline.
Result status_request(const std::string &name, const std::string &request, std::string &reply,
                      const StatusRequestLimits &limits = {});

} // namespace vok::live
