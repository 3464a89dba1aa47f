#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/urlsession/SessionConfiguration.h"
#include "platform/urlsession/URLRequest.h"
#include "platform/urlsession/URLSession.h"
#include "tests/platform/urlsession/RecordingSessionDelegate.h"
#include "tests/support/LoopbackHttpServer.h"

namespace testsupport {

// A URL session test run with the number of network threads its parameter gives (the suites
// instantiate it with one and with three): a loopback server, a recording delegate and the
// session made for it, cancelled and invalidated at the end.
class URLSessionFixture : public ::testing::TestWithParam<long> {
protected:
    void TearDown() override {
        if (session_) session_->invalidateAndCancel();
    }
    // A configuration with the test's network threads and `perHost` connections to one host.
    platform::urlsession::SessionConfiguration configuration(long perHost) const {
        platform::urlsession::SessionConfiguration c;
        c.httpMaximumConnectionsPerHost = perHost;
        c.networkThreadCount = GetParam();
        return c;
    }
    std::shared_ptr<platform::urlsession::URLSession> makeSession(
        platform::urlsession::SessionConfiguration configuration = platform::urlsession::SessionConfiguration()) {
        configuration.networkThreadCount = GetParam();
        session_ = platform::urlsession::URLSession::sessionWithConfiguration(configuration, delegate_);
        return session_;
    }
    // A started task that gets `path` from the server.
    std::shared_ptr<platform::urlsession::URLSessionTask> get(const std::string& path) {
        auto task = session_->dataTaskWithRequest(platform::urlsession::URLRequest::requestWithURL(server_.url(path)));
        task->resume();
        return task;
    }

    LoopbackHttpServer server_;
    std::shared_ptr<urlsessiontest::RecordingSessionDelegate> delegate_ =
        std::make_shared<urlsessiontest::RecordingSessionDelegate>();
    std::shared_ptr<platform::urlsession::URLSession> session_;
};

}  // namespace testsupport
