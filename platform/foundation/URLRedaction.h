#pragma once

#include <string>

namespace platform {

// What of a URL may appear in a log line or an error text: a query or fragment may carry an access
// token or a signature, and a user name with its password is a credential, so both are cut. The
// engine and the platform's error translations use this one cut, so a URL reads the same in every
// log and error.
//
// Threads: any; no state is kept.
class URLRedaction {
public:
    URLRedaction() = delete;

    // The URL without its query, its fragment and its user information ("user@" or
    // "user:password@" before the host). Works on any text: everything from the first "?" or "#"
    // is dropped even when the text is no URL, and user information is recognised only after a
    // "scheme://", so text without a scheme keeps any "@" it has.
    static std::string urlWithoutQuery(const std::string& url);

    // Every "scheme://..." URL inside `text` cut as urlWithoutQuery cuts it; the rest of the text,
    // and a "?" outside a URL, are kept. A URL ends at white space, a quote or an angle bracket.
    static std::string withoutUrlQueries(const std::string& text);
};

}  // namespace platform
