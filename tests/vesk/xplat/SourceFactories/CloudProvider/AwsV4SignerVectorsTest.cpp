// The published AWS Signature Version 4 test vectors, run through the signer from their files:
// one folder per case with context.json (credentials, region, service, time, whether the path is
// normalised, whether the body is signed), request.txt (the request) and the expected
// header-canonical-request.txt, header-string-to-sign.txt and header-signature.txt.
// The folder is $VESK_SIGV4_SUITE when set, so more vectors in the same layout run without a code
// change, else the copy kept in the repository (tests/data/aws-sigv4-suite), so that a clone alone
// runs them.
#include "vesk/xplat/SourceFactories/CloudProvider/AwsV4Signer.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ProjectPaths.h"
#include "tests/support/TempDir.h"
#include "tests/vesk/xplat/SourceFactories/CloudProvider/ProviderTestSupport.h"
#include "vesk/xplat/core/VeskHttpUtils.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Strips both \n and \r so files saved with CRLF endings still compare equal; inner newlines are
// kept.
std::string withoutTrailingNewlines(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

fs::path suiteFolder() {
    // An empty variable counts as unset.
    if (const char* set = std::getenv("VESK_SIGV4_SUITE"); set != nullptr && *set != '\0') {
        return set;
    }
    return testsupport::projectSourceDir() / "tests" / "data" / "aws-sigv4-suite";
}

// What a service that normalises paths signs: runs of "/" folded, "." and ".." segments resolved.
// S3 does not normalise; its signer is handed the path such a service would have signed.
std::string normalisedPath(const std::string& path) {
    // Splitting "/a/./b/../c//d" on '/' gives segments "", a, ., b, .., c, "", d. Empty segments
    // and "." are dropped, and ".." pops a segment but never goes above the root, leaving /a/c/d.
    // A trailing slash survives ("/a/b/" stays "/a/b/"), and "" or "/" gives "/".
    std::vector<std::string> segments;
    std::string segment;
    std::istringstream in(path);
    while (std::getline(in, segment, '/')) {
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
            continue;
        }
        segments.push_back(segment);
    }
    std::string out;
    for (const auto& s : segments) out += "/" + s;
    if (out.empty() || (path.size() > 1 && path.back() == '/')) out += "/";
    return out;
}

struct ParsedRequest {
    std::string method;
    std::string target;
    HeaderPairs headers;
    std::string body;
    std::string host;
};

// The target is the text between the first and last blank of the request line, so blanks inside it
// stay: "GET /a b/ HTTP/1.1" gives "/a b/". Header values are stored untrimmed for the signer to
// trim. The first empty line ends the headers, and everything after it up to a NUL is the body.
ParsedRequest parseRequest(const std::string& text) {
    ParsedRequest request;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t firstBlank = line.find(' ');
    const size_t lastBlank = line.rfind(' ');
    request.method = line.substr(0, firstBlank);
    request.target = line.substr(firstBlank + 1, lastBlank - firstBlank - 1);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        if ((line[0] == ' ' || line[0] == '\t') && !request.headers.empty()) {
            request.headers.back().second += "\n" + line;  // a folded header line
            continue;
        }
        const size_t colon = line.find(':');
        request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
        // If Host appears more than once, the last value wins.
        if (VeskHttpUtils::isHttpHeader(request.headers.back().first, "Host")) {
            request.host = request.headers.back().second;
        }
    }
    std::string rest;
    std::getline(in, rest, '\0');
    request.body = rest;
    return request;
}

long epochOf(const std::string& isoTime) {
    std::tm parts{};
    std::istringstream in(isoTime);
    in >> std::get_time(&parts, "%Y-%m-%dT%H:%M:%SZ");
    // timegm reads the parsed fields as UTC, not local time.
    return static_cast<long>(timegm(&parts));
}

// Runs one vector; each entry of the result names a step whose output differs from the file.
std::vector<std::string> problemsOf(const fs::path& folder) {
    std::vector<std::string> problems;
    rapidjson::Document context;
    context.Parse(testsupport::readWholeFile(folder / "context.json").c_str());
    if (context.HasParseError() || !context.IsObject()) {
        return {"context.json does not parse"};
    }
    const auto& credentials = context["credentials"];
    ParsedRequest request = parseRequest(testsupport::readWholeFile(folder / "request.txt"));
    // The token becomes a header before signing, so it is signed, unless the vector sets
    // omit_session_token.
    if (credentials.HasMember("token") &&
        !(context.HasMember("omit_session_token") && context["omit_session_token"].GetBool())) {
        request.headers.emplace_back("X-Amz-Security-Token", credentials["token"].GetString());
    }
    std::string target = request.target;
    // Only the part before '?' is normalised; the query is kept as written.
    if (context["normalize"].GetBool()) {
        const size_t question = target.find('?');
        target = normalisedPath(target.substr(0, question)) +
                 (question == std::string::npos ? std::string() : target.substr(question));
    }
    const bool signBody = context["sign_body"].GetBool();
    // The body is passed as the payload. sign_body decides whether x-amz-content-sha256 is signed
    // or left out.
    AwsV4Signer signer(credentials["secret_access_key"].GetString(), epochOf(context["timestamp"].GetString()),
                       context["region"].GetString(), "https://" + request.host + providertest::asTyped(target),
                       VeskHttpUtils::getVeskHttpVerb(request.method), context["service"].GetString(), request.headers,
                       request.body,
                       signBody ? AwsV4Signer::ContentHashHeader::Signed : AwsV4Signer::ContentHashHeader::Omitted);

    // The steps are compared independently, so each wrong file yields its own entry; the last test
    // counts on this.
    const struct {
        const char* step;
        const char* file;
        std::string actual;
    } steps[] = {
        {"canonical request", "header-canonical-request.txt", signer.getCanonicalRequest()},
        {"string to sign", "header-string-to-sign.txt", signer.getStringToSign()},
        {"signature", "header-signature.txt", signer.getFinalSignature()},
    };
    for (const auto& step : steps) {
        // Only the expected side is trimmed, since the signer's output carries no trailing
        // newline.
        const std::string expected = withoutTrailingNewlines(testsupport::readWholeFile(folder / step.file));
        if (expected != step.actual) {
            problems.push_back(std::string(step.step) + ": expected\n" + expected + "\nsigned\n" + step.actual);
        }
    }
    return problems;
}

std::vector<fs::path> vectorFolders(const fs::path& suite) {
    std::vector<fs::path> folders;
    if (fs::is_directory(suite)) {
        for (const auto& entry : fs::directory_iterator(suite)) {
            // Only subfolders holding context.json count, and sorting gives a stable run order.
            if (entry.is_directory() && fs::exists(entry.path() / "context.json")) folders.push_back(entry.path());
        }
    }
    std::sort(folders.begin(), folders.end());
    return folders;
}

TEST(AwsV4SignerVectorsTest, EveryVectorOfTheSuitePassesThroughTheSigner) {
    const fs::path suite = suiteFolder();
    const std::vector<fs::path> folders = vectorFolders(suite);
    ASSERT_FALSE(folders.empty()) << "no vectors in " << suite;
    // The count is checked only for the bundled suite, since a folder set through the variable may
    // hold any number of vectors.
    if (std::getenv("VESK_SIGV4_SUITE") == nullptr) {
        EXPECT_EQ(folders.size(), 26u) << "the suite shipped with the tests changed";
    }
    for (const fs::path& folder : folders) {
        SCOPED_TRACE(folder.filename().string());
        for (const std::string& problem : problemsOf(folder)) {
            ADD_FAILURE() << problem;
        }
    }
}

TEST(AwsV4SignerVectorsTest, AVectorWhoseExpectedValuesAreWrongFails) {
    const fs::path original = suiteFolder() / "get-vanilla";
    ASSERT_TRUE(fs::exists(original));
    testsupport::TempDir copy;
    // Works on a temporary copy so the edits below leave the suite untouched.
    fs::copy(original, copy.path() / "get-vanilla", fs::copy_options::recursive);
    const fs::path folder = copy.path() / "get-vanilla";
    ASSERT_TRUE(problemsOf(folder).empty());

    std::ofstream(folder / "header-signature.txt", std::ios::trunc)
        << "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf30\n";
    std::vector<std::string> problems = problemsOf(folder);
    ASSERT_EQ(problems.size(), 1u);
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(problems[0].rfind("signature:", 0), 0u);

    std::string canonical = testsupport::readWholeFile(folder / "header-canonical-request.txt");
    // Only the expected canonical request changes, while the signature file is still wrong, so two
    // problems result: the canonical request first, then the signature.
    canonical.replace(canonical.find("GET"), 3, "PUT");
    std::ofstream(folder / "header-canonical-request.txt", std::ios::trunc) << canonical;
    problems = problemsOf(folder);
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0].rfind("canonical request:", 0), 0u);
}

}  // namespace
}  // namespace vesk
