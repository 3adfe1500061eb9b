// The status as text and as JSON, and the rates of vok status --watch.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "live/status_report.hpp"

namespace vok::live {
namespace {

// Fills a RunStatus by hand and checks what is made from it: the plain text, the JSON, and the
// rates between two JSON snapshots. Each test picks its own enter and rx values, so no running
// process or real port is needed. The rate test feeds the output of status_json() into
// watch_rates(), so it depends on the JSON form that the test before it checks.
RunStatus sample(long long enter, uint64_t rx)
{
    RunStatus s;
    s.name = "vok";
    s.ipc_text = "\n VOK Forwarding counters\n\tenter : " + std::to_string(enter) +
                 "\n\tipcp_not_found : 7\nIP connection cache: 2 entries\nSrcIP\t\tDestIP\n";
    s.pppox_text = "PPPoX IP Conn Cache\n";
    // Integer division sets the loss: rx 9 gives 4 ring_drops and rx 49 gives 24.
    s.ports = {{"lan0", "vt-lan0", true, {{"rx", rx}, {"fast", 3}}, {{"ring_drops", rx / 2}}}};
    s.agent_text = "Connections on the fast path: 2, held back: 0\n";
    return s;
}

TEST(StatusReport, text_keeps_the_status_files_then_a_line_per_port)
{
    EXPECT_EQ(status_text(sample(5, 9)),
              "\n VOK Forwarding counters\n\tenter : 5\n\tipcp_not_found : 7\nIP connection cache: 2 entries\n"
              "SrcIP\t\tDestIP\n\nPPPoX IP Conn Cache\n\nvok run vok\n"
              "port lan0 twin vt-lan0 up: rx 9 fast 3\n"
              "port lan0 lost: ring_drops 4\n"
              "Connections on the fast path: 2, held back: 0\n");
}

TEST(StatusReport, json_carries_every_counter_and_port_by_name)
{
    const auto j = nlohmann::json::parse(status_json(sample(5, 9)));
    EXPECT_EQ(j["name"], "vok");
    EXPECT_EQ(j["counters"]["enter"], 5);
    EXPECT_EQ(j["counters"]["ipcp_not_found"], 7);
    // This number is read out of the text line "IP connection cache: 2 entries"; sample() sets it
    // nowhere else.
    EXPECT_EQ(j["ipc_entries"], 2);
    ASSERT_EQ(j["ports"].size(), 1u);
    EXPECT_EQ(j["ports"][0]["port"], "lan0");
    EXPECT_EQ(j["ports"][0]["up"], true);
    EXPECT_EQ(j["ports"][0]["rx"], 9);
    EXPECT_EQ(j["ports"][0]["lost"]["ring_drops"], 4);
    EXPECT_EQ(j["agent"], "Connections on the fast path: 2, held back: 0\n");
}

TEST(StatusReport, watch_shows_the_rate_of_what_moved)
{
    std::string error;
    // Over 2.0 seconds enter rises by 20 (10.0/s), rx by 40 (20.0/s) and ring_drops from 4 to 24
    // (10.0/s).
    const std::string rates = watch_rates(status_json(sample(5, 9)), status_json(sample(25, 49)),
                                          2.0, error);
    EXPECT_EQ(error, "");
    EXPECT_NE(rates.find("enter"), std::string::npos) << rates;
    EXPECT_NE(rates.find("10.0/s"), std::string::npos) << rates;
    EXPECT_EQ(rates.find("ipcp_not_found"), std::string::npos)
        << "a counter that did not move is left out";
    EXPECT_NE(rates.find("port lan0 rx 20.0/s lost ring_drops 10.0/s"), std::string::npos) << rates;
    EXPECT_EQ(watch_rates("{", "not json", 1.0, error), "");
    EXPECT_EQ(error, "the status answer is not valid JSON");
}

} // namespace
} // namespace vok::live
