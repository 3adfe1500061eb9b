#include "status_server.hpp"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace vok::live {

namespace {

constexpr const char *kRunDir = "/run/vok";

bool make_address(const std::string &path, sockaddr_un &addr)
{
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

void set_timeouts(int fd, long ms)
{
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool someone_answers(const sockaddr_un &addr)
{
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    bool answers = connect(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
    close(s);
    return answers;
}

} // namespace

std::string status_socket_path(const std::string &name)
{
    return std::string(kRunDir) + "/" + name + ".sock";
}

StatusServer::~StatusServer()
{
    if (fd_ >= 0) {
        close(fd_);
        unlink(path_.c_str());
    }
}

Result StatusServer::open(const std::string &path)
{
    sockaddr_un addr;
    if (!make_address(path, addr))
        return Result::fail("status socket path too long: " + path);
    if (mkdir(kRunDir, 0700) < 0 && errno != EEXIST)
        return Result::fail_errno(std::string("cannot create ") + kRunDir, errno);
    if (chmod(kRunDir, 0700) < 0)
        return Result::fail_errno(std::string("cannot restrict ") + kRunDir, errno);
    if (someone_answers(addr))
        return Result::fail("another vok run answers on " + path + " (choose another --name)");
    unlink(path.c_str());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0)
        return Result::fail_errno("status socket", errno);
    mode_t old = umask(0177);
    int rc = bind(fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    umask(old);
    if (rc < 0) {
        int err = errno;
        close(fd_);
        fd_ = -1;
        return Result::fail_errno("status socket " + path, err);
    }
    path_ = path;
    if (chmod(path.c_str(), 0600) < 0 || listen(fd_, 8) < 0)
        return Result::fail_errno("status socket " + path, errno);
    return {};
}

void StatusServer::serve_one(const std::function<std::string(const std::string &)> &respond)
{
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0)
        return;
    set_timeouts(c, 200);
    std::string request;
    char buf[128];
    while (request.size() < 256) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0)
            break;
        request.append(buf, static_cast<size_t>(n));
        if (request.find('\n') != std::string::npos)
            break;
    }
    if (auto nl = request.find('\n'); nl != std::string::npos)
        request.resize(nl);
    std::string reply = respond(request);
    size_t off = 0;
    while (off < reply.size()) {
        ssize_t n = send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    close(c);
}

Result status_request(const std::string &path, const std::string &request, std::string &reply)
{
    sockaddr_un addr;
    if (!make_address(path, addr))
        return Result::fail("status socket path too long: " + path);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return Result::fail_errno("socket", errno);
    if (connect(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) < 0) {
        int err = errno;
        close(s);
        if (err == ENOENT || err == ECONNREFUSED)
            return Result::fail("no vok run answers on " + path);
        if (err == EACCES)
            return Result::fail(path + ": permission denied (vok status must run as root)");
        return Result::fail_errno(path, err);
    }
    set_timeouts(s, 5000);
    std::string line = request + "\n";
    if (send(s, line.data(), line.size(), MSG_NOSIGNAL) < 0) {
        int err = errno;
        close(s);
        return Result::fail_errno(path, err);
    }
    shutdown(s, SHUT_WR);
    reply.clear();
    char buf[4096];
    for (;;) {
        ssize_t n = read(s, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        reply.append(buf, static_cast<size_t>(n));
    }
    close(s);
    return {};
}

} // namespace vok::live
