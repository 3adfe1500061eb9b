// A freshly booted kernel model for each platform test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/model.h"

namespace vok::test {

// Resets the kernel model before and after each test, so that no state passes between tests, and
// copies the captured log into strings that outlive a later clear or reset.
class FreshKernel : public ::testing::Test {
protected:
    void SetUp() override { kernel_model_reset(); }
    void TearDown() override { kernel_model_reset(); }

    static std::vector<std::string> log_lines()
    {
        std::vector<std::string> lines;
        for (size_t i = 0; i < klog_line_count(); i++)
            lines.emplace_back(klog_line(i));
        return lines;
    }
};

} // namespace vok::test
