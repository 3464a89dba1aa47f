#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/PeerProcess.h"
#include "tests/support/TempDir.h"

namespace testsupport {

// The cloud stores of a service upload and the service in front of them, all on 127.0.0.1 and all
// from tests/peers (installed by scripts/setup with `npm ci`):
//   - s3rver, an S3 emulator, behind a Signature Version 4 check (tests/peers/sigv4-gate.js) that
//     verifies every request with the AWS SDK's signer, since s3rver itself accepts any signature
//     of a known key;
//   - azurite, the Azure Blob emulator, with an account whose key is made for this run;
//   - a stand-in for the storage and sync services (tests/peers/storage-service.js) that answers
//     the initialise and finalise requests and does the stores' side through their SDKs.
// Each runs as a child of the test with its own port and data folder, and is stopped by pid when
// the object goes. The S3 credentials the service hands out (access key, secret key, session
// token) are made for this run; only the gate knows the secret.
//
// Starting the four takes seconds of processor time, far more than most tests that use them, so
// ctest starts one set for a whole run (tests/keeper, a fixture of the tests whose binaries include
// this header) and names its state file in VESK_SHARED_CLOUD_PEERS: an object made while that file
// describes peers that still answer uses them instead of starting its own. Either way each object
// has an S3 bucket and an Azure container of its own (the URLs below name it, and the gate's faults
// and records are kept per bucket), so no test sees another's objects, requests or faults, and none
// depends on the order the tests run in. A test binary run by hand starts its own peers.
//
// Lifetime: construct, check started() (false with the reason and the peers' logs in failure());
// what the object started stops in the destructor.
class CloudStorePeers {
public:
    // The environment variable that names the shared peers' state file.
    static constexpr const char* kSharedStateVariable = "VESK_SHARED_CLOUD_PEERS";
    // Always peers of its own, never the shared ones: what the keeper shares.
    struct OwnPeers {};

    CloudStorePeers();
    explicit CloudStorePeers(OwnPeers);
    ~CloudStorePeers() = default;
    CloudStorePeers(const CloudStorePeers&) = delete;
    CloudStorePeers& operator=(const CloudStorePeers&) = delete;

    bool started() const { return started_; }
    const std::string& failure() const { return failure_; }
    // Whether these are the shared peers rather than the object's own.
    bool shared() const { return shared_; }

    // A URL of the stand-in service for this object's bucket ("/storage/s3/<key>?mode=initiate",
    // "/object/azure/<key>", ...).
    std::string serviceUrl(const std::string& pathAndQuery) const;
    // A URL of the S3 store as the engine reaches it (through the signature check).
    std::string s3Url(const std::string& pathAndQuery) const;
    // A control request of the signature check ("/.gate/faults?fail503=1", "/.gate/parts") that
    // applies to this object's bucket alone.
    std::string gateUrl(const std::string& pathAndQuery) const;
    // A URL of the Azure store.
    std::string azureUrl(const std::string& pathAndQuery) const;
    // The S3 credentials the service hands out, for tests that sign requests themselves.
    const std::string& s3AccessKey() const { return s3AccessKey_; }
    const std::string& s3SecretKey() const { return s3SecretKey_; }
    const std::string& s3SessionToken() const { return s3SessionToken_; }
    // This object's S3 bucket, which is also its Azure container.
    const std::string& bucket() const { return bucket_; }
    const std::string& azureAccount() const { return azureAccount_; }
    // Everything the peers wrote to their logs so far (the shared peers': every test's).
    std::string logs() const;

    // Writes what another process needs to use these peers (their ports, the credentials the
    // service hands out, the folder of their logs and `keeper`, the pid whose life is theirs) to
    // `path`, replacing it whole and readable by its owner only; false when it could not.
    bool writeState(const std::filesystem::path& path, pid_t keeper) const;

private:
    void startOwn();
    bool startAll();
    // Takes the peers the state file at `path` describes, when their keeper runs and they answer.
    bool useShared(const std::filesystem::path& path);

    TempDir dir_;
    // Where the peers' logs are: dir_, or the shared peers' folder.
    std::filesystem::path logFolder_;
    // After dir_: stopped before their folders go; the service first, the stores last.
    PeerProcess s3rver_;
    PeerProcess azurite_;
    PeerProcess gate_;
    PeerProcess service_;
    uint16_t s3rverPort_ = 0;
    uint16_t azuritePort_ = 0;
    uint16_t gatePort_ = 0;
    uint16_t servicePort_ = 0;
    std::string s3AccessKey_ = "S3RVER";  // the one key s3rver knows
    std::string s3SecretKey_;
    std::string s3SessionToken_;
    std::string bucket_;
    std::string azureAccount_ = "peeraccount";
    std::string azureKey_;
    bool started_ = false;
    bool shared_ = false;
    std::string failure_;
};

}  // namespace testsupport
