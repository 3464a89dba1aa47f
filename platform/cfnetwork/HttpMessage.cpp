/*
 * Builds request and response messages through two factories and keeps header fields in one
 * ordered vector, looked up by name without regard to ASCII case. Names and values are checked
 * before any field is set; repeated response fields can be merged into one per name; and
 * credentials answering a proxy's challenge are kept on the request itself, never as a header. A
 * response's version is derived once, at creation, from its status line.
 */
#include "platform/cfnetwork/HttpMessage.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "platform/cfnetwork/AsciiText.h"
#include "platform/cfnetwork/HttpAuthentication.h"

namespace platform::cfnetwork {

std::shared_ptr<HttpMessage> HttpMessage::createRequest(std::string method, std::string url, std::string version) {
    auto message = std::make_shared<HttpMessage>(Made{});
    message->isRequest_ = true;
    message->method_ = std::move(method);
    message->url_ = std::move(url);
    message->version_ = std::move(version);
    return message;
}

std::shared_ptr<HttpMessage> HttpMessage::createResponse(int statusCode, std::string statusLine, HeaderFields headers) {
    auto message = std::make_shared<HttpMessage>(Made{});
    message->isRequest_ = false;
    message->statusCode_ = statusCode;
    message->statusLine_ = std::move(statusLine);
    message->headers_ = std::move(headers);
    // Needs isRequest_ false and statusLine_ set first: "HTTP/1.1 200 OK" gives "HTTP/1.1", while
    // an empty line leaves version_ empty.
    if (auto version = message->copyVersion()) message->version_ = *version;
    return message;
}

bool HttpMessage::headerNamesEqual(std::string_view a, std::string_view b) {
    return AsciiText::equalsIgnoringCase(a, b);
}

HttpMessage::HeaderFields HttpMessage::joinRepeatedFields(HeaderFields fields, size_t* comparisons) {
    auto sameName = [comparisons](std::string_view a, std::string_view b) {
        if (comparisons) ++*comparisons;
        return headerNamesEqual(a, b);
    };
    // Pairwise comparison is quadratic, but at most 32 fields keeps it to a few hundred
    // comparisons.
    if (fields.size() <= kPairwiseFieldLimit) {
        // A usual head: its few names compared pairwise, in place, cost less than an index.
        auto kept = fields.begin();
        for (auto field = fields.begin(); field != fields.end(); ++field) {
            // Only the kept prefix is searched, so each distinct name is compared once. For "A:
            // 1", "b: 2", "a: 3" the result is "A: 1, 3" and "b: 2".
            auto it =
                std::find_if(fields.begin(), kept, [&](const auto& f) { return sameName(f.first, field->first); });
            if (it != kept) {
                it->second.append(", ").append(field->second);
                continue;
            }
            // Skips moving a field onto itself while nothing has been dropped yet.
            if (kept != field) *kept = std::move(*field);
            ++kept;
        }
        fields.erase(kept, fields.end());
        return fields;
    }
    // A large head: sorted by name, the fields of one name lie side by side in arrival order, and
    // the first of each run is the one that stays. A sort rather than a hash, so that no choice of
    // names by a server makes the work grow faster than the head.
    std::vector<size_t> order(fields.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Stability keeps fields of one name in arrival order, so the first of each run is the one
    // with the smallest index.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (comparisons) ++*comparisons;
        return AsciiText::lessIgnoringCase(fields[a].first, fields[b].first);
    });
    // For each field, the field whose name it repeats (itself when it is the first).
    std::vector<size_t> firstOfName(fields.size());
    for (size_t k = 0; k < order.size(); ++k) {
        // A run starts when a name differs from its predecessor in sorted order. Sorted indices 0,
        // 2, 1 (A, a, b) give firstOfName = {0, 1, 0}.
        const bool startsRun = k == 0 || !sameName(fields[order[k - 1]].first, fields[order[k]].first);
        firstOfName[order[k]] = startsRun ? order[k] : firstOfName[order[k - 1]];
    }
    // Compacted in arrival order: every place before a field's own is final by the time it comes.
    std::vector<size_t> keptAt(fields.size());
    size_t kept = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (firstOfName[i] != i) {
            // firstOfName[i] is smaller than i, so its keptAt entry was already written in an
            // earlier pass.
            fields[keptAt[firstOfName[i]]].second.append(", ").append(fields[i].second);
            continue;
        }
        keptAt[i] = kept;
        if (kept != i) fields[kept] = std::move(fields[i]);
        ++kept;
    }
    fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(kept), fields.end());
    return fields;
}

bool HttpMessage::isValidHeaderName(std::string_view name) {
    if (name.empty()) return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        // Refuses every byte up to and including space, DEL and ':'; bytes above 0x7f pass.
        return u <= 0x20 || u == 0x7f || c == ':';
    });
}

bool HttpMessage::isValidHeaderValue(std::string_view value) {
    // The explicit length 3 keeps NUL in the set; a plain literal would end at it.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool HttpMessage::setHeaderFieldValue(const std::string& name, const std::string& value) {
    if (!isValidHeaderName(name) || !isValidHeaderValue(value)) return false;
    for (auto& field : headers_) {
        if (headerNamesEqual(field.first, name)) {
            field.second = value;
            return true;
        }
    }
    // Reserves only on first use, so a message that has no fields yet allocates nothing.
    if (headers_.capacity() == 0) headers_.reserve(kTypicalRequestFieldCount);
    headers_.emplace_back(name, value);
    return true;
}

std::optional<std::string> HttpMessage::copyHeaderFieldValue(std::string_view name) const {
    for (const auto& field : headers_) {
        // Returns the first matching field; response heads passed to createResponse may still
        // repeat a name.
        if (headerNamesEqual(field.first, name)) return field.second;
    }
    return std::nullopt;
}

void HttpMessage::removeHeaderField(std::string_view name) {
    headers_.erase(std::remove_if(headers_.begin(), headers_.end(),
                                  [&](const auto& field) { return headerNamesEqual(field.first, name); }),
                   headers_.end());
}

std::optional<std::string> HttpMessage::copyResponseStatusLine() const {
    if (isRequest_ || statusLine_.empty()) return std::nullopt;
    return statusLine_;
}

std::optional<std::string> HttpMessage::copyVersion() const {
    if (isRequest_) return version_;
    if (statusLine_.empty()) return std::nullopt;
    // With no space, find gives npos and substr returns the whole line.
    return statusLine_.substr(0, statusLine_.find(' '));
}

bool HttpMessage::applyCredentials(const HttpAuthentication& authentication,
                                   const std::map<std::string, std::string>& credentials, StreamError* error) {
    auto fail = [&](int code) {
        if (error) *error = StreamError{StreamError::kDomainCustom, code};
        return false;
    };
    // Only a proxy's challenge is answered: origin servers never receive these credentials.
    if (!isRequest_ || !authentication.forProxy() || authentication.proxy().empty()) return fail(1);
    AppliedProxyCredentials applied{authentication.scheme(), {}, {}, authentication.proxy()};
    if (authentication.requiresUserNameAndPassword()) {
        const auto user = credentials.find(HttpAuthentication::kUsername);
        const auto password = credentials.find(HttpAuthentication::kPassword);
        // An empty user name is refused, but an empty password is accepted.
        if (user == credentials.end() || user->second.empty() || password == credentials.end()) return fail(2);
        applied.user = user->second;
        applied.password = password->second;
    }
    // Replaces earlier credentials only on success; a failure leaves them as they were.
    proxyCredentials_ = std::move(applied);
    return true;
}

}  // namespace platform::cfnetwork
