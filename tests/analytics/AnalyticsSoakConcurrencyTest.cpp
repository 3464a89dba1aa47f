// Many senders against one analytics instance while the network comes and goes, through the real
// engine to a recording server on 127.0.0.1: no event may be lost or delivered twice, except those
// the cache bound dropped, and those must be reported by count events.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analytics/BasicAnalyticsInstance.h"
#include "analytics/IAnalyticsInstance.h"
#include "analytics/VESKClient.h"
#include "analytics/VeskInstanceManager.h"
#include "tests/analytics/InstanceTestSupport.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempDir.h"

namespace analytics {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::LoopbackHttpServer;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;

constexpr int kSenders = 8;
constexpr int kEventsPerSender = 100;
constexpr uint64_t kCacheBound = 60;  // small enough that the bound drops events while offline

struct Tally {
    std::map<std::string, int> deliveries;  // by "content.name"
    uint64_t reportedDrops = 0;
    uint64_t countEvents = 0;
    size_t incompleteBodies = 0;
};

// Parses each request once its body is complete; a request is recorded when its head arrives, so
// one still receiving its body is looked at again on the next poll. Parsing only what is new keeps
// the wait cheap in the sanitizer builds, where parsing every body on each poll took longer than
// the deliveries themselves.
void addNewRequests(const LoopbackHttpServer& server, Tally& tally, std::vector<bool>& parsed) {
    const std::vector<RecordedRequest> requests = server.requests();
    parsed.resize(requests.size(), false);
    tally.incompleteBodies = 0;
    for (size_t i = 0; i < requests.size(); ++i) {
        const RecordedRequest& request = requests[i];
        if (parsed[i]) continue;
        if (!request.bodyComplete) {
            ++tally.incompleteBodies;
            continue;
        }
        parsed[i] = true;
        for (const testing::Envelope& envelope : testing::parseBody(request.body)) {
            if (envelope.field("event.subcategory") == "Cached Events") {
                ++tally.countEvents;
                tally.reportedDrops += std::stoull(envelope.field("content.size"));
                continue;
            }
            ++tally.deliveries[envelope.field("content.name")];
        }
    }
}

TEST(AnalyticsSoakConcurrencyTest, DeliveredAndReportedDroppedEventsAddUpWhileTheNetworkToggles) {
    testsupport::ScopedHome home;
    testing::ScopedAnalyticsState state;
    LoopbackHttpServer server;
    server.on("/ingest", [](const RecordedRequest&) { return ScriptedResponse::ok("{}"); });
    {
        AnalyticsInstancePtr instance = IAnalyticsInstance::createInstance(InstanceType::kBasic);
        std::atomic<uint64_t> guids{0};
        instance->setGuidProvider([&guids] { return "guid-" + std::to_string(++guids); });
        instance->setMaxCacheSize(kCacheBound);
        ASSERT_EQ(instance->init(testing::initParams(server.url("/ingest"))), 0);

        std::atomic<bool> sending{true};
        std::thread toggler([&] {
            bool available = false;
            while (sending.load()) {
                instance->updateNetworkAvailability(available);
                available = !available;
                // Offline spells (the last value stored is `!available`) are the longer ones, so
                // most events go through the cache and its batches.
                std::this_thread::sleep_for(available ? 3ms : 1ms);
            }
        });
        std::vector<std::thread> senders;
        for (int s = 0; s < kSenders; ++s) {
            senders.emplace_back([&, s] {
                for (int i = 0; i < kEventsPerSender; ++i) {
                    instance->sendEvents("Soak", "event",
                                         EventMap{{"content.name", std::to_string(s) + "-" + std::to_string(i)},
                                                  {"content.text", "\"quoted\" \\ value"}});
                    // Paced, so the sending spans many network changes.
                    if (i % 10 == 9) std::this_thread::sleep_for(1ms);
                }
            });
        }
        for (std::thread& sender : senders) sender.join();
        sending.store(false);
        toggler.join();
        instance->updateNetworkAvailability(true);  // the last change: whatever is kept goes now

        constexpr uint64_t kProduced = uint64_t{kSenders} * kEventsPerSender;
        Tally tally;
        std::vector<bool> parsed;
        // Bounded below the test's own time-out; a quiet machine needs a few seconds.
        const auto deadline = Clock::now() + 240s;
        for (;;) {
            addNewRequests(server, tally, parsed);
            if (tally.deliveries.size() + tally.reportedDrops >= kProduced || Clock::now() >= deadline) break;
            std::this_thread::sleep_for(50ms);
        }
        for (const auto& [name, times] : tally.deliveries) EXPECT_EQ(times, 1) << name;
        EXPECT_EQ(tally.deliveries.size() + tally.reportedDrops, kProduced)
            << tally.deliveries.size() << " delivered, " << tally.reportedDrops << " reported dropped in "
            << tally.countEvents << " count events";
        EXPECT_EQ(tally.incompleteBodies, 0u);
        RecordProperty("delivered", static_cast<int>(tally.deliveries.size()));
        RecordProperty("reportedDrops", static_cast<int>(tally.reportedDrops));
        RecordProperty("countEvents", static_cast<int>(tally.countEvents));
        RecordProperty("requests", static_cast<int>(server.requestCount()));
        // Nothing more arrives afterwards: every request was accounted for.
        EXPECT_FALSE(server.waitForRequests(server.requestCount() + 1, 300ms));
    }
    EXPECT_TRUE(VESKClient::waitForHandedOffTeardownsForTest(10s));
    EXPECT_EQ(VeskInstanceManager::getNumberOfClients(), 0u);
}

}  // namespace
}  // namespace analytics
