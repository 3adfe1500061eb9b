// printk line capture and panic.
#include <string>

#include "fresh_kernel.hpp"

namespace vok::test {
namespace {

using LogTest = FreshKernel;
using LogDeathTest = FreshKernel;

// Feeds text to printk and compares what the log model kept: finished lines through log_lines, the
// unfinished tail through klog_pending.
TEST_F(LogTest, printk_splits_at_newlines_and_keeps_the_unfinished_tail_pending)
{
    // The result counts the formatted characters, pending ones included: 8 for "first: 1", 1 for
    // the newline and 6 for "second" make 15.
    EXPECT_EQ(printk("%s: %d\nsecond", "first", 1), 15);
    EXPECT_EQ(log_lines(), std::vector<std::string>{"first: 1"});
    EXPECT_STREQ(klog_pending(), "second");
    printk(" half\n\n");
    printk("\tlast\n");
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"first: 1", "second half", "", "\tlast"}));
    EXPECT_STREQ(klog_pending(), "");
    EXPECT_EQ(klog_line(4), nullptr);
}

TEST_F(LogTest, printk_keeps_a_line_longer_than_any_fixed_buffer)
{
    std::string long_text(5000, 'x');
    // 5000 characters plus the two brackets and the newline give 5003.
    EXPECT_EQ(printk("<%s>\n", long_text.c_str()), 5003);
    ASSERT_EQ(klog_line_count(), 1u);
    EXPECT_EQ(std::string(klog_line(0)), "<" + long_text + ">");
}

TEST_F(LogTest, clear_forgets_lines_and_pending_text)
{
    printk("a\nb");
    klog_clear();
    printk("c\n");
    EXPECT_EQ(log_lines(), std::vector<std::string>{"c"});
}

TEST_F(LogTest, echo_copies_finished_lines_to_standard_error)
{
    klog_echo(1);
    testing::internal::CaptureStderr();
    printk("seen\nnot yet");
    // "not yet" is still pending here. Its line is finished after echo is off, so none of it
    // reaches standard error.
    klog_echo(0);
    printk(" hidden\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "seen\n");
}

TEST_F(LogDeathTest, panic_prints_its_message_and_ends_the_process)
{
    EXPECT_DEATH(panic("cannot create %s file", "ipc"),
                 "^Kernel panic - not syncing: cannot create ipc file\n");
}

} // namespace
} // namespace vok::test
