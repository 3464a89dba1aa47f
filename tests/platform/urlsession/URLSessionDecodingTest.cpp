// The session hands coded bodies to its delegate decoded, as the platform's URL loading does: every
// coding it knows, a failure for a body it cannot decode, and never more than a bounded amount of
// decoded data waiting while the delegate is behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/urlsession/URLErrorTranslation.h"
#include "platform/urlsession/URLSession.h"
#include "tests/support/ContentCodings.h"
#include "tests/support/LoopbackHttpServer.h"

// Named for the unity build, which compiles this folder's tests together.
namespace urlsessiondecodingtest {
namespace {

using namespace std::chrono_literals;
using platform::urlsession::SessionConfiguration;
using platform::urlsession::URLErrorTranslation;
using platform::urlsession::URLRequest;
using platform::urlsession::URLSession;
using platform::urlsession::URLSessionTask;
using testsupport::LoopbackHttpServer;
using testsupport::ScriptedResponse;

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

std::string patterned(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
    return text;
}

// Counts the body bytes of one task (keeping them only when told to), and holds the delegate
// queue at the first block until released.
class CountingDelegate : public platform::urlsession::SessionDelegate {
public:
    explicit CountingDelegate(bool keep, bool hold) : keep_(keep), released_(!hold) {}

    void didReceiveData(URLSession&, URLSessionTask&, const uint8_t* data, size_t length) override {
        std::unique_lock<std::mutex> lock(mutex_);
        held_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, 60s, [this] { return released_; });
        bytes_ += length;
        if (keep_) body_.append(reinterpret_cast<const char*>(data), length);
    }
    void didCompleteWithError(URLSession&, URLSessionTask&, const std::optional<platform::Error>& error) override {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = error;
        completed_ = true;
        changed_.notify_all();
    }

    bool waitUntilHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 30s, [this] { return held_ || completed_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    bool waitForCompletion() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 120s, [this] { return completed_; });
    }
    size_t bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }
    std::string body() {
        std::lock_guard<std::mutex> lock(mutex_);
        return body_;
    }
    std::optional<platform::Error> error() {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }

private:
    const bool keep_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_;
    bool held_ = false;
    bool completed_ = false;
    size_t bytes_ = 0;
    std::string body_;
    std::optional<platform::Error> error_;
};

// Starts a GET of `url` that accepts every coding, on a session of its own.
struct CodedGet {
    CodedGet(const std::string& url, std::shared_ptr<CountingDelegate> delegate, const std::string& method = "GET")
        : session(URLSession::sessionWithConfiguration(SessionConfiguration(), std::move(delegate))) {
        URLRequest request = URLRequest::requestWithURL(url);
        request.setHTTPMethod(method);
        request.setValue("gzip, deflate, br", "Accept-Encoding");
        task = session->dataTaskWithRequest(request);
        task->resume();
    }
    ~CodedGet() { session->invalidateAndCancel(); }
    std::shared_ptr<URLSession> session;
    std::shared_ptr<URLSessionTask> task;
};

// A gzip body of 128 MiB of zeros is about 128 KiB on the wire: what one read of it decodes to
// would be far more than the session lets wait for a delegate that is behind. The delegate holds
// its queue at the first block; while it does, the process grows by little more than the data
// waiting for it, and then the whole body arrives.
TEST(URLSessionDecodingTest, ACodedBodyWaitsAtMostABoundedAmountWhileTheDelegateIsBehind) {
    constexpr size_t kDecoded = 128u << 20;
    LoopbackHttpServer server;
    {
        ScriptedResponse bomb;
        bomb.body = testsupport::gzipCoded(std::string(kDecoded, '\0'));
        bomb.headers.emplace_back("Content-Encoding", "gzip");
        server.on("/zeros", std::move(bomb));
    }
    auto delegate = std::make_shared<CountingDelegate>(false, true);
    const long before = residentKiB();
    CodedGet get(server.url("/zeros"), delegate);
    ASSERT_TRUE(delegate->waitUntilHeld());
    // The network thread reads and decodes as far as it will while the delegate holds: a growth
    // far past the bound shows within milliseconds; none shows in this time.
    long grown = 0;
    for (int look = 0; look < 100 && grown < 64 * 1024; ++look) {
        grown = std::max(grown, residentKiB() - before);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(grown, 16 * 1024) << "KiB waiting while the delegate held its queue";
    delegate->release();
    ASSERT_TRUE(delegate->waitForCompletion());
    EXPECT_FALSE(delegate->error().has_value()) << delegate->error()->description();
    EXPECT_EQ(delegate->bytes(), kDecoded);
}

// Every coding the platform knows arrives decoded; a body it cannot decode ends the task with
// URL loading's "cannot decode" error, whatever the delegate was handed before.
TEST(URLSessionDecodingTest, BodiesArriveDecodedOrTheTaskFails) {
    const std::string plain = patterned(300000);
    const std::string gzipped = testsupport::gzipCoded(plain);
    const std::string half = plain.substr(0, plain.size() / 2);
    const struct Row {
        const char* name;
        std::string coding;  // the Content-Encoding value ("": none)
        std::string sent;
        std::string method;
        bool decodes;  // false: the task fails as undecodable
        std::string body;
    } rows[] = {
        {"gzip", "gzip", gzipped, "GET", true, plain},
        {"x-gzip in capitals", "X-GZIP", gzipped, "GET", true, plain},
        {"deflate in the zlib format", "deflate", testsupport::deflateCoded(plain), "GET", true, plain},
        {"br", "br", testsupport::brotliCoded(plain), "GET", true, plain},
        {"two gzip members", "gzip", testsupport::gzipCoded(half) + testsupport::gzipCoded(plain.substr(half.size())),
         "GET", true, plain},
        {"identity", "identity", plain, "GET", true, plain},
        {"an empty gzip body", "gzip", "", "GET", true, ""},
        {"a head of a gzip resource", "gzip", "", "HEAD", true, ""},
        {"a false gzip label", "gzip", plain, "GET", false, ""},
        {"a gzip body cut short", "gzip", gzipped.substr(0, gzipped.size() / 2), "GET", false, ""},
        {"bytes after the gzip member", "gzip", gzipped + "trailing", "GET", false, ""},
        {"a br body cut short", "br", testsupport::brotliCoded(plain).substr(0, 1000), "GET", false, ""},
        {"a coding nobody knows", "compress", plain, "GET", false, ""},
        {"two codings", "gzip, br", gzipped, "GET", false, ""},
    };
    LoopbackHttpServer server;
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = "/coded" + std::to_string(++index);
        ScriptedResponse answer = ScriptedResponse::ok(row.sent);
        if (!row.coding.empty()) answer.headers.emplace_back("Content-Encoding", row.coding);
        server.on(path, answer);
        auto delegate = std::make_shared<CountingDelegate>(true, false);
        CodedGet get(server.url(path), delegate, row.method);
        ASSERT_TRUE(delegate->waitForCompletion());
        const std::optional<platform::Error> error = delegate->error();
        if (row.decodes) {
            EXPECT_FALSE(error.has_value()) << error->description();
            EXPECT_TRUE(delegate->body() == row.body) << delegate->body().size();
        } else {
            ASSERT_TRUE(error.has_value()) << "a completion with " << delegate->body().size() << " bytes";
            EXPECT_EQ(error->code(), URLErrorTranslation::kCannotDecodeContentData) << error->description();
        }
    }
}

}  // namespace
}  // namespace urlsessiondecodingtest
