#include "tests/support/CloudStorePeers.h"

#include <errno.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <vector>

#include "tests/support/ProjectPaths.h"

namespace testsupport {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 60s;

// `count` random bytes as lower-case hex.
std::string randomHex(size_t count) {
    // Two hex digits per byte, so 20 bytes give 40 characters.
    static constexpr char kDigits[] = "0123456789abcdef";
    std::random_device device;
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        const unsigned byte = device() & 0xFF;
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0x0F];
    }
    return out;
}

// `count` random bytes in standard base64, the form of an Azure account key.
std::string randomBase64(size_t count) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::random_device device;
    std::vector<unsigned char> bytes(count);
    for (auto& b : bytes) b = static_cast<unsigned char>(device() & 0xFF);
    std::string out;
    // Each three bytes make four characters. 64 bytes are 21 full groups plus one lone byte, so
    // the result is 88 characters ending in "==".
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const unsigned n = (bytes[i] << 16) | ((i + 1 < bytes.size() ? bytes[i + 1] : 0) << 8) |
                           (i + 2 < bytes.size() ? bytes[i + 2] : 0);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
}

}  // namespace

// dir_ is declared before logFolder_, so it already exists when its path is taken here. The
// secrets are made at once, since this constructor never uses shared peers.
CloudStorePeers::CloudStorePeers(OwnPeers)
    : logFolder_(dir_.path()),
      s3SecretKey_(randomHex(20)),
      s3SessionToken_(randomHex(24)),
      bucket_("t-" + randomHex(6)),
      azureKey_(randomBase64(64)) {
    startOwn();
}

// The secrets are made only after the shared state has been tried, because shared peers bring
// theirs from the file.
CloudStorePeers::CloudStorePeers() : logFolder_(dir_.path()), bucket_("t-" + randomHex(6)) {
    const char* state = std::getenv(kSharedStateVariable);
    if (state != nullptr && *state != '\0') {
        if (useShared(state)) return;
        // Run without the fixture that starts them (or after it failed): slower, but as sound.
        std::fprintf(stderr, "CloudStorePeers: no shared peers answer as %s says; starting peers of this test's own\n",
                     state);
    }
    s3SecretKey_ = randomHex(20);
    s3SessionToken_ = randomHex(24);
    azureKey_ = randomBase64(64);
    startOwn();
}

void CloudStorePeers::startOwn() {
    const std::filesystem::path peers = projectSourceDir() / "tests" / "peers";
    if (!std::filesystem::exists(peers / "node_modules")) {
        failure_ = "the npm peers are not installed: run scripts/setup (npm ci in " + peers.string() + ")";
        return;
    }
    // A port taken by another process between the choice and the bind ends that peer: try again.
    for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
        started_ = startAll();
    }
    // The peers' logs follow the reason, so failure() shows both.
    if (!started_) failure_ += "\n" + logs();
}

bool CloudStorePeers::useShared(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::map<std::string, std::string> fields;
    std::string name, value;
    while (in >> name >> value) fields[name] = value;
    const auto number = [&](const char* field) -> long {
        const auto found = fields.find(field);
        return found == fields.end() ? 0 : std::strtol(found->second.c_str(), nullptr, 10);
    };
    const long keeper = number("keeper");
    // The file outlives a keeper that was killed: its pid must still run, and its peers answer.
    if (keeper <= 0 || (::kill(static_cast<pid_t>(keeper), 0) != 0 && errno != EPERM)) return false;
    s3rverPort_ = static_cast<uint16_t>(number("s3rver"));
    azuritePort_ = static_cast<uint16_t>(number("azurite"));
    gatePort_ = static_cast<uint16_t>(number("gate"));
    servicePort_ = static_cast<uint16_t>(number("service"));
    s3SecretKey_ = fields["s3-secret-key"];
    s3SessionToken_ = fields["s3-session-token"];
    azureAccount_ = fields["azure-account"];
    logFolder_ = fields["logs"];
    // Peers of a live keeper may be busy with other tests' uploads on a loaded machine: they get
    // far longer to answer than a starting peer's probe, since peers of this test's own would only
    // add to the load.
    const auto answers = [](uint16_t port, const char* path) { return answersHttp(port, path, 20s); };
    if (s3SecretKey_.empty() || s3SessionToken_.empty() || azureAccount_.empty() || logFolder_.empty() ||
        !answers(servicePort_, "/health") || !answers(gatePort_, "/.gate") || !answers(azuritePort_, "/") ||
        !answers(s3rverPort_, "/")) {
        // Goes back to the object's own folder, so logs() then reads the logs of the peers it
        // starts itself.
        logFolder_ = dir_.path();
        return false;
    }
    started_ = true;
    shared_ = true;
    return true;
}

bool CloudStorePeers::writeState(const std::filesystem::path& path, pid_t keeper) const {
    if (!started_) return false;
    // The file is written under a ".part" name and renamed over `path`, so a reader sees either
    // the old file or the whole new one. Permissions are narrowed before the credentials are
    // written.
    const std::filesystem::path part = path.string() + ".part";
    {
        std::ofstream out(part, std::ios::trunc);
        std::filesystem::permissions(part, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        out << "keeper " << keeper << "\n"
            << "s3rver " << s3rverPort_ << "\n"
            << "azurite " << azuritePort_ << "\n"
            << "gate " << gatePort_ << "\n"
            << "service " << servicePort_ << "\n"
            << "s3-secret-key " << s3SecretKey_ << "\n"
            << "s3-session-token " << s3SessionToken_ << "\n"
            << "azure-account " << azureAccount_ << "\n"
            << "logs " << logFolder_.string() << "\n";
        // A failed flush leaves the ".part" file behind and returns false without touching `path`.
        if (!out.flush()) return false;
    }
    std::error_code error;
    std::filesystem::rename(part, path, error);
    return !error;
}

bool CloudStorePeers::startAll() {
    // Stopping first lets a retry start fresh after a failed attempt left some peers running.
    service_.stop();
    gate_.stop();
    azurite_.stop();
    s3rver_.stop();
    failure_.clear();
    const std::filesystem::path peers = projectSourceDir() / "tests" / "peers";
    const auto script = [&](const char* name) { return (peers / name).string(); };
    std::filesystem::create_directories(dir_ / "s3rver");
    std::filesystem::create_directories(dir_ / "azurite");
    // The ports are chosen here but bound only later by the peers, so another process can take one
    // in between; startOwn retries for that case.
    s3rverPort_ = freeLoopbackPort();
    azuritePort_ = freeLoopbackPort();
    gatePort_ = freeLoopbackPort();
    servicePort_ = freeLoopbackPort();

    // The gate forwards to s3rver and the service uses all three peers, hence this order. The &&
    // chain stops at the first peer that fails to start.
    bool ok =
        s3rver_.start({"node", script("node_modules/s3rver/bin/s3rver.js"), "-d", (dir_ / "s3rver").string(), "-a",
                       "127.0.0.1", "-p", std::to_string(s3rverPort_), "--silent"},
                      dir_.path(), {}, dir_ / "s3rver.log") &&
        azurite_.start({"node", script("node_modules/azurite/dist/src/blob/main.js"), "--blobHost", "127.0.0.1",
                        "--blobPort", std::to_string(azuritePort_), "--location", (dir_ / "azurite").string(),
                        "--silent", "--disableTelemetry", "--skipApiVersionCheck"},
                       dir_.path(), {{"AZURITE_ACCOUNTS", azureAccount_ + ":" + azureKey_}}, dir_ / "azurite.log") &&
        gate_.start({"node", script("sigv4-gate.js"), "--port", std::to_string(gatePort_), "--upstream-port",
                     std::to_string(s3rverPort_), "--access-key", s3AccessKey_, "--secret-key", s3SecretKey_,
                     "--session-token", s3SessionToken_},
                    dir_.path(), {}, dir_ / "gate.log") &&
        service_.start({"node",
                        script("storage-service.js"),
                        "--port",
                        std::to_string(servicePort_),
                        "--s3-port",
                        std::to_string(s3rverPort_),
                        "--gate-port",
                        std::to_string(gatePort_),
                        "--gate-secret",
                        s3SecretKey_,
                        "--session-token",
                        s3SessionToken_,
                        "--azure-port",
                        std::to_string(azuritePort_),
                        "--azure-account",
                        azureAccount_,
                        "--azure-key",
                        azureKey_,
                        "--bucket",
                        "uploads"},
                       dir_.path(), {}, dir_ / "service.log");
    if (!ok) {
        failure_ = "node could not be started";
        return false;
    }
    // One deadline covers all four waits: each wait gets only what the earlier ones left of
    // kStartLimit.
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    const auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    if (!s3rver_.waitUntilAnswers(s3rverPort_, "/", left()))
        failure_ = "s3rver did not answer";
    else if (!azurite_.waitUntilAnswers(azuritePort_, "/", left()))
        failure_ = "azurite did not answer";
    else if (!gate_.waitUntilAnswers(gatePort_, "/.gate", left()))
        failure_ = "the signature check did not answer";
    else if (!service_.waitUntilAnswers(servicePort_, "/health", left()))
        failure_ = "the service did not answer";
    // An empty failure_ means every peer answered in time.
    return failure_.empty();
}

std::string CloudStorePeers::serviceUrl(const std::string& pathAndQuery) const {
    // The bucket goes in the path, so "/object/azure/k" becomes ".../buckets/t-…/object/azure/k".
    return "http://127.0.0.1:" + std::to_string(servicePort_) + "/buckets/" + bucket_ + pathAndQuery;
}

std::string CloudStorePeers::s3Url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(gatePort_) + pathAndQuery;
}

std::string CloudStorePeers::gateUrl(const std::string& pathAndQuery) const {
    // The bucket is added as one more query parameter: "/.gate/parts" gets "?bucket=t-…", and
    // "/.gate/faults?fail503=1" gets "&bucket=t-…".
    return s3Url(pathAndQuery) + (pathAndQuery.find('?') == std::string::npos ? "?" : "&") + "bucket=" + bucket_;
}

std::string CloudStorePeers::azureUrl(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(azuritePort_) + pathAndQuery;
}

std::string CloudStorePeers::logs() const {
    std::string all;
    // Reads from logFolder_, which for shared peers holds the logs of every test that uses them.
    for (const char* name : {"s3rver.log", "azurite.log", "gate.log", "service.log"}) {
        all += std::string("--- ") + name + "\n" + readWholeFile(logFolder_ / name);
    }
    return all;
}

}  // namespace testsupport
