// The control socket of vok run: complete answers only, clients that cannot
// hold the server, servers that cannot fool the client, root on both ends,
// one socket name per network namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "live/status_server.hpp"

namespace vok::live {
namespace {

std::string unique_name(const char *what)
{
    return std::string("test-") + what + "-" + std::to_string(getpid());
}

// The abstract address @vok/<name>, as a hostile client or server writes it.
socklen_t raw_address(const std::string &name, sockaddr_un &addr)
{
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    const std::string path = "vok/" + name;
    std::memcpy(addr.sun_path + 1, path.data(), path.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
}

// A raw connection to @vok/<name>, as a hostile or careless client makes it.
int raw_connect(const std::string &name)
{
    sockaddr_un addr;
    const socklen_t len = raw_address(name, addr);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s >= 0 && connect(s, reinterpret_cast<const sockaddr *>(&addr), len) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// A raw listener on @vok/<name>, as a hostile server makes it.
int raw_listen(const std::string &name)
{
    sockaddr_un addr;
    const socklen_t len = raw_address(name, addr);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || bind(s, reinterpret_cast<const sockaddr *>(&addr), len) != 0 || listen(s, 4) != 0)
        return -1;
    return s;
}

// Runs the server's side as vok run's loop does: serve whenever its fd is
// readable, until `done`.
void serve_until(StatusServer &server, const std::atomic<bool> &done,
                 const StatusServer::Responder &respond)
{
    while (!done) {
        pollfd ready{server.fd(), POLLIN, 0};
        if (poll(&ready, 1, 20) == 1)
            server.serve(respond);
    }
}

class StatusSocket : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.open(name, getuid(), limits)); }

    StatusRequestLimits as_me(int deadline_ms = 3000)
    {
        StatusRequestLimits l;
        l.deadline_ms = deadline_ms;
        l.server_uid = getuid();
        return l;
    }

    std::string name = unique_name("server");
    StatusServerLimits limits{4, 1000, 256};
    StatusServer server;
};

TEST_F(StatusSocket, answers_each_request_with_the_complete_text_for_it)
{
    std::atomic<bool> done{false};
    std::vector<std::string> seen;
    std::string big(300000, 'x'); // several sends of the server
    std::thread loop([&] {
        serve_until(server, done, [&](const std::string &req) {
            seen.push_back(req);
            return req == "json" ? big : std::string("counters\nconnections\n");
        });
    });
    std::string text, json;
    Result a = status_request(name, "status", text, as_me());
    Result b = status_request(name, "json", json, as_me());
    done = true;
    loop.join();
    ASSERT_TRUE(a) << a.message();
    ASSERT_TRUE(b) << b.message();
    EXPECT_EQ(text, "counters\nconnections\n");
    EXPECT_EQ(json, big);
    EXPECT_EQ(seen, (std::vector<std::string>{"status", "json"}));
}

TEST_F(StatusSocket, refuses_a_second_server_of_the_same_name)
{
    StatusServer second;
    Result r = second.open(name, getuid());
    ASSERT_FALSE(r);
    EXPECT_NE(r.message().find("another vok run of this network namespace listens on @vok/" + name),
              std::string::npos)
        << r.message();
}

// Idle, trickling and over-long clients are dropped by their deadline or
// their length, never waited for; clients beyond the limit are turned away
// at once, and once the slow ones are gone an honest client is served.
TEST_F(StatusSocket, slow_and_idle_clients_cannot_hold_the_server)
{
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::thread loop([&] {
        serve_until(server, done, [&](const std::string &) {
            answered++;
            return std::string("ok\n");
        });
    });
    std::vector<int> idle;
    for (int i = 0; i < 3; ++i)
        idle.push_back(raw_connect(name));
    int trickler = raw_connect(name);
    ASSERT_GE(trickler, 0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(write(trickler, "s", 1), 1);
        usleep(50000);
    }
    // All four slots are taken: a fifth client is turned away, and asks
    // again until its deadline; one that waits long enough is served once
    // the slow ones are dropped.
    std::string reply;
    Result turned = status_request(name, "status", reply, as_me(300));
    Result patient = status_request(name, "status", reply, as_me(3000));
    usleep(1300000); // past the deadline of every slow client
    EXPECT_EQ(server.client_count(), 0u);
    int flooder = raw_connect(name);
    ASSERT_GE(flooder, 0);
    std::string junk(1000, 'a'); // no newline, past the request limit
    ASSERT_EQ(write(flooder, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    Result served = status_request(name, "status", reply, as_me());
    char buf[64];
    const ssize_t n = read(flooder, buf, sizeof buf);
    done = true;
    loop.join();
    ASSERT_FALSE(turned);
    EXPECT_NE(turned.message().find("too many clients"), std::string::npos) << turned.message();
    EXPECT_TRUE(patient) << patient.message();
    ASSERT_TRUE(served) << served.message();
    EXPECT_EQ(reply, "ok\n");
    EXPECT_EQ(answered, 2) << "only the honest clients got an answer";
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "vok-status-denied: request too long\n");
    for (int fd : idle)
        EXPECT_EQ(read(fd, buf, sizeof buf), 0) << "an idle client is closed at its deadline";
    EXPECT_EQ(read(trickler, buf, sizeof buf), 0) << "a trickling client is closed at its deadline";
    for (int fd : idle)
        close(fd);
    close(trickler);
    close(flooder);
}

TEST_F(StatusSocket, refuses_a_client_of_another_user)
{
    StatusServer other;
    const std::string other_name = unique_name("other-user");
    ASSERT_TRUE(other.open(other_name, getuid() + 1));
    std::atomic<bool> done{false};
    std::thread loop([&] {
        serve_until(other, done, [](const std::string &) { return std::string("secret\n"); });
    });
    std::string reply;
    Result r = status_request(other_name, "status", reply, as_me());
    done = true;
    loop.join();
    ASSERT_FALSE(r);
    EXPECT_NE(r.message().find("refused the request: vok status must run as root"), std::string::npos)
        << r.message();
    EXPECT_EQ(reply, "");
}

TEST(StatusRequest, says_when_nobody_answers)
{
    std::string reply;
    Result r = status_request(unique_name("nobody"), "status", reply);
    ASSERT_FALSE(r);
    EXPECT_NE(r.message().find("no vok run answers on @vok/"), std::string::npos) << r.message();
}

// Whatever a server on the name does, the client ends by its deadline with
// an error and takes no partial text: a timeout is never an empty success.
TEST(StatusRequest, takes_only_a_complete_answer_of_the_announced_length)
{
    struct Case {
        const char *what;
        std::string answer; // written at once
        bool trickle;       // then one more byte every 20 ms, for good
        const char *message;
    } cases[] = {
        {"silent", "", false, "no answer within"},
        {"closes at once", "\x01", false, "closed the connection without an answer"},
        {"trickles its header", "vok-st", true, "no answer within"},
        {"trickles its text", "vok-status 100\nab", true, "not complete within"},
        {"cuts its text short", "vok-status 100\nabc", false, "ended after 3 of 100 bytes"},
        {"sends more than it says", "vok-status 2\nabcdef", false, "longer than the 2 bytes"},
        {"announces too much", "vok-status 99999999999\n", false, "longer than 1000 bytes; not taken"},
        {"floods without a header", std::string(100000, 'z'), false, "no valid header"},
        {"has a bad length", "vok-status 12x\nabc", false, "no valid header"},
    };
    for (const Case &c : cases) {
        const std::string name = unique_name("hostile");
        int listener = raw_listen(name);
        ASSERT_GE(listener, 0) << c.what;
        std::atomic<bool> done{false};
        std::thread server([&] {
            int s = accept(listener, nullptr, nullptr);
            if (s < 0)
                return;
            if (c.answer == "\x01") {
                close(s);
                return;
            }
            (void)!send(s, c.answer.data(), c.answer.size(), MSG_NOSIGNAL);
            while (c.trickle && !done) {
                (void)!send(s, "y", 1, MSG_NOSIGNAL);
                usleep(20000);
            }
            if (!c.trickle && c.answer.empty())
                while (!done)
                    usleep(10000);
            close(s);
        });
        StatusRequestLimits limits;
        limits.deadline_ms = 300;
        limits.max_answer = 1000;
        limits.server_uid = getuid();
        std::string reply = "stale";
        Result r = status_request(name, "status", reply, limits);
        done = true;
        server.join();
        close(listener);
        ASSERT_FALSE(r) << c.what;
        EXPECT_NE(r.message().find(c.message), std::string::npos) << c.what << ": " << r.message();
        EXPECT_EQ(reply, "") << c.what;
    }
}

TEST(StatusRequest, refuses_an_answer_from_a_server_of_another_user)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a server as another user";
    const std::string name = unique_name("impostor");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(1);
        int l = raw_listen(name);
        (void)!write(ready[1], "r", 1);
        int s = l >= 0 ? accept(l, nullptr, nullptr) : -1;
        const char answer[] = "vok-status 5\nfake\n";
        if (s >= 0)
            (void)!send(s, answer, sizeof answer - 1, MSG_NOSIGNAL);
        sleep(1);
        _exit(0);
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    std::string reply;
    Result r = status_request(name, "status", reply);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    ASSERT_FALSE(r);
    EXPECT_NE(r.message().find("served by a process of user 65534, not 0"), std::string::npos)
        << r.message();
    EXPECT_EQ(reply, "");
}

// The socket name belongs to the network namespace: a server of the same
// name in another namespace neither collides nor answers here.
TEST(StatusSocketNamespaces, two_servers_of_one_name_in_two_namespaces_answer_their_own)
{
    const std::string name = unique_name("netns");
    StatusServer here;
    ASSERT_TRUE(here.open(name, getuid()));
    std::atomic<bool> done{false};
    std::string there_result, there_reply;
    bool there_skipped = false;
    std::thread there([&] {
        // Namespaces are per thread: this thread alone moves.
        if (unshare(CLONE_NEWNET) != 0) {
            there_skipped = true;
            return;
        }
        StatusServer other;
        Result opened = other.open(name, getuid());
        if (!opened) {
            there_result = opened.message();
            return;
        }
        std::thread loop([&] {
            serve_until(other, done, [](const std::string &) { return std::string("there\n"); });
        });
        StatusRequestLimits l;
        l.server_uid = getuid();
        Result r = status_request(name, "status", there_reply, l);
        there_result = r ? "ok" : r.message();
        done = true;
        loop.join();
    });
    there.join();
    if (there_skipped)
        GTEST_SKIP() << "cannot make a network namespace here";
    EXPECT_EQ(there_result, "ok");
    EXPECT_EQ(there_reply, "there\n");
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        serve_until(here, stop, [](const std::string &) { return std::string("here\n"); });
    });
    std::string reply;
    StatusRequestLimits l;
    l.server_uid = getuid();
    Result r = status_request(name, "status", reply, l);
    stop = true;
    loop.join();
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(reply, "here\n");
}

} // namespace
} // namespace vok::live
