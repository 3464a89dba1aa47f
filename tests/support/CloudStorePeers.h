#pragma once

#include <cstdint>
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
// Lifetime: construct, check started() (false with the reason and the peers' logs in failure());
// everything stops in the destructor.
class CloudStorePeers {
public:
    CloudStorePeers();
    ~CloudStorePeers() = default;
    CloudStorePeers(const CloudStorePeers&) = delete;
    CloudStorePeers& operator=(const CloudStorePeers&) = delete;

    bool started() const { return started_; }
    const std::string& failure() const { return failure_; }

    // A URL of the stand-in service ("/storage/s3/<key>?mode=initiate", "/object/azure/<key>", ...).
    std::string serviceUrl(const std::string& pathAndQuery) const;
    // A URL of the S3 store as the engine reaches it (through the signature check).
    std::string s3Url(const std::string& pathAndQuery) const;
    // A URL of the Azure store.
    std::string azureUrl(const std::string& pathAndQuery) const;
    // The S3 credentials the service hands out, for tests that sign requests themselves.
    const std::string& s3AccessKey() const { return s3AccessKey_; }
    const std::string& s3SecretKey() const { return s3SecretKey_; }
    const std::string& s3SessionToken() const { return s3SessionToken_; }
    const std::string& bucket() const { return bucket_; }
    const std::string& azureAccount() const { return azureAccount_; }
    // Everything the peers wrote to their logs so far.
    std::string logs() const;

private:
    bool startAll();

    TempDir dir_;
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
    std::string bucket_ = "uploads";
    std::string azureAccount_ = "peeraccount";
    std::string azureKey_;
    bool started_ = false;
    std::string failure_;
};

}  // namespace testsupport
