/*
 * Checks the signer against outside references. The first test signs 300 random PUT part requests
 * through AmazonConnection::createAuthorizationHeader. It then feeds the same cases, one JSON
 * object per line, to a Node script, and compares the scope, signed headers and signature of each
 * reply line with ours by position. The second test starts the local store peers, initiates a
 * multipart upload through the engine, and sends one part signed three ways: it expects only the
 * issued secret together with the session token to be accepted. The random seed is traced, so a
 * failing run can be regenerated.
 */
#include "vesk/xplat/SourceFactories/CloudProvider/AwsV4Signer.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <ctime>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/CloudStorePeers.h"
#include "tests/support/CommandLineTool.h"
#include "tests/support/ProjectPaths.h"
#include "tests/support/TempDir.h"
#include "tests/support/vesk/EngineRequestClient.h"
#include "tests/vesk/xplat/SourceFactories/CloudProvider/ProviderTestSupport.h"
#include "vesk/xplat/SourceFactories/CloudProvider/AmazonConnection.h"
#include "vesk/xplat/SourceFactories/CloudProvider/JSONText.h"
#include "vesk/xplat/core/VESKUtils.h"

namespace vesk {
namespace {

// The three fields of an Authorization value that a verifier compares, whatever the blanks
// between them.
struct AuthorizationFields {
    std::string scope;
    std::string signedHeaders;
    std::string signature;
};

// Searches for "name=" and takes the text up to the next comma, or to the end when none follows.
// Because lookup is by name, blanks after the commas do not matter. The scope drops the access
// key: Credential=AK1/20260102/us-east-1/s3/aws4_request gives 20260102/us-east-1/s3/aws4_request.
// A field that is absent comes back empty.
AuthorizationFields fieldsOf(const std::string& authorization) {
    AuthorizationFields fields;
    const auto field = [&](const std::string& name) {
        const size_t at = authorization.find(name + "=");
        if (at == std::string::npos) return std::string();
        const size_t start = at + name.size() + 1;
        return authorization.substr(start, authorization.find(',', start) - start);
    };
    const std::string credential = field("Credential");
    // With no slash, find returns npos, and npos + 1 wraps to 0, so the whole credential is kept.
    fields.scope = credential.substr(credential.find('/') + 1);
    fields.signedHeaders = field("SignedHeaders");
    fields.signature = field("Signature");
    return fields;
}

// Exact, case-sensitive match on the name; the first match wins, and no match gives an empty
// string.
std::string headerValue(const HeaderPairs& headers, const std::string& name) {
    for (const auto& [n, v] : headers) {
        if (n == name) return v;
    }
    return {};
}

// One random request. Every field goes both to our signer and into the JSON line for the script,
// so both sides sign identical inputs.
struct GeneratedCase {
    std::string bucket;
    std::string key;
    std::vector<std::pair<std::string, std::string>> query;
    std::string host;
    std::string contentType;
    std::string region;
    std::string accessKey;
    std::string secretKey;
    std::string sessionToken;
    long epoch;
};

// For a given seed, next() draws from the mt19937 in a fixed order, so the same seed replays the
// same sequence of cases.
class CaseGenerator {
public:
    explicit CaseGenerator(unsigned seed) : random_(seed) {}

    GeneratedCase next() {
        // Single pieces mixing unreserved, reserved, blank, percent and non-ASCII bytes, so keys
        // and query values exercise every branch of the encoding.
        static const std::vector<std::string> keyPieces = {"a",
                                                           "Z",
                                                           "0",
                                                           "9",
                                                           " ",
                                                           "+",
                                                           "~",
                                                           "-",
                                                           "_",
                                                           ".",
                                                           "/",
                                                           "!",
                                                           "'",
                                                           "(",
                                                           ")",
                                                           "*",
                                                           ",",
                                                           ";",
                                                           "=",
                                                           "&",
                                                           "$",
                                                           "@",
                                                           ":",
                                                           "%",
                                                           "\xC3\xA9",
                                                           "\xE1\x88\xB4",
                                                           "\xE6\x97\xA5\xE6\x9C\xAC",
                                                           "\xF0\x9F\x93\xB7"};
        static const std::vector<std::string> idPieces = {"A", "z", "5", ".", "_", "~", "-"};
        static const std::vector<std::string> regions = {"us-east-1", "eu-west-1", "ap-southeast-2"};
        static const std::vector<std::string> types = {"application/octet-stream", "image/jpeg",
                                                       "text/plain; charset=utf-8"};
        static const std::vector<std::string> hosts = {"127.0.0.1:9000", "bucket.s3.amazonaws.com", "[::1]:4568",
                                                       "store.example"};
        GeneratedCase c;
        // The key always starts with "k", so it is never empty, and it carries 1 to 24 further
        // pieces.
        c.bucket = "b" + pick({"1", "x", "photos"});
        c.key = "k" + text(keyPieces, 1 + below(24));
        // partNumber falls in 1..10000, and uploadId has 8 to 47 characters.
        c.query = {{"partNumber", std::to_string(1 + below(10000))}, {"uploadId", text(idPieces, 8 + below(40))}};
        // About one case in three gets an extra x-note pair. Its value may be empty, since
        // below(8) can return 0.
        if (below(3) == 0) c.query.emplace_back("x-note", text(keyPieces, below(8)));
        c.host = pick(hosts);
        c.contentType = pick(types);
        c.region = pick(regions);
        c.accessKey = "AK" + text(idPieces, 16);
        c.secretKey = text({"a", "B", "7", "/", "+"}, 40);
        // Half the cases carry no token; the empty string is then passed to the script as "".
        c.sessionToken = below(2) == 0 ? std::string() : "tok/" + text({"a", "B", "7", "/", "+", "="}, 60);
        // The signing time is a fixed base plus up to 1.2e9 seconds.
        c.epoch = 946684800L + static_cast<long>(below(1200000000));
        return c;
    }

private:
    // Uniform over 0..n-1. n must be non-zero, because n - 1 would wrap for 0.
    unsigned below(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(random_); }
    std::string pick(const std::vector<std::string>& options) { return options[below(options.size())]; }
    std::string text(const std::vector<std::string>& pieces, unsigned count) {
        std::string out;
        for (unsigned i = 0; i < count; ++i) out += pick(pieces);
        return out;
    }
    std::mt19937 random_;
};

// Builds a JSON array of [name, value] pairs in generated order. For example,
// {partNumber,3},{uploadId,U} gives [["partNumber","3"],["uploadId","U"]]. out.size() > 1 means a
// pair is already written, so commas fall only between pairs.
std::string queryJSON(const std::vector<std::pair<std::string, std::string>>& query) {
    std::string out = "[";
    for (const auto& [name, value] : query) {
        out +=
            (out.size() > 1 ? "," : "") + std::string("[") + JSONText::quote(name) + "," + JSONText::quote(value) + "]";
    }
    return out + "]";
}

TEST(AwsV4SignerPeersTest, SignaturesEqualThoseOfTheSdkSignerForGeneratedRequests) {
    // A fresh seed each run widens coverage across runs, and SCOPED_TRACE prints it with any
    // failure.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    CaseGenerator generator(seed);
    std::vector<GeneratedCase> cases;
    std::vector<AuthorizationFields> ours;
    std::string input;
    for (int i = 0; i < 300; ++i) {
        GeneratedCase c = generator.next();
        std::string url = "http://" + c.host + "/" + providertest::asTyped(c.bucket, "%?#") + "/" +
                          providertest::asTyped(c.key, "%?#") + "?";
        for (size_t q = 0; q < c.query.size(); ++q) {
            // Query values also escape & = +, since in a query these would split the pair or,
            // because + is read as a blank, change the value.
            url += (q > 0 ? "&" : "") + c.query[q].first + "=" + providertest::asTyped(c.query[q].second, "%?#&=+");
        }
        // Date comes from the same epoch as the signing time, so both signers see a consistent
        // pair.
        const std::string date = VESKUtils::getTimeGMT(static_cast<time_t>(c.epoch));
        HeaderPairs given = {{"Date", date}, {"Host", c.host}};
        // The token header is added only when a token exists, matching the empty sessionToken sent
        // to the script.
        if (!c.sessionToken.empty()) given.emplace_back("x-amz-security-token", c.sessionToken);
        const HeaderPairs added =
            AmazonConnection::createAuthorizationHeader(VESK_HTTP_VERB_PUT, c.accessKey, c.secretKey, url, c.epoch,
                                                        c.contentType, given, c.region);
        // Only the Authorization value is kept; the other added headers are described to the
        // script directly below.
        ours.push_back(fieldsOf(headerValue(added, "Authorization")));

        // Content-Type and the UNSIGNED-PAYLOAD hash are written out here because
        // createAuthorizationHeader adds both itself, so the script must be told of them to sign
        // the same header set.
        input += "{\"method\":\"PUT\",\"bucket\":" + JSONText::quote(c.bucket) + ",\"key\":" + JSONText::quote(c.key) +
                 ",\"query\":" + queryJSON(c.query) + ",\"headers\":{\"Date\":" + JSONText::quote(date) +
                 ",\"Host\":" + JSONText::quote(c.host) + ",\"Content-Type\":" + JSONText::quote(c.contentType) +
                 ",\"x-amz-content-sha256\":\"UNSIGNED-PAYLOAD\"},\"region\":" + JSONText::quote(c.region) +
                 ",\"accessKey\":" + JSONText::quote(c.accessKey) + ",\"secretKey\":" + JSONText::quote(c.secretKey) +
                 ",\"sessionToken\":" + JSONText::quote(c.sessionToken) + ",\"epoch\":" + std::to_string(c.epoch) +
                 "}\n";
        cases.push_back(std::move(c));
    }

    const auto oracle = (testsupport::projectSourceDir() / "tests" / "peers" / "sigv4-oracle.js").string();
    const testsupport::CommandLineToolResult result = testsupport::runCommandLineTool({"node", oracle}, input);
    // A failing script stops the test before any reply is parsed.
    ASSERT_EQ(result.exitStatus, 0);
    std::istringstream lines(result.standardOutput);
    std::string line;
    size_t index = 0;
    int mismatches = 0;
    // The loop stops at whichever runs out first. A short output leaves index below cases.size(),
    // which the check after the loop catches.
    while (std::getline(lines, line) && index < cases.size()) {
        rapidjson::Document answer;
        answer.Parse(line.c_str());
        // A reply line that is not an object with a signature aborts the test and prints the line.
        ASSERT_TRUE(answer.IsObject() && answer.HasMember("signature")) << line;
        const AuthorizationFields& mine = ours[index];
        const GeneratedCase& c = cases[index];
        const bool same = mine.scope == answer["scope"].GetString() &&
                          mine.signedHeaders == answer["signedHeaders"].GetString() &&
                          mine.signature == answer["signature"].GetString();
        // Every mismatch is counted, but only the first five are printed, so one systematic fault
        // does not flood the log.
        if (!same && ++mismatches <= 5) {
            ADD_FAILURE() << "case " << index << ": key \"" << c.key << "\" host " << c.host << " token "
                          << !c.sessionToken.empty() << "\n ours " << mine.scope << " " << mine.signedHeaders << " "
                          << mine.signature << "\n sdk  " << line;
        }
        ++index;
    }
    EXPECT_EQ(index, cases.size());
    EXPECT_EQ(mismatches, 0);
}

// s3rver behind the signature check: a part signed here and sent by the engine is stored; the
// same part signed with another secret, or without the session token, is refused.
TEST(AwsV4SignerPeersTest, TheStoreAcceptsAPartSignedHereAndRefusesAWrongSecret) {
    testsupport::ScopedHome home;
    testsupport::CloudStorePeers peers;
    ASSERT_TRUE(peers.started()) << peers.failure();
    vesktest::EngineRequestClient client;

    // The engine initiates the upload. Its JSON reply supplies multipart-href and uploadId, from
    // which the signed part URL is built.
    auto initiated =
        client.send(VESK_HTTP_VERB_PUT, peers.serviceUrl("/storage/s3/signed%20part.bin?mode=initiate"), {});
    // The store logs are appended so a failed start can be diagnosed.
    ASSERT_EQ(initiated->status, 202) << initiated->body << peers.logs();
    rapidjson::Document answer;
    answer.Parse(initiated->body.c_str());
    ASSERT_TRUE(answer.IsObject() && answer.HasMember("uploadId"));
    const std::string partUrl =
        std::string(answer["multipart-href"].GetString()) + "?partNumber=1&uploadId=" + answer["uploadId"].GetString();
    const std::string body = "the bytes of part one, sent through the engine";

    // status is the expected HTTP status; code is text that must appear in a refusal and is unused
    // for the accepted row.
    struct Row {
        const char* name;
        std::string secret;
        bool withToken;
        int status;
        const char* code;
    } rows[] = {
        {"the issued secret and token", peers.s3SecretKey(), true, 200, ""},
        {"another secret", peers.s3SecretKey() + "x", true, 403, "SignatureDoesNotMatch"},
        {"no session token", peers.s3SecretKey(), false, 403, "InvalidToken"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The time is taken again per row, so each signature carries a current date.
        const long now = static_cast<long>(std::time(nullptr));
        std::string host;
        // Host is derived from partUrl, so the signed host matches the request's destination.
        ASSERT_TRUE(VESKUtils::getHostHeaderFromURL(partUrl, host));
        HeaderPairs headers = {{"Date", VESKUtils::getTimeGMT(static_cast<time_t>(now))}, {"Host", host}};
        if (row.withToken) headers.emplace_back("x-amz-security-token", peers.s3SessionToken());
        const HeaderPairs added =
            AmazonConnection::createAuthorizationHeader(VESK_HTTP_VERB_PUT, peers.s3AccessKey(), row.secret, partUrl,
                                                        now, "application/octet-stream", headers, "us-east-1");
        // The added signature headers are appended after Date, Host and the token, so the request
        // carries exactly the headers that were signed.
        headers.insert(headers.end(), added.begin(), added.end());
        auto part = client.send(VESK_HTTP_VERB_PUT, partUrl, headers, body);
        EXPECT_EQ(part->status, row.status)
            << part->body << part->errorText << " error " << part->error << " events "
            << (part->events.empty() ? "" : part->events.front() + ".." + part->events.back());
        if (row.status == 200) {
            // The ETag must be the quoted MD5 hex of the body, showing the store received the same
            // bytes.
            EXPECT_EQ(part->header("ETag"), "\"" + VESKUtils::stringMD5(body, false) + "\"");
        } else {
            // The error code is searched in body and errorText together, since a refusal may
            // surface in either.
            EXPECT_NE((part->body + part->errorText).find(row.code), std::string::npos)
                << part->body << part->errorText;
        }
    }
}

}  // namespace
}  // namespace vesk
