// The processes scripts/kill-soak starts, kills and starts again:
//
//   vesk_kill_child serve <ready-file> [--no-upload]
//       The scripted loopback server with one slow resource at /kill/resource (and "/stats": the
//       body bytes it has sent), and the cloud store peers for uploads. Writes
//       "<download-url> <service-base-url> <s3-base-url>" to <ready-file> (a "-" for the two peer
//       URLs with --no-upload) and runs until its standard input closes.
//   vesk_kill_child download <url> <path> <base-folder>
//       Downloads the resource in chunks into <path>, resumable, with <base-folder> as the
//       engine's folder; exit 0 when it completed and the file is the resource, byte for byte.
//   vesk_kill_child upload <service-url> <path> <base-folder> <object-url>
//       Uploads <path> in parts through the storage service, resumable; exit 0 when it completed
//       and the stored object (read back from <object-url>) is the file, byte for byte.
//   vesk_kill_child make-file <path> <size>
//       Writes the upload source, made from a fixed seed.
//   vesk_kill_child get <url>
//       Prints the body of a GET.
//
// Exit 4: the transfer ended with an error (printed) and the file was left alone; 1: wrong bytes
// or a broken promise; 2: bad arguments.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "tests/support/CloudStorePeers.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/ScriptedResource.h"
#include "tests/support/TempDir.h"
#include "vesk/xplat/api/vesk.h"

namespace {

constexpr uint64_t kResourceSeed = 2424;
constexpr uint64_t kResourceSize = 32 * 1024 * 1024 + 4321;
constexpr uint64_t kChunkSize = 512 * 1024;
constexpr uint64_t kUploadSeed = 4242;

// One transfer's client: its final callback, the status it saw and the body of a GET.
struct Client {
    std::mutex mutex;
    std::condition_variable done;
    int finals = 0;
    std::string final;
    vesk_error error = VESK_ERROR_NONE;
    std::string message;
    int status = 0;
    std::string body;

    static Client& of(void* context) { return *static_cast<Client*>(context); }
    void end(const char* what, vesk_error code, const char* text) {
        std::lock_guard lock(mutex);
        ++finals;
        final = what;
        error = code;
        message = text ? text : "";
        done.notify_all();
    }
    bool wait(std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return done.wait_for(lock, limit, [this] { return finals > 0; });
    }
    static void registerAll(const vesk_engine_handle& engine) {
        veskRegisterCompletionCallback(engine,
                                       [](vesk_engine_handle, void* c) { of(c).end("completion", 0, nullptr); });
        veskRegisterErrorCallback(engine, [](vesk_engine_handle, vesk_error e, const char* m, void* c) {
            of(c).end("error", e, m);
        });
        veskRegisterCancellationCallback(engine,
                                         [](vesk_engine_handle, void* c) { of(c).end("cancellation", 0, nullptr); });
        veskRegisterStatusLineCallback(engine, [](vesk_engine_handle, const char*, vesk_http_status s, const char*,
                                                  void* c) { of(c).status = s; });
        veskRegisterResponseBodyCallback(engine, [](vesk_engine_handle, uint64_t offset, const void* data,
                                                    uint64_t length, void* c) {
            std::lock_guard lock(of(c).mutex);
            std::string& body = of(c).body;
            if (body.size() < offset + length) body.resize(offset + length);
            body.replace(offset, length, static_cast<const char*>(data), length);
        });
        veskRegisterSetServerTypeCallback(engine, [](vesk_engine_handle, vesk_server_type* type, void*) {
            *type = VESK_SERVER_TYPE_STORAGE_SERVICE;
        });
    }
};

vesk_engine_handle makeEngine(const std::string& base) {
    vesk_configuration c{};
    c.activeTransferLimit = 4;
    c.minimumThreadCount = 2;
    c.maximumThreadCount = 8;
    c.chunkSize = kChunkSize;
    c.monitorInterval = 2000;
    c.chunkedDownload = 1;
    c.chunkedUpload = 1;
    c.initialThreadCount = 4;
    c.defaultTimeout = 30;
    c.baseDirectory = base.empty() ? nullptr : base.c_str();
    c.resumableTransfers = 1;
    c.defaultTimeoutResource = 300;
    vesk_engine_handle engine = veskCreate(&c);
    Client::registerAll(engine);
    return engine;
}

std::string get(const std::string& url) {
    vesk_engine_handle engine = makeEngine("");
    Client client;
    unsigned long token = 0;
    std::string body;
    if (veskSendRequest(engine, VESK_HTTP_VERB_GET, url.c_str(), 2, 0, &client, &token) == VESK_ERROR_NONE &&
        client.wait(std::chrono::seconds(60))) {
        std::lock_guard lock(client.mutex);
        body = client.body;
    }
    veskDestroy(&engine);
    return body;
}

int serve(const std::string& readyFile, bool uploads) {
    testsupport::LoopbackHttpServer server;
    server.setRecording(false);
    testsupport::ScriptedResource resource;
    resource.seed = kResourceSeed;
    resource.size = kResourceSize;
    auto handler = resource.handler();
    // Slow enough that a kill finds the download at any stage, and that most kills come after
    // the first group of finished chunks was recorded (the groups are written about once a second):
    // each chunk takes a while, and the whole download several times the first group's wait.
    server.on("/kill/resource", [handler](const testsupport::RecordedRequest& request) {
        testsupport::ScriptedResponse r = handler(request);
        r.sliceSize = 16 * 1024;
        r.delayBetweenSlices = std::chrono::milliseconds(16);
        return r;
    });
    server.on("/stats", [&server](const testsupport::RecordedRequest&) {
        return testsupport::ScriptedResponse::ok(std::to_string(server.bodyBytesSent()));
    });
    std::unique_ptr<testsupport::CloudStorePeers> peers;
    std::string service = "-";
    std::string s3 = "-";
    if (uploads) {
        // Its own: kill-soak sets the gate's faults for every bucket.
        peers = std::make_unique<testsupport::CloudStorePeers>(testsupport::CloudStorePeers::OwnPeers{});
        if (!peers->started()) {
            std::fprintf(stderr, "kill-child: the cloud store peers did not start: %s\n", peers->failure().c_str());
            return 1;
        }
        service = peers->serviceUrl("");
        s3 = peers->s3Url("");
    }
    {
        std::ofstream ready(readyFile + ".part");
        ready << server.url("/kill/resource") << ' ' << service << ' ' << s3 << '\n';
    }
    std::rename((readyFile + ".part").c_str(), readyFile.c_str());
    char buffer[256];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    return 0;
}

// Runs one transfer that `start` starts on an engine with `base` as its folder, to its end; then
// `check` says whether the result is byte-exact (and describes it). The exit status of the child.
int runTransfer(const char* what, const std::string& base,
                const std::function<vesk_error(vesk_engine_handle&, Client&, unsigned long&)>& start,
                const std::function<bool(std::string&)>& check) {
    vesk_engine_handle engine = makeEngine(base);
    Client client;
    unsigned long token = 0;
    const vesk_error started = start(engine, client, token);
    if (started != VESK_ERROR_NONE || !client.wait(std::chrono::seconds(240))) {
        std::printf("%s: %s\n", what, started != VESK_ERROR_NONE ? "refused" : "no final callback (hang)");
        return 1;
    }
    veskDestroy(&engine);
    std::lock_guard lock(client.mutex);
    if (client.final != "completion") {
        std::printf("%s: %s %d %s\n", what, client.final.c_str(), client.error, client.message.c_str());
        return 4;
    }
    std::string description;
    const bool exact = check(description);
    std::printf("%s: completion, %s, %s\n", what, description.c_str(), exact ? "byte-exact" : "WRONG BYTES");
    return exact ? 0 : 1;
}

int download(const std::string& url, const std::string& path, const std::string& base) {
    return runTransfer(
        "download", base,
        [&](vesk_engine_handle& engine, Client& client, unsigned long& token) {
            return veskDownload(engine, url.c_str(), path.c_str(), VESK_TRANSFER_TYPE_CHUNKED, 2, &client, &token);
        },
        [&](std::string& description) {
            const std::string file = testsupport::readWholeFile(path);
            description = std::to_string(file.size()) + " bytes";
            return file == testsupport::ScriptedResource::bytes(kResourceSeed, 0, kResourceSize);
        });
}

int upload(const std::string& url, const std::string& path, const std::string& base, const std::string& objectUrl) {
    return runTransfer(
        "upload", base,
        [&](vesk_engine_handle& engine, Client& client, unsigned long& token) {
            return veskUpload(engine, VESK_HTTP_VERB_PUT, url.c_str(), path.c_str(), VESK_TRANSFER_TYPE_CHUNKED, 2,
                              &client, &token);
        },
        [&](std::string& description) {
            const std::string object = get(objectUrl);
            description = "stored object of " + std::to_string(object.size()) + " bytes";
            return object == testsupport::readWholeFile(path);
        });
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc >= 3) return serve(argv[2], !(argc > 3 && std::string(argv[3]) == "--no-upload"));
    if (mode == "download" && argc == 5) return download(argv[2], argv[3], argv[4]);
    if (mode == "upload" && argc == 6) return upload(argv[2], argv[3], argv[4], argv[5]);
    if (mode == "make-file" && argc == 4) {
        testsupport::ScriptedResource::writeFile(argv[2], kUploadSeed, std::strtoull(argv[3], nullptr, 10));
        return 0;
    }
    if (mode == "get" && argc == 3) {
        std::printf("%s\n", get(argv[2]).c_str());
        return 0;
    }
    std::fprintf(stderr, "usage: vesk_kill_child serve|download|upload|make-file|get ... (see the source)\n");
    return 2;
}
