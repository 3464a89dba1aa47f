#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempDir.h"
#include "tests/vesk/mac/RequestTestTransfer.h"
#include "vesk/mac/Request.h"
#include "vesk/mac/RequestFactory.h"

namespace requesttest {

// Requests that read or write local files, against a scripted loopback server at "/<name>": a
// temporary home and folder, a plain transfer and a recording client.
class FileRequestFixture : public ::testing::Test {
protected:
    // Runs one request for `path` to its end (with `range` when there is one).
    std::unique_ptr<vesk::Request> run(vesk_http_verb verb, const std::string& name,
                                       vesk::Request::OperationType operation, const std::string& path,
                                       std::optional<vesk::VeskNumberedRange> range = std::nullopt) {
        return runRequest(transfer_, handler_, verb, server_.url("/" + name), operation, path, range);
    }
    // One request for `path` (with `range` when there is one), made and not played.
    std::unique_ptr<vesk::Request> make(vesk_http_verb verb, const std::string& name,
                                        vesk::Request::OperationType operation, const std::string& path,
                                        std::optional<vesk::VeskNumberedRange> range = std::nullopt) {
        transfer_->url = server_.url("/" + name);
        vesk::Work* work = range ? vesk::RequestFactory::createRangeRequest(transfer_, verb, transfer_->url, operation,
                                                                            path, *range, false, handler_)
                                 : vesk::RequestFactory::createRequest(transfer_, verb, transfer_->url, operation, path,
                                                                       false, handler_);
        return std::unique_ptr<vesk::Request>(static_cast<vesk::Request*>(work));
    }
    // A fresh transfer for the next request, whose requested range is [0, length).
    void newTransfer(uint64_t length) {
        transfer_ = std::make_shared<RequestTestTransfer>();
        transfer_->requestRange = vesk::VeskRange(0, length);
    }
    // The codes of the errors the requests reported to the transfer, in order.
    std::vector<long> errorCodes() const {
        std::vector<long> codes;
        for (const auto& error : transfer_->errors) codes.push_back(error->getCode());
        return codes;
    }

    testsupport::ScopedHome home_;
    testsupport::TempDir dir_;
    testsupport::LoopbackHttpServer server_;
    std::shared_ptr<RequestTestTransfer> transfer_ = std::make_shared<RequestTestTransfer>();
    std::shared_ptr<RecordingCallbackHandler> handler_ = std::make_shared<RecordingCallbackHandler>();
};

}  // namespace requesttest
