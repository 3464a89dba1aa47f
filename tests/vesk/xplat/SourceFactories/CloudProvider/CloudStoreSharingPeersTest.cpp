// The tests of a run share one set of cloud store peers (tests/keeper): each user of them has a
// bucket and container of its own, so that no test sees another's objects, the service's record of
// another's requests, or the faults another set at the signature check, whatever runs beside it.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "tests/support/CloudStorePeers.h"
#include "tests/support/TempDir.h"
#include "tests/support/vesk/EngineRequestClient.h"
#include "vesk/xplat/SourceFactories/CloudProvider/AmazonConnection.h"
#include "vesk/xplat/core/VESKUtils.h"

namespace vesk {
namespace {

// Points VESK_SHARED_CLOUD_PEERS at a state file for the object's life.
class SharedStateVariable {
public:
    explicit SharedStateVariable(const std::string& path) {
        if (const char* was = std::getenv(testsupport::CloudStorePeers::kSharedStateVariable)) saved_ = was;
        ::setenv(testsupport::CloudStorePeers::kSharedStateVariable, path.c_str(), 1);
    }
    ~SharedStateVariable() {
        if (saved_.empty()) {
            ::unsetenv(testsupport::CloudStorePeers::kSharedStateVariable);
        } else {
            ::setenv(testsupport::CloudStorePeers::kSharedStateVariable, saved_.c_str(), 1);
        }
    }
    SharedStateVariable(const SharedStateVariable&) = delete;
    SharedStateVariable& operator=(const SharedStateVariable&) = delete;

private:
    std::string saved_;
};

// One user of the shared peers: its initiated S3 upload of `key`, and its parts signed as the
// engine signs them.
struct StoreUser {
    explicit StoreUser(const std::string& key) : key(key) {}

    std::string initiate() {
        auto initiated = client.send(VESK_HTTP_VERB_PUT, peers.serviceUrl("/storage/s3/" + key + "?mode=initiate"), {});
        rapidjson::Document answer;
        answer.Parse(initiated->body.c_str());
        if (initiated->status != 202 || !answer.IsObject() || !answer.HasMember("uploadId")) {
            return std::to_string(initiated->status) + " " + initiated->body + peers.logs();
        }
        partUrl = std::string(answer["multipart-href"].GetString()) +
                  "?partNumber=1&uploadId=" + answer["uploadId"].GetString();
        return "";
    }

    // The status of part 1 sent with a valid signature.
    int sendPart() {
        const long now = static_cast<long>(std::time(nullptr));
        std::string host;
        VESKUtils::getHostHeaderFromURL(partUrl, host);
        HeaderPairs headers = {{"Date", VESKUtils::getTimeGMT(static_cast<time_t>(now))},
                               {"Host", host},
                               {"x-amz-security-token", peers.s3SessionToken()}};
        const HeaderPairs added =
            AmazonConnection::createAuthorizationHeader(VESK_HTTP_VERB_PUT, peers.s3AccessKey(), peers.s3SecretKey(),
                                                        partUrl, now, "application/octet-stream", headers, "us-east-1");
        headers.insert(headers.end(), added.begin(), added.end());
        return client.send(VESK_HTTP_VERB_PUT, partUrl, headers, "part one of " + key)->status;
    }

    std::string get(const std::string& url) { return client.send(VESK_HTTP_VERB_GET, url, {})->body; }

    testsupport::CloudStorePeers peers;
    vesktest::EngineRequestClient client;
    std::string key;
    std::string partUrl;
};

TEST(CloudStoreSharingPeersTest, TwoUsersOfTheSharedPeersSeeNeitherTheOthersObjectsNorItsFaults) {
    testsupport::ScopedHome home;
    // What the keeper of a run does: peers of its own, described in a state file.
    testsupport::CloudStorePeers keeper{testsupport::CloudStorePeers::OwnPeers{}};
    ASSERT_TRUE(keeper.started()) << keeper.failure();
    testsupport::TempDir folder;
    ASSERT_TRUE(keeper.writeState(folder / "state", ::getpid()));
    SharedStateVariable variable((folder / "state").string());

    StoreUser first("same/key.bin");
    StoreUser second("same/key.bin");
    ASSERT_TRUE(first.peers.started() && second.peers.started()) << first.peers.failure() << second.peers.failure();
    ASSERT_TRUE(first.peers.shared() && second.peers.shared());
    EXPECT_NE(first.peers.bucket(), second.peers.bucket());
    ASSERT_EQ(first.initiate(), "");
    ASSERT_EQ(second.initiate(), "");

    // Each sees its own initiate request for the key, not the other's.
    for (StoreUser* user : {&first, &second}) {
        rapidjson::Document seen;
        seen.Parse(user->get(user->peers.serviceUrl("/seen/s3/same/key.bin")).c_str());
        ASSERT_TRUE(seen.IsArray());
        EXPECT_EQ(seen.GetArray().Size(), 1u);
    }

    // A fault the first sets reaches only its own parts.
    first.get(first.peers.gateUrl("/.gate/faults?fail503=1"));
    EXPECT_EQ(second.sendPart(), 200);
    EXPECT_EQ(first.sendPart(), 503);
    EXPECT_EQ(first.sendPart(), 200);
    EXPECT_EQ(second.get(second.peers.gateUrl("/.gate/parts")), "[1]");
    EXPECT_EQ(first.get(first.peers.gateUrl("/.gate/parts")), "[1]");

    // Objects of one name in both stores are each user's own.
    for (const char* store : {"s3", "azure"}) {
        SCOPED_TRACE(store);
        for (StoreUser* user : {&first, &second}) {
            auto stored = user->client.send(VESK_HTTP_VERB_PUT,
                                            user->peers.serviceUrl(std::string("/sync/") + store + "/whole.bin"), {},
                                            "whole object of " + user->peers.bucket());
            EXPECT_EQ(stored->status, 201) << stored->body;
        }
        for (StoreUser* user : {&first, &second}) {
            EXPECT_EQ(user->get(user->peers.serviceUrl(std::string("/object/") + store + "/whole.bin")),
                      "whole object of " + user->peers.bucket());
        }
    }
}

// A state file outlives a keeper that was killed: a test then starts peers of its own.
TEST(CloudStoreSharingPeersTest, AStateFileWhoseKeeperIsGoneIsNotUsed) {
    testsupport::ScopedHome home;
    testsupport::CloudStorePeers keeper{testsupport::CloudStorePeers::OwnPeers{}};
    ASSERT_TRUE(keeper.started()) << keeper.failure();
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(gone, &status, 0), gone);
    testsupport::TempDir folder;
    ASSERT_TRUE(keeper.writeState(folder / "state", gone));
    SharedStateVariable variable((folder / "state").string());

    testsupport::CloudStorePeers peers;
    ASSERT_TRUE(peers.started()) << peers.failure();
    EXPECT_FALSE(peers.shared());
    EXPECT_NE(peers.s3SecretKey(), keeper.s3SecretKey());
}

}  // namespace
}  // namespace vesk
