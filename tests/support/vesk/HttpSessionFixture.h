#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempDir.h"
#include "vesk/apple/HttpSession.h"
#include "vesk/xplat/core/VESKUtils.h"

namespace vesktest {

// A session stack's session on the engine's default configuration, with a loopback server and a
// home of the test's own; the session is invalidated at the end.
class HttpSessionFixture : public ::testing::Test {
protected:
    void SetUp() override {
        vesk_configuration configuration = vesk::VESKUtils::configInit(nullptr);
        session_ = HttpSession::initWithConfig(&configuration);
    }
    void TearDown() override { session_->invalidate(); }

    testsupport::ScopedHome home_;
    testsupport::LoopbackHttpServer server_;
    std::shared_ptr<HttpSession> session_;
};

}  // namespace vesktest
