// Uploads with the default server type through the flat interface, to a scripted loopback server:
// whatever the size and the transfer type, one whole-body request to the URL as given.
#include "vesk/xplat/transfers/ChunkedUpload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/vesk/LogRecorder.h"
#include "tests/support/vesk/RecordingVeskClient.h"
#include "tests/support/vesk/RequestBodyCallbacks.h"
#include "vesk/xplat/api/vesk.h"
#include "vesk/xplat/core/VESKUtils.h"

namespace vesk {
namespace {

// The client of one upload: what it records, the body its request-body callbacks serve, and the
// headers its header callback adds.
struct BodyClient : vesktest::RecordingVeskClient {
    std::string requestBody;
    std::vector<std::pair<std::string, std::string>> addHeaders;

    static BodyClient& of(void* context) { return *static_cast<BodyClient*>(context); }
    static void registerAll(const vesk_engine_handle& engine) {
        vesktest::RecordingVeskClient::registerCallbacks(engine);
        vesktest::registerRequestBodyCallbacks<BodyClient>(engine);
        veskRegisterAddHeaderCallback(engine, [](vesk_engine_handle, vesk_pair* pairs, uint32_t capacity,
                                                 uint32_t* count, void* context) {
            uint32_t n = 0;
            for (const auto& [name, value] : of(context).addHeaders) {
                if (n == capacity) break;
                std::snprintf(pairs[n].key, sizeof pairs[n].key, "%s", name.c_str());
                std::snprintf(pairs[n].value, sizeof pairs[n].value, "%s", value.c_str());
                ++n;
            }
            *count = n;
        });
    }
};

class ChunkedUploadE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        vesk_configuration configuration = VESKUtils::configInit(nullptr);
        configuration.chunkedUpload = 1;
        engine_ = veskCreate(&configuration);
        BodyClient::registerAll(engine_);
        server_.on("/put", testsupport::ScriptedResponse::withStatus(201, "Created"));
    }
    void TearDown() override { veskDestroy(&engine_); }

    testsupport::ScopedHome home_;
    testsupport::TempDir files_;
    testsupport::LoopbackHttpServer server_;
    vesk_engine_handle engine_ = nullptr;
};

TEST_F(ChunkedUploadE2ETest, WithTheDefaultServerTypeEveryUploadIsOneWholeBodyRequest) {
    const struct {
        const char* name;
        bool fromMemory;
        vesk_transfer_type type;
        size_t size;
        bool clientMd5;
    } rows[] = {
        {"a large file, always chunked", false, VESK_TRANSFER_TYPE_CHUNKED, 6 * 1048576 + 3, false},
        {"a large file, chunked by the configuration", false, VESK_TRANSFER_TYPE_DEFAULT, 6 * 1048576, true},
        {"a small file, serial", false, VESK_TRANSFER_TYPE_SERIAL, 10, false},
        {"an empty file", false, VESK_TRANSFER_TYPE_CHUNKED, 0, false},
        {"from memory", true, VESK_TRANSFER_TYPE_SERIAL, 300000, true},
    };
    size_t requestsBefore = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string data(row.size, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
        BodyClient client;
        if (row.clientMd5) client.addHeaders = {{"Content-MD5", "client-md5"}};
        unsigned long token = 0;
        const std::string url = server_.url("/put?x=1");
        if (row.fromMemory) {
            client.requestBody = data;
            ASSERT_EQ(veskUploadFromMemory(engine_, VESK_HTTP_VERB_PUT, url.c_str(), 0, &client, &token),
                      VESK_ERROR_NONE);
        } else {
            const std::string path = (files_.path() / "source").string();
            std::ofstream(path, std::ios::binary | std::ios::trunc)
                .write(data.data(), static_cast<std::streamsize>(data.size()));
            ASSERT_EQ(veskUpload(engine_, VESK_HTTP_VERB_PUT, url.c_str(), path.c_str(), row.type, 0, &client, &token),
                      VESK_ERROR_NONE);
        }
        ASSERT_TRUE(client.waitForEnd());
        EXPECT_EQ(client.events.back(), "completion") << client.errorText;
        EXPECT_EQ(client.status, 201);
        ASSERT_TRUE(server_.waitForRequests(requestsBefore + 1, std::chrono::seconds(10)));
        const auto requests = server_.requests();
        ASSERT_EQ(requests.size(), requestsBefore + 1);
        const auto& request = requests.back();
        requestsBefore = requests.size();
        EXPECT_EQ(request.method, "PUT");
        EXPECT_EQ(request.target, "/put?x=1");
        EXPECT_TRUE(request.body == data);
        EXPECT_EQ(request.header("Content-Length"), std::to_string(data.size()));
        // The default framing sends no MD5 of its own; the client's header goes as it is.
        EXPECT_EQ(request.headerCount("Content-MD5"), row.clientMd5 ? 1u : 0u);
    }
}

TEST_F(ChunkedUploadE2ETest, AMissingFileEndsWithError36AndNoRequest) {
    BodyClient client;
    unsigned long token = 0;
    const std::string path = (files_.path() / "missing").string();
    ASSERT_EQ(veskUpload(engine_, VESK_HTTP_VERB_PUT, server_.url("/put").c_str(), path.c_str(),
                         VESK_TRANSFER_TYPE_CHUNKED, 0, &client, &token),
              VESK_ERROR_NONE);
    ASSERT_TRUE(client.waitForEnd());
    EXPECT_EQ(client.events.back(), "error");
    EXPECT_EQ(client.error, VESK_ERROR_FILE_NOT_FOUND);
    EXPECT_NE(client.errorText.find("File does not exist at path: " + path), std::string::npos) << client.errorText;
    EXPECT_EQ(server_.requestCount(), 0u);
}

// A store's refusal of a part may echo the request's credentials (S3's canonical request with its
// security token, the signature it was given, a JSON copy of the request's headers, Azure's MAC, a
// URL with its user and password): neither the client's error text nor a log line carries them, on
// either network stack, and both show the rest of the refusal. A chunked download's range request
// fails through the same path as an upload's part, and needs no store in front of the scripted
// server.
TEST_F(ChunkedUploadE2ETest, ARefusalsEchoedCredentialsReachNeitherTheErrorTextNorTheLog) {
    struct Row {
        const char* name;
        std::string body;
        std::vector<std::string> secrets;
    } rows[] = {
        {"S3 canonical request",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SignatureDoesNotMatch</Code><CanonicalRequest>PUT\n"
         "/bucket/key\npartNumber=1\nhost:127.0.0.1\nx-amz-security-token:CANONICALTOKENSECRET\n\nhost;x-amz-security-token"
         "</CanonicalRequest><SignatureProvided>PROVIDEDSIGSECRET</SignatureProvided></Error>",
         {"CANONICALTOKENSECRET", "PROVIDEDSIGSECRET"}},
        {"headers echoed in JSON",
         "{\"code\":\"SignatureDoesNotMatch\",\"headers\":{\"Authorization\":\"Bearer JSONBEARERSECRET\","
         "\"Cookie\": \"session=JSONCOOKIESECRET\"}}",
         {"JSONBEARERSECRET", "JSONCOOKIESECRET"}},
        {"a blank before the colon",
         "SignatureDoesNotMatch\nAuthorization : Bearer LINEBEARERSECRET\nCookie\t: session=LINECOOKIESECRET\n",
         {"LINEBEARERSECRET", "LINECOOKIESECRET"}},
        {"S3's rejected token",
         "<Error><Code>SignatureDoesNotMatch</Code><Token-0>TOKENZEROSECRET</Token-0>"
         "<X-Amz-Security-Token>ELEMENTTOKENSECRET</X-Amz-Security-Token></Error>",
         {"TOKENZEROSECRET", "ELEMENTTOKENSECRET"}},
        {"Azure's MAC",
         "<Error><Code>SignatureDoesNotMatch</Code><AuthenticationErrorDetail>The MAC signature found in the HTTP "
         "request 'MACSECRET+/=' is not the same as any computed signature.</AuthenticationErrorDetail></Error>",
         {"MACSECRET"}},
        {"a percent-encoded signature",
         "SignatureDoesNotMatch <Url>https://s.example/k?X-Amz-Signature%3DURLSIGSECRET</Url> "
         "next=%2Fk%3FX-Amz-Signature%3DENCODEDSIGSECRET%26X-Amz-Credential%3DENCODEDCREDSECRET%26x%3D1",
         {"URLSIGSECRET", "ENCODEDSIGSECRET", "ENCODEDCREDSECRET"}},
        {"a URL with one slash and a password",
         "SignatureDoesNotMatch <Endpoint>http:/user:ONESLASHSECRET@s.example/k</Endpoint>",
         {"ONESLASHSECRET"}},
        {"a password holding a slash or a question mark",
         "SignatureDoesNotMatch from http://user:SECRET/SLASH@s.example/k and http://user:SECRET?MARK@s.example/k",
         {"SECRET/SLASH", "SLASH@", "SECRET?MARK", "MARK@"}},
    };
    int path = 0;
    for (const Row& row : rows)
        server_.on("/refused" + std::to_string(path++),
                   testsupport::ScriptedResponse::withStatus(403, "Forbidden", row.body));
    for (const int sessionStack : {0, 1}) {
        SCOPED_TRACE(sessionStack == 1 ? "session stack" : "stream stack");
        vesktest::LogRecorder log{VESK_LOG_LEVEL_TRACE};
        vesk_configuration configuration = VESKUtils::configInit(nullptr);
        configuration.chunkedUpload = 1;
        configuration.useNSURLSession = sessionStack;
        vesk_engine_handle engine = veskCreate(&configuration);
        BodyClient::registerAll(engine);
        path = 0;
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const std::string url = server_.url("/refused" + std::to_string(path));
            const std::string file =
                (files_.path() / ("refused" + std::to_string(sessionStack) + "-" + std::to_string(path++))).string();
            BodyClient client;
            unsigned long token = 0;
            ASSERT_EQ(veskDownload(engine, url.c_str(), file.c_str(), VESK_TRANSFER_TYPE_CHUNKED, 0, &client, &token),
                      VESK_ERROR_NONE);
            ASSERT_TRUE(client.waitForEnd());
            EXPECT_EQ(client.events.back(), "error");
            EXPECT_NE(client.errorText.find("SignatureDoesNotMatch"), std::string::npos) << client.errorText;
            for (const std::string& secret : row.secrets) {
                EXPECT_EQ(client.errorText.find(secret), std::string::npos) << client.errorText;
            }
        }
        // Every line of the engine's is in once it is gone.
        veskDestroy(&engine);
        EXPECT_GE(log.matching("SignatureDoesNotMatch").size(), std::size(rows));
        for (const Row& row : rows) {
            for (const std::string& secret : row.secrets) {
                SCOPED_TRACE(row.name);
                EXPECT_EQ(log.matching(secret), std::vector<std::string>{});
            }
        }
    }
}

// A refusal of 1 MiB made of nothing but what the stripper hides (`sig=a&` over and over) still ends
// in the error callback, stripped, and the engine can be destroyed at once after it, on either
// stack: stripping takes one pass over the body. The bound only stops a hang.
TEST_F(ChunkedUploadE2ETest, AMebibyteOfEchoedSignaturesEndsInTheErrorAndTheEngineGoes) {
    std::string refusal;
    while (refusal.size() < 1024 * 1024) refusal += "sig=a&";
    server_.on("/signatures", testsupport::ScriptedResponse::withStatus(403, "Forbidden", refusal));
    for (const int sessionStack : {0, 1}) {
        SCOPED_TRACE(sessionStack == 1 ? "session stack" : "stream stack");
        vesktest::LogRecorder log{VESK_LOG_LEVEL_WARN};
        vesk_configuration configuration = VESKUtils::configInit(nullptr);
        configuration.useNSURLSession = sessionStack;
        const std::string file = (files_.path() / ("signatures" + std::to_string(sessionStack))).string();
        const std::string url = server_.url("/signatures");
        struct Outcome {
            bool ended = false;
            std::string lastEvent;
            std::string errorText;
        };
        auto outcome = std::make_shared<std::promise<Outcome>>();
        std::future<Outcome> done = outcome->get_future();
        std::thread([outcome, configuration, file, url]() mutable {
            vesk_engine_handle engine = veskCreate(&configuration);
            BodyClient::registerAll(engine);
            BodyClient client;
            unsigned long token = 0;
            veskDownload(engine, url.c_str(), file.c_str(), VESK_TRANSFER_TYPE_CHUNKED, 0, &client, &token);
            Outcome seen;
            seen.ended = client.waitForEnd();
            veskDestroy(&engine);
            seen.lastEvent = client.events.empty() ? "" : client.events.back();
            seen.errorText = client.errorText;
            outcome->set_value(seen);
        }).detach();
        if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            std::fprintf(stderr, "hang bound: a refusal of 1 MiB of signatures held the engine for two minutes\n");
            std::_Exit(1);
        }
        const Outcome seen = done.get();
        ASSERT_TRUE(seen.ended);
        EXPECT_EQ(seen.lastEvent, "error");
        EXPECT_NE(seen.errorText.find("sig=[hidden]&sig=[hidden]&"), std::string::npos);
        EXPECT_EQ(seen.errorText.find("sig=a"), std::string::npos);
        EXPECT_FALSE(log.matching("sig=[hidden]&").empty());
        EXPECT_EQ(log.matching("sig=a"), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace vesk
