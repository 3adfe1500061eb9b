/*
 * Both ends of a one-line request protocol over an abstract UNIX stream socket: a non-blocking
 * server driven by epoll, and a blocking client bounded by a deadline. After open(), the owner
 * calls serve() whenever fd() is readable; each accepted connection takes a slot in clients_,
 * gathers its request there, then switches to sending the answer and is dropped. The slot index
 * doubles as the epoll tag, so the vector keeps its size once open() has set it. On the client
 * side status_request() repeats ask_once() while the server is full, with one deadline shared by
 * all attempts.
 */
#include "status_server.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

namespace vok::live {

namespace {

// Upper bound of one send() in send_answer(): an answer of 200 KiB takes at least four of them, so
// other clients get their turn in between.
constexpr size_t kSendChunk = 64 * 1024;
// Connections beyond this many stay in the backlog and keep the listener readable, so the next
// serve() goes on with them.
constexpr unsigned kAcceptsPerServe = 16;
// The two tags sit at the very top of the 64-bit range, where no slot index of clients_ can reach,
// so serve() can tell the three kinds of event apart by value.
constexpr uint64_t kListenerTag = ~uint64_t{0};
constexpr uint64_t kTimerTag = ~uint64_t{0} - 1;
constexpr char kAnswerHeader[] = "vok-status ";
constexpr char kDeniedHeader[] = "vok-status-denied: ";

// Monotonic time, so that setting the system clock neither expires clients early nor keeps them
// longer. Deadlines are kept on this scale and are compared only with it.
long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The abstract address "\0vok/<name>"; its length counts no terminator.
socklen_t abstract_address(const std::string &name, sockaddr_un &addr)
{
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    const std::string path = "vok/" + name;
    // One byte of sun_path is kept for the leading NUL that marks an abstract address; the zeroed
    // structure already holds it, and the copy starts behind it.
    const size_t n = std::min(path.size(), sizeof addr.sun_path - 1);
    std::memcpy(addr.sun_path + 1, path.data(), n);
    // In an abstract address every counted byte is part of the name, so the length must be exact.
    // For "a" the name is NUL plus "vok/a": the offset of sun_path + 1 + 5.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// The kernel supplies these credentials, not the peer. An accepted socket shows who called
// connect(), a connecting one who called listen(). `uid` is written only on success.
bool peer_uid(int fd, uid_t &uid)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 || len != sizeof cred)
        return false;
    uid = cred.uid;
    return true;
}

// Who holds the address: another vok run (root), or a process of another
// user squatting on the name.
std::string holder_of(const sockaddr_un &addr, socklen_t len, const std::string &name)
{
    const std::string where = status_socket_name(name);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    uid_t uid = 0;
    // Connecting is enough to learn the owner: the kernel completes it from the backlog, without
    // the holder having to accept. If any step fails, `known` is false and the general message
    // below is used.
    const bool known = s >= 0 && connect(s, reinterpret_cast<const sockaddr *>(&addr), len) == 0 &&
                       peer_uid(s, uid);
    if (s >= 0)
        close(s);
    if (known && uid != 0)
        return where + " is held by a process of user " + std::to_string(uid) +
               ", not by a vok run (choose another --name)";
    return "another vok run of this network namespace listens on " + where +
           " (choose another --name)";
}

} // namespace

std::string status_socket_name(const std::string &name) { return "@vok/" + name; }

// Also cleans up after an open() that failed half-way: descriptors never obtained are still -1 and
// are skipped. Answers not yet sent in full are cut short.
StatusServer::~StatusServer()
{
    for (Client &c : clients_)
        if (c.fd >= 0)
            close(c.fd);
    for (int fd : {listen_, timer_, epoll_})
        if (fd >= 0)
            close(fd);
}

// Takes one call per object, before the first serve(), because the descriptors are assigned
// without closing earlier ones. On failure, whatever was already created stays in the members
// until the destructor closes it.
Result StatusServer::open(const std::string &name, uid_t allowed_uid, StatusServerLimits limits)
{
    allowed_uid_ = allowed_uid;
    limits_ = limits;
    sockaddr_un addr;
    const socklen_t len = abstract_address(name, addr);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (epoll_ < 0 || timer_ < 0 || listen_ < 0)
        return Result::fail_errno("status socket", errno);
    // An abstract name vanishes with its last socket, so there is no leftover file to unlink, and
    // EADDRINUSE means that a living process holds the name.
    if (bind(listen_, reinterpret_cast<const sockaddr *>(&addr), len) < 0) {
        if (errno == EADDRINUSE)
            return Result::fail(holder_of(addr, len, name));
        return Result::fail_errno("status socket " + status_socket_name(name), errno);
    }
    if (listen(listen_, 16) < 0)
        return Result::fail_errno("status socket " + status_socket_name(name), errno);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenerTag;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_, &ev) < 0)
        return Result::fail_errno("status socket: epoll", errno);
    ev.data.u64 = kTimerTag;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, timer_, &ev) < 0)
        return Result::fail_errno("status socket: epoll", errno);
    // The slots are made once and never added to. References to a Client and the indices
    // registered with epoll therefore stay valid while clients come and go.
    clients_.resize(limits_.max_clients);
    return {};
}

size_t StatusServer::client_count() const
{
    return static_cast<size_t>(
        std::count_if(clients_.begin(), clients_.end(), [](const Client &c) { return c.fd >= 0; }));
}

void StatusServer::serve(const Responder &respond)
{
    epoll_event events[32];
    // The timeout of 0 makes this a mere query. Events beyond 32 are reported again next time, as
    // the descriptors are level-triggered; on an error n is -1, the loop is skipped and expiry
    // still runs.
    const int n = epoll_wait(epoll_, events, 32, 0);
    for (int i = 0; i < n; ++i) {
        const uint64_t t = events[i].data.u64;
        if (t == kListenerTag) {
            accept_clients();
        } else if (t == kTimerTag) {
            // Reading takes the expiration count, which is what makes the timer descriptor
            // readable; the value itself is not used.
            uint64_t expirations;
            (void)!read(timer_, &expirations, sizeof expirations); // drop_expired() below decides
        } else if (t < clients_.size() && clients_[t].fd >= 0) {
            serve_client(clients_[t], respond);
        }
    }
    // Expiry comes before arming, so that the timer is set from the clients that remain, including
    // those accepted in this call.
    drop_expired();
    arm_timer();
}

void StatusServer::accept_clients()
{
    for (unsigned i = 0; i < kAcceptsPerServe; ++i) {
        const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // Any failure ends the round, the usual one being EAGAIN once the backlog is empty.
        if (fd < 0)
            return;
        auto slot = std::find_if(clients_.begin(), clients_.end(),
                                 [](const Client &c) { return c.fd < 0; });
        uid_t uid = 0;
        const bool allowed = peer_uid(fd, uid) && uid == allowed_uid_;
        // The user check decides the wording: a client of the wrong user reads that it must be
        // root even when the slots are full as well.
        if (slot == clients_.end() || !allowed) {
            // Refused at once, with one non-blocking send of the reason.
            const std::string why = std::string(kDeniedHeader) +
                                    (allowed ? "too many clients at once, try again\n"
                                             : "vok status must run as root\n");
            (void)!send(fd, why.data(), why.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            close(fd);
            continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = static_cast<uint64_t>(slot - clients_.begin());
        // Registered before the slot is filled, so that on failure closing the descriptor is
        // enough and the slot is still free.
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) < 0) {
            close(fd);
            continue;
        }
        *slot = Client{};
        slot->fd = fd;
        // Set once per connection. Later traffic does not extend it, so a client that trickles
        // bytes is dropped as well.
        slot->deadline_ms = now_ms() + limits_.client_deadline_ms;
    }
}

// Runs one step for a ready client: a read while the request is incomplete, a send once
// `answering` is set. It may drop the client, after which `c` is an empty slot.
void StatusServer::serve_client(Client &c, const Responder &respond)
{
    if (c.answering) {
        send_answer(c);
        return;
    }
    char buf[256];
    // Leaves room for one byte more than the limit, enough for a full-length line and its newline.
    // With a limit of 256 and 200 bytes held, up to 57 are read. It cannot reach 0, since a
    // request over the limit has already moved on to its answer.
    const size_t room = std::min(sizeof buf, limits_.max_request + 1 - c.request.size());
    const ssize_t n = read(c.fd, buf, room);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n < 0) {
        drop(c);
        return;
    }
    c.request.append(buf, static_cast<size_t>(n));
    const size_t nl = c.request.find('\n');
    // End of stream (n == 0) falls through on purpose: a request without a newline counts as
    // complete when the client closes its sending side.
    if (nl == std::string::npos && n > 0) {
        if (c.request.size() > limits_.max_request)
            start_answer(c, std::string(kDeniedHeader) + "request too long\n");
        return; // the rest of the line comes with a later event
    }
    // Cuts the newline and anything sent after it; one connection carries one request.
    if (nl != std::string::npos)
        c.request.resize(nl);
    if (c.request.empty()) {
        drop(c); // closed without asking anything
        return;
    }
    // Runs inside serve(), so the time the responder takes is time the caller's loop waits.
    const std::string text = respond(c.request);
    start_answer(c, kAnswerHeader + std::to_string(text.size()) + "\n" + text);
}

// Moves a client from reading to sending. `c` must be an element of clients_, as its index is
// computed from its address. The first chunk goes out at once, so a short answer is normally
// finished in the same serve() call.
void StatusServer::start_answer(Client &c, std::string answer)
{
    c.answer = std::move(answer);
    c.sent = 0;
    c.answering = true;
    epoll_event ev{};
    // Replaces EPOLLIN: further input, or the client's half-close, would otherwise keep waking the
    // loop while the answer waits for room.
    ev.events = EPOLLOUT;
    ev.data.u64 = static_cast<uint64_t>(&c - clients_.data());
    if (epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev) < 0) {
        drop(c);
        return;
    }
    send_answer(c);
}

void StatusServer::send_answer(Client &c)
{
    const size_t chunk = std::min(kSendChunk, c.answer.size() - c.sent);
    const ssize_t n = send(c.fd, c.answer.data() + c.sent, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
    // The socket buffer is full or a signal interrupted the call; `sent` is unchanged and the next
    // EPOLLOUT resumes from there.
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        drop(c);
        return;
    }
    c.sent += static_cast<size_t>(n);
    if (c.sent == c.answer.size())
        drop(c); // complete: closing ends the answer
}

void StatusServer::drop(Client &c)
{
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr); // close() would remove it too
    close(c.fd);
    // The assignment sets fd to -1, which marks the slot free for accept_clients(), and discards
    // the request and answer.
    c = Client{};
}

void StatusServer::drop_expired()
{
    const long long now = now_ms();
    for (Client &c : clients_)
        if (c.fd >= 0 && now >= c.deadline_ms)
            drop(c);
}

// The timer fires at the earliest deadline, so that an idle client is
// dropped on time even when it never sends anything.
void StatusServer::arm_timer()
{
    long long earliest = 0;
    for (const Client &c : clients_)
        if (c.fd >= 0 && (earliest == 0 || c.deadline_ms < earliest))
            earliest = c.deadline_ms;
    itimerspec when{};
    // With no clients `when` stays all zero, which disarms the timer.
    if (earliest != 0) {
        // At least 1 ms, because a zero time would disarm the timer instead of firing it. A
        // deadline 1500 ms away becomes 1 s and 500000000 ns.
        const long long in_ms = std::max(1LL, earliest - now_ms());
        when.it_value.tv_sec = in_ms / 1000;
        when.it_value.tv_nsec = (in_ms % 1000) * 1000000;
    }
    // Failing to arm only delays a drop until the next event; say nothing.
    (void)timerfd_settime(timer_, 0, &when, nullptr);
}

namespace {

// Reads from `fd` into `out` until `done(out)` or end of stream, within
// the deadline.  Returns 0 at end of stream or when done, ETIMEDOUT, or an
// errno.
template <typename Done>
int read_until(int fd, long long deadline, std::string &out, size_t limit, Done done)
{
    char buf[65536];
    while (!done(out)) {
        const long long left = deadline - now_ms();
        if (left <= 0)
            return ETIMEDOUT;
        pollfd p{fd, POLLIN, 0};
        // Waits at most a second at a time; the loop then checks the deadline again, which also
        // keeps the value within an int.
        const int r = poll(&p, 1, static_cast<int>(std::min(left, 1000LL)));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return errno;
        if (r == 0)
            continue;
        // Asks for at most one byte past the limit, just enough to notice an overrun. With a limit
        // of 5 and 3 bytes held, that is 3 bytes.
        const size_t room = std::min(sizeof buf, limit - std::min(limit, out.size()) + 1);
        const ssize_t n = read(fd, buf, room);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // A server that closes with our request unread resets the stream.
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return 0;
        if (n < 0)
            return errno;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > limit)
            return EMSGSIZE;
    }
    return 0;
}

} // namespace

namespace {

// Must remain the beginning of the reason accept_clients() sends when no slot is free; ask_once()
// recognises a full server by this text alone.
constexpr char kBusy[] = "too many clients at once";

// One connection's request and answer; `busy` says the server turned the
// client away for want of a free slot.
Result ask_once(const std::string &name, const std::string &request, std::string &reply,
                const StatusRequestLimits &limits, long long deadline, bool &busy)
{
    busy = false;
    reply.clear();
    const std::string where = status_socket_name(name);
    const std::string seconds = std::to_string(limits.deadline_ms / 1000.0).substr(0, 3);
    sockaddr_un addr;
    const socklen_t len = abstract_address(name, addr);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return Result::fail_errno("socket", errno);
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{s};
    if (connect(s, reinterpret_cast<const sockaddr *>(&addr), len) < 0) {
        if (errno == ECONNREFUSED || errno == ENOENT)
            return Result::fail("no vok run answers on " + where + " in this network namespace");
        return Result::fail_errno(where, errno);
    }
    uid_t uid = 0;
    if (!peer_uid(s, uid))
        return Result::fail_errno(where + ": cannot read the server's credentials", errno);
    // Checked before anything is sent, so a process of another user that took the name sees
    // neither the request nor a chance to answer.
    if (uid != limits.server_uid)
        return Result::fail(where + " is served by a process of user " + std::to_string(uid) +
                            ", not " + std::to_string(limits.server_uid) +
                            ": not a vok run, its answer is not taken");
    const std::string line = request + "\n";
    // A server that turns the client away may have answered and closed
    // before the request is sent: its answer is read all the same.
    if (send(s, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
            static_cast<ssize_t>(line.size()) &&
        errno != EPIPE && errno != ECONNRESET)
        return Result::fail_errno(where + ": cannot send the request", errno);
    // Closes the sending half only: the server sees the end of the request while the answer can
    // still come in.
    shutdown(s, SHUT_WR);

    // The header line first: it says how long the answer is.
    std::string got;
    auto has_line = [](const std::string &t) { return t.find('\n') != std::string::npos; };
    int err = read_until(s, deadline, got, 256, has_line);
    if (err == ETIMEDOUT)
        return Result::fail(where + ": no answer within " + seconds + " s");
    // EMSGSIZE is no error here: a read of 257 bytes may hold the whole header line and the start
    // of the text. Whether a newline was found decides.
    if (err != 0 && err != EMSGSIZE)
        return Result::fail(where + ": " + std::strerror(err));
    const size_t nl = got.find('\n');
    if (nl == std::string::npos)
        return Result::fail(where + (got.empty() ? ": the server closed the connection without an answer"
                                                 : ": the answer has no valid header"));
    const std::string header = got.substr(0, nl);
    if (header.rfind(kDeniedHeader, 0) == 0) {
        busy = header.compare(sizeof kDeniedHeader - 1, sizeof kBusy - 1, kBusy) == 0;
        return Result::fail(where +
                            " refused the request: " + header.substr(sizeof kDeniedHeader - 1));
    }
    size_t length = 0;
    const char *first = header.data() + sizeof kAnswerHeader - 1;
    const char *last = header.data() + header.size();
    // The rest of the line must be digits to its end: "vok-status 12" gives 12, while "vok-status
    // 12x" or a missing number is refused.
    if (header.rfind(kAnswerHeader, 0) != 0 || std::from_chars(first, last, length).ptr != last ||
        first == last)
        return Result::fail(where + ": the answer has no valid header");
    if (length > limits.max_answer)
        return Result::fail(where + ": the answer of " + std::to_string(length) +
                            " bytes is longer than " + std::to_string(limits.max_answer) +
                            " bytes; not taken");
    // Text that arrived together with the header is kept. From "vok-status 5", a newline and
    // "hel", `reply` starts as "hel" and two bytes are still to come.
    reply = got.substr(nl + 1);
    auto complete = [length](const std::string &t) { return t.size() >= length; };
    err = reply.size() > length ? EMSGSIZE : read_until(s, deadline, reply, length, complete);
    if (err == ETIMEDOUT) {
        const std::string have = std::to_string(reply.size());
        reply.clear();
        return Result::fail(where + ": the answer was not complete within " + seconds + " s (" +
                            have + " of " + std::to_string(length) + " bytes)");
    }
    if (err == EMSGSIZE) {
        reply.clear();
        return Result::fail(where + ": the answer is longer than the " + std::to_string(length) +
                            " bytes its header says; not taken");
    }
    // read_until() returns 0 at end of stream too, so the size has to be compared to tell a
    // complete answer from a cut one.
    if (err != 0 || reply.size() != length) {
        const std::string have = std::to_string(reply.size());
        reply.clear();
        return Result::fail(where + ": the answer ended after " + have + " of " +
                            std::to_string(length) + " bytes");
    }
    return {};
}

} // namespace

// A server whose slots are all taken (by clients that connect and sit idle,
// say) is asked again every 50 ms until the deadline: each slot frees
// within the server's own deadline for a client.
Result status_request(const std::string &name, const std::string &request, std::string &reply,
                      const StatusRequestLimits &limits)
{
    const long long deadline = now_ms() + limits.deadline_ms;
    for (;;) {
        bool busy = false;
        Result r = ask_once(name, request, reply, limits, deadline, busy);
        // Gives up when the pause would reach the deadline, and returns the server's own refusal,
        // which says more than a timeout.
        if (!busy || now_ms() + 50 >= deadline)
            return r;
        usleep(50 * 1000);
    }
}

} // namespace vok::live
