// Test fixtures: a freshly booted kernel model with the vok module loaded,
// and optionally one attached client.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/module.h"
#include "platform/bh.h"
#include "platform/hooks.h"
#include "platform/log.h"
#include "platform/model.h"
#include "platform/osl.h"
#include "vok/vok.h"

namespace vok::test {

// All captured log lines.
std::vector<std::string> klog();

// Reset kernel model, module loaded.  On tear-down the module is unloaded
// (unless the test did it) and the fixture checks that no allocation and
// no bottom-half section is left behind.
class LoadedModule : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void unload();

    vok_t *kernel() const { return kvih; }

private:
    bool unloaded_ = false;
};

// LoadedModule with one client instance attached through vok_attach_fn.
class AttachedClient : public LoadedModule {
protected:
    void SetUp() override;
    void TearDown() override;

    osl_t *osh = nullptr;
    vok_t *client = nullptr;
};

} // namespace vok::test
