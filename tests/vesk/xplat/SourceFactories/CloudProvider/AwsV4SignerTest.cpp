/*
 * Unit tests of AwsV4Signer's intermediate results. One worked part request is checked step by
 * step (canonical request, its hash, scope, string to sign, signing key and signature) and then
 * again through AmazonConnection::createAuthorizationHeader. Table rows then cover path, query and
 * header canonicalisation, a given time stamp, payload hashing and the omitted hash header, plus
 * the free functions sort and join. Each signer is built from secret, signing time, region, URL,
 * verb, service, given headers and an optional payload, and is read back through its getters.
 */
#include "vesk/xplat/SourceFactories/CloudProvider/AwsV4Signer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/vesk/xplat/SourceFactories/CloudProvider/ProviderTestSupport.h"
#include "vesk/xplat/SourceFactories/CloudProvider/AmazonConnection.h"
#include "vesk/xplat/core/VESKUtils.h"

namespace vesk {
namespace {

// AWS's published example credentials, used by its own signing examples.
constexpr const char* kAccessKey = "AKIDEXAMPLE";
constexpr const char* kSecretKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
using providertest::kJanuary2;

// Joins with "\n" and adds no trailing newline. An empty part therefore yields an empty line, like
// the one after the canonical header block.
std::string lines(const std::vector<std::string>& parts) {
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
        joined += (i > 0 ? "\n" : "") + parts[i];
    }
    return joined;
}

// A part request as the S3 provider signs it: PUT with "Date" and "Host" given, the content type
// added by createAuthorizationHeader, no session token.
TEST(AwsV4SignerTest, APartRequestIsSignedAsS3ChecksIt) {
    const std::string url = "https://examplebucket.s3.amazonaws.com/b/o?partNumber=3&uploadId=U";
    const HeaderPairs given = {{"Date", "Fri, 02 Jan 2026 03:04:05 GMT"}, {"Host", "examplebucket.s3.amazonaws.com"}};
    HeaderPairs withType = given;
    withType.emplace_back("Content-Type", "application/octet-stream");
    // The signer gets the Content-Type that createAuthorizationHeader adds itself, so both paths
    // below must produce the same signature.
    AwsV4Signer signer(kSecretKey, kJanuary2, "us-east-1", url, VESK_HTTP_VERB_PUT, "s3", withType, std::nullopt);

    // The canonical request has these parts: verb, path, sorted query, lower-cased and sorted
    // name:value headers, then an empty line (the header block ends in "\n" and join adds
    // another), the signed header list and the payload hash. x-amz-content-sha256 and x-amz-date
    // are not given; the signer adds them.
    const std::string canonical =
        lines({"PUT", "/b/o", "partNumber=3&uploadId=U", "content-type:application/octet-stream",
               "date:Fri, 02 Jan 2026 03:04:05 GMT", "host:examplebucket.s3.amazonaws.com",
               "x-amz-content-sha256:UNSIGNED-PAYLOAD", "x-amz-date:20260102T030405Z", "",
               "content-type;date;host;x-amz-content-sha256;x-amz-date", "UNSIGNED-PAYLOAD"});
    EXPECT_EQ(signer.getCanonicalRequest(), canonical);
    EXPECT_EQ(VESKUtils::sha256(canonical), "a1756f1019f2ace2fe8522625494afd84feba7fef3a4dc223c7bff9f12d0b873");
    EXPECT_EQ(signer.getScopeString(), "20260102/us-east-1/s3/aws4_request");
    EXPECT_EQ(signer.getStringToSign(),
              lines({"AWS4-HMAC-SHA256", "20260102T030405Z", "20260102/us-east-1/s3/aws4_request",
                     "a1756f1019f2ace2fe8522625494afd84feba7fef3a4dc223c7bff9f12d0b873"}));
    // The signing key depends on the secret, date, region and service only, not on the request.
    EXPECT_EQ(VESKUtils::hexStr(signer.getSigningKey()),
              "800caa73b73676f285e7d2e8c7fcb1e6f8815b32c9950c0f621c2e2cacf3885e");
    EXPECT_EQ(signer.getFinalSignature(), "5c7afc4c4ffddc3f7baca0081e55492f1d2cfb15eed475683d6a09294cc5a403");

    // Here the given headers lack Content-Type; createAuthorizationHeader adds it from its content
    // type argument.
    const HeaderPairs added =
        AmazonConnection::createAuthorizationHeader(VESK_HTTP_VERB_PUT, kAccessKey, kSecretKey, url, kJanuary2,
                                                    "application/octet-stream", given, "us-east-1");
    // The result holds only the headers to add, in this order; Date, Host and Content-Type stay
    // with the caller.
    const HeaderPairs expected = {
        {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"},
        {"x-amz-date", "20260102T030405Z"},
        {"Authorization",
         "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20260102/us-east-1/s3/aws4_request,"
         "SignedHeaders=content-type;date;host;x-amz-content-sha256;x-amz-date,"
         "Signature=5c7afc4c4ffddc3f7baca0081e55492f1d2cfb15eed475683d6a09294cc5a403"},
    };
    EXPECT_EQ(added, expected);
}

// getHeadersToBeAdded appends Authorization to a list the signer keeps, so it must be called once
// per signer: a second call returns five entries.
TEST(AwsV4SignerTest, EachCallForTheHeadersAddsOneMoreAuthorization) {
    AwsV4Signer signer(kSecretKey, kJanuary2, "eu-west-1", "https://h.example/k", VESK_HTTP_VERB_PUT, "s3", {},
                       std::nullopt);
    const HeaderPairs once = signer.getHeadersToBeAdded(kAccessKey);
    // With no headers given, host comes from the URL and is listed first, and Authorization is
    // last.
    ASSERT_EQ(once.size(), 4u);
    EXPECT_EQ(once[0].first, "host");
    EXPECT_EQ(once[0].second, "h.example");
    EXPECT_EQ(once[3].first, "Authorization");
    EXPECT_EQ(signer.getHeadersToBeAdded(kAccessKey).size(), 5u);
}

// The query and path canonicalisation, as the store rebuilds them from what it received.
TEST(AwsV4SignerTest, PathAndQueryAreCanonicalisedTheWayTheStoreRebuildsThem) {
    // Worked rows. "a=b=c" splits at the first = into name a and value b=c, encoded as b%3Dc. A
    // text that does not parse as a URL signs path "/" with an empty query.
    const struct {
        const char* name;
        const char* url;
        const char* uri;
        const char* query;
    } rows[] = {
        {"sorted by name", "https://h/k?uploadId=U1&partNumber=2", "/k", "partNumber=2&uploadId=U1"},
        {"empty pieces skipped", "https://h/k?a=1&&b=2&", "/k", "a=1&b=2"},
        {"a name alone has an empty value", "https://h/k?flag", "/k", "flag="},
        {"only the first = separates", "https://h/k?a=b=c&d=1", "/k", "a=b%3Dc&d=1"},
        {"a pair without a name is left out", "https://h/k?=x&y=1", "/k", "y=1"},
        {"a plus is a blank", "https://h/k?q=a+b", "/k", "q=a%20b"},
        {"an encoded plus stays a plus", "https://h/k?q=a%2Bb", "/k", "q=a%2Bb"},
        {"equal names are sorted by value", "https://h/k?b=2&a=3&a=1", "/k", "a=1&a=3&b=2"},
        {"encoding is normalised", "https://h/k?k=%7e%2f%41", "/k", "k=~%2FA"},
        {"reserved characters are encoded", "https://h/k?k=a,b;c:d", "/k", "k=a%2Cb%3Bc%3Ad"},
        {"unicode is encoded as UTF-8", "https://h/k?%E1%88%B4=bar", "/k", "%E1%88%B4=bar"},
        {"no query", "https://h/k", "/k", ""},
        {"a decoded path is encoded once", "https://h/my%20folder/a+b.jpg", "/my%20folder/a%2Bb.jpg", ""},
        {"an encoded slash is signed as a slash", "https://h/a%2Fb", "/a/b", ""},
        {"unreserved characters stay", "https://h/-._~AZaz09", "/-._~AZaz09", ""},
        {"other characters are encoded", "https://h/a!*'()$@", "/a%21%2A%27%28%29%24%40", ""},
        {"dot segments are not normalised", "https://h/a/./b/../c//d", "/a/./b/../c//d", ""},
        {"an empty path is signed as /", "https://h", "/", ""},
        {"a URL that does not parse", "not a url", "/", ""},
        {"a URL without an authority", "https:+/x?q=1", "/%2B/x", "q=1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The secret and region do not affect canonicalisation, so placeholders suffice.
        AwsV4Signer signer("s", kJanuary2, "r", row.url, VESK_HTTP_VERB_PUT, "s3", {}, std::nullopt);
        EXPECT_EQ(signer.getCanonicalUri(), row.uri);
        EXPECT_EQ(signer.getCanonicalQueryString(), row.query);
    }
}

// Names are lower-cased and sorted. host comes from the URL, port included, unless a Host header
// is given. x-amz-content-sha256 and x-amz-date are always added. Equal names are joined with
// commas in the given order, unlike query pairs, which are sorted by value.
TEST(AwsV4SignerTest, HeadersAreCanonicalisedTheWayTheStoreRebuildsThem) {
    const struct {
        const char* name;
        HeaderPairs given;
        const char* canonical;
        const char* signedHeaders;
    } rows[] = {
        {"a given HOST in any case replaces the URL's host",
         {{"HOST", "  other.example  "}},
         "host:other.example\nx-amz-content-sha256:UNSIGNED-PAYLOAD\nx-amz-date:20260102T030405Z\n",
         "host;x-amz-content-sha256;x-amz-date"},
        {"values are trimmed and inner runs of white space folded",
         {{"X-Value", "  a  b  "}, {"x-tab", "\tc\t\n d "}},
         "host:h.example:8443\nx-amz-content-sha256:UNSIGNED-PAYLOAD\nx-amz-date:20260102T030405Z\nx-tab:c d\n"
         "x-value:a b\n",
         "host;x-amz-content-sha256;x-amz-date;x-tab;x-value"},
        {"equal names are joined in the given order",
         {{"X-A", "2"}, {"x-a", "1"}, {"X-a", " 3 "}},
         "host:h.example:8443\nx-a:2,1,3\nx-amz-content-sha256:UNSIGNED-PAYLOAD\nx-amz-date:20260102T030405Z\n",
         "host;x-a;x-amz-content-sha256;x-amz-date"},
        {"a given payload hash is signed as given",
         {{"X-Amz-Content-Sha256", "abc"}},
         "host:h.example:8443\nx-amz-content-sha256:abc\nx-amz-date:20260102T030405Z\n",
         "host;x-amz-content-sha256;x-amz-date"},
        {"an empty value",
         {{"x-empty", ""}},
         "host:h.example:8443\nx-amz-content-sha256:UNSIGNED-PAYLOAD\nx-amz-date:20260102T030405Z\nx-empty:\n",
         "host;x-amz-content-sha256;x-amz-date;x-empty"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AwsV4Signer signer("s", kJanuary2, "r", "https://h.example:8443/k", VESK_HTTP_VERB_PUT, "s3", row.given,
                           std::nullopt);
        EXPECT_EQ(signer.getCanonicalHeaders(), row.canonical);
        EXPECT_EQ(signer.getSignedHeaders(), row.signedHeaders);
    }
    // The store takes the payload hash from the header it received.
    AwsV4Signer given("s", kJanuary2, "r", "https://h/k", VESK_HTTP_VERB_PUT, "s3", {{"x-amz-content-sha256", "abc"}},
                      std::nullopt);
    EXPECT_EQ(given.getHashedPayload(), "abc");
    // The last line of the canonical request is the payload hash, taken from the given header.
    EXPECT_EQ(given.getCanonicalRequest().substr(given.getCanonicalRequest().size() - 4), "\nabc");
}

// A valid X-Amz-Date overrides the signer's own time kJanuary2 in both the scope and the string to
// sign.
TEST(AwsV4SignerTest, AGivenTimeStampIsTheTimeThatIsSigned) {
    AwsV4Signer signer("s", kJanuary2, "r", "https://h/k", VESK_HTTP_VERB_GET, "s3",
                       {{"X-Amz-Date", "20250304T050607Z"}}, std::nullopt);
    EXPECT_EQ(signer.getScopeString(), "20250304/r/s3/aws4_request");
    // 34 characters is "AWS4-HMAC-SHA256\n" (17) plus "20250304T050607Z\n" (17).
    EXPECT_EQ(signer.getStringToSign().substr(0, 34), "AWS4-HMAC-SHA256\n20250304T050607Z\n");
    const HeaderPairs added = signer.getHeadersToBeAdded("k");
    ASSERT_EQ(added.size(), 3u);  // host, the payload hash and Authorization: no second date
    EXPECT_EQ(added[1].first, "x-amz-content-sha256");

    // A value that is no time stamp is signed as a header, and the signer's own time is used.
    AwsV4Signer odd("s", kJanuary2, "r", "https://h/k", VESK_HTTP_VERB_GET, "s3", {{"x-amz-date", "soon"}},
                    std::nullopt);
    // The value "soon" does not parse as a time stamp, so the scope falls back to the
    // constructor's time.
    EXPECT_EQ(odd.getScopeString(), "20260102/r/s3/aws4_request");
}

TEST(AwsV4SignerTest, APayloadIsHashedAndTheHashHeaderCanBeLeftOut) {
    // A payload is hashed with SHA-256; for "abc" that gives the digest below.
    AwsV4Signer hashed("s", kJanuary2, "r", "https://h/", VESK_HTTP_VERB_POST, "service", {}, std::string("abc"));
    EXPECT_EQ(hashed.getHashedPayload(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_NE(hashed.getSignedHeaders().find("x-amz-content-sha256"), std::string::npos);

    // With Omitted, the payload hash still ends the canonical request, but x-amz-content-sha256 is
    // not signed.
    AwsV4Signer omitted("s", kJanuary2, "r", "https://h/", VESK_HTTP_VERB_POST, "service", {}, std::string(),
                        AwsV4Signer::ContentHashHeader::Omitted);
    EXPECT_EQ(omitted.getHashedPayload(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(omitted.getSignedHeaders(), "host;x-amz-date");
    // The canonical request of a request without a query has an empty third line.
    EXPECT_EQ(omitted.getCanonicalRequest().substr(0, 8), "POST\n/\n\n");
}

// sort orders by raw bytes on the name, then on the value: "B" precedes lowercase names, and "a"
// precedes "ab". join drops pieces whose formatted text is empty and puts separators only between
// the pieces it keeps.
TEST(AwsV4SignerTest, SortOrdersByNameThenValueAndJoinSeparatesNonEmptyText) {
    HeaderPairs pairs = {{"b", "1"}, {"a", "2"}, {"ab", "0"}, {"a", "1"}, {"B", "9"}};
    sort(pairs);
    EXPECT_EQ(pairs, (HeaderPairs{{"B", "9"}, {"a", "1"}, {"a", "2"}, {"ab", "0"}, {"b", "1"}}));
    const auto both = [](const std::string& n, const std::string& v) { return n + "=" + v; };
    EXPECT_EQ(join(pairs, "&", both), "B=9&a=1&a=2&ab=0&b=1");
    EXPECT_EQ(join({}, "&", both), "");
    const auto valueOnly = [](const std::string&, const std::string& v) { return v; };
    EXPECT_EQ(join({{"x", ""}, {"y", "1"}, {"z", "2"}}, ",", valueOnly), "1,2");
}

}  // namespace
}  // namespace vesk
