// Names that reach an nft rule, a socket address or a file name.
#include <gtest/gtest.h>

#include <string>

#include "common/names.hpp"
#include "live/host_setup.hpp"

namespace vok::tools {
namespace {

TEST(Names, interface_names_follow_the_kernel_rule_in_plain_characters)
{
    // std::string and not const char *, so that the case with a NUL inside keeps all three of its
    // bytes.
    const struct {
        std::string name;
        bool ok;
    } cases[] = {
        {"eth0", true},
        {"br-lan", true},
        {"wan0.10", true},
        {"veth_1@x+", true},
        {"abcdefghijklmno", true},   // 15 bytes
        {"abcdefghijklmnop", false}, // 16 bytes
        {"", false},
        {".", false},
        {"..", false},
        {"../../../trv", false},
        {"/tmp/x", false},
        {"a b", false},
        {"a\tb", false},
        {"a\nb", false},
        {std::string("a\0b", 3), false},
        {"eth0:1", false},
        {"x\"y", false},
        {"x;y", false},
        {"\xc3\xa9th0", false},
    };
    // An empty problem text means the name is accepted. The name goes through printable_name
    // because some cases hold newlines or a NUL.
    for (const auto &c : cases)
        EXPECT_EQ(interface_name_problem(c.name).empty(), c.ok) << printable_name(c.name);
}

TEST(Names, instance_names_are_plain_words)
{
    // Stricter than the interface rule: the first character must be a letter or digit, a dot is
    // refused, and 32 characters fit where 33 do not.
    const struct {
        std::string name;
        bool ok;
    } cases[] = {
        {"vok", true},
        {"rig-1_a", true},
        {"9lives", true},
        {std::string(32, 'a'), true},
        {std::string(33, 'a'), false},
        {"", false},
        {"-x", false},
        {"_x", false},
        {"../../tmp/x", false},
        {"x\nflush ruleset\nadd table netdev x", false},
        {"x y", false},
        {"x.y", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(instance_name_problem(c.name).empty(), c.ok) << printable_name(c.name);
}

TEST(Names, a_refused_name_is_shown_on_one_line)
{
    // Six bytes go in. The newline, the NUL and the backslash each become \x and two hex digits;
    // escaping the backslash too keeps a literal one from reading as an escape.
    EXPECT_EQ(printable_name(std::string("a\nb\0c\\", 6)), "a\\x0ab\\x00c\\x5c");
}

// The nft script is made of the names as they stand: a name that is not
// plain never reaches nft.
TEST(Names, the_ingress_rules_refuse_names_that_are_not_plain)
{
    live::UndoJournal undo;
    // The port name is good here and the instance name is good in the next call, so each refusal
    // has one cause. The message text shows that it was the name check that refused.
    live::Result table = live::install_ingress_drop("x\nflush ruleset", {"lan0"}, undo);
    ASSERT_FALSE(table);
    EXPECT_NE(table.message().find("an instance name is"), std::string::npos) << table.message();
    // The quote and brace would close the device string and the chain if they were pasted into the
    // script.
    live::Result port = live::install_ingress_drop("vok", {"lan0\" }"}, undo);
    ASSERT_FALSE(port);
    EXPECT_NE(port.message().find("an interface name is"), std::string::npos) << port.message();
}

} // namespace
} // namespace vok::tools
