// The control socket of vok run: root only, one answer per request, and no
// second vok run on the same name.
#include <gtest/gtest.h>

#include <poll.h>

#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "live/status_server.hpp"

namespace vok::live {
namespace {

class StatusSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the status socket lives under /run/vok, which needs root";
        path = status_socket_path("vok-test-" + std::to_string(getpid()));
        ASSERT_TRUE(server.open(path)) << path;
    }

    std::string path;
    StatusServer server;
};

TEST_F(StatusSocket, is_reachable_by_root_only)
{
    struct stat dir{}, sock{};
    ASSERT_EQ(stat("/run/vok", &dir), 0);
    ASSERT_EQ(stat(path.c_str(), &sock), 0);
    EXPECT_EQ(dir.st_mode & 0777, 0700u);
    EXPECT_EQ(sock.st_mode & 0777, 0600u);
    EXPECT_TRUE(S_ISSOCK(sock.st_mode));
}

TEST_F(StatusSocket, answers_each_request_with_the_text_for_it)
{
    std::string seen, reply;
    std::thread client([&] { ASSERT_TRUE(status_request(path, "status", reply)); });
    // vok run serves a client when its loop sees the socket readable; a
    // wake-up without a pending connection serves nobody, and the loop waits
    // again.
    bool served = false;
    for (int round = 0; round < 50 && !served; round++) {
        pollfd ready{server.fd(), POLLIN, 0};
        if (poll(&ready, 1, 100) != 1)
            continue;
        server.serve_one([&](const std::string &req) {
            served = true;
            seen = req;
            return std::string("counters\nconnections\n");
        });
    }
    client.join();
    EXPECT_TRUE(served);
    EXPECT_EQ(seen, "status");
    EXPECT_EQ(reply, "counters\nconnections\n");
}

TEST_F(StatusSocket, refuses_a_second_server_on_the_same_name)
{
    StatusServer second;
    Result r = second.open(path);
    ASSERT_FALSE(r);
    EXPECT_NE(r.message().find("another vok run answers"), std::string::npos) << r.message();
}

TEST(StatusRequest, says_when_nobody_answers)
{
    std::string reply;
    Result r = status_request(status_socket_path("vok-test-nobody-" + std::to_string(getpid())),
                              "status", reply);
    ASSERT_FALSE(r);
    EXPECT_NE(r.message().find("no vok run answers"), std::string::npos) << r.message();
}

} // namespace
} // namespace vok::live
