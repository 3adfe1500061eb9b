/*
 * Gives each test a reset kernel model with the module loaded, and optionally an attached client;
 * tear-down unloads and then looks for leftovers.
 */
#include "support/module_fixture.hpp"

#include "platform/random.h"

namespace vok::test {

std::vector<std::string> klog()
{
    std::vector<std::string> lines;
    for (size_t i = 0; i < klog_line_count(); i++)
        lines.emplace_back(klog_line(i));
    return lines;
}

void LoadedModule::SetUp()
{
    kernel_model_reset();
    // The same index layout in every run, so that a failure repeats.
    random_model_fix(1);
    ASSERT_EQ(kmod_load(&vok_module), 0);
    ASSERT_NE(kvih, nullptr);
}

void LoadedModule::unload()
{
    if (unloaded_)
        return;
    // Makes a second call harmless: a test may unload by itself, and both TearDown methods call
    // this as well.
    unloaded_ = true;
    kmod_unload(&vok_module);
}

void LoadedModule::TearDown()
{
    unload();
    EXPECT_EQ(osl_total_blocks(), 0u) << "allocations left behind";
    EXPECT_EQ(bh_depth(), 0) << "bottom-half section left open";
}

void AttachedClient::SetUp()
{
    LoadedModule::SetUp();
    osh = osl_attach("drv");
    ASSERT_NE(vok_attach_fn, nullptr);
    client = vok_attach_fn(osh, "eth0", nullptr, nullptr, nullptr);
    ASSERT_NE(client, nullptr);
}

void AttachedClient::TearDown()
{
    // The handle can only be checked for leaks after unloading; the base TearDown then finds the
    // module already unloaded.
    unload(); // releases the client instance through the teardown
    EXPECT_EQ(osl_detach(osh), 0u) << "client handle leaks";
    LoadedModule::TearDown();
}

} // namespace vok::test
