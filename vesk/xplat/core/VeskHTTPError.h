#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "vesk/xplat/api/vesk_http.h"

namespace vesk {

// A failed HTTP exchange: the response's status, a message and the response body. Not a kind of
// VeskError: the two travel side by side. Held by shared pointer and never copied by the engine.
//
// Threads: the request that made it fills the body before handing it on; no lock is needed.
class VeskHTTPError {
public:
    VeskHTTPError(vesk_http_status status, std::string message);

    static std::shared_ptr<VeskHTTPError> MakeShared(vesk_http_status status, std::string message);

    vesk_http_status getHTTPStatus() const { return status; }
    const std::string& getMessage() const { return message; }
    std::string getResponseBody() const { return responseBody; }
    void setResponseBody(std::string body) { responseBody = std::move(body); }

    // "<status>, <message>"; the body is left out.
    void shortFormat(std::ostream& out) const;
    std::string getShortFormattedString() const;

private:
    vesk_http_status status;
    std::string message;
    std::string responseBody;
};

}  // namespace vesk
