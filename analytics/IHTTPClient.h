#pragma once

#include <string>

namespace analytics {

// Posts request bodies to the ingest service.
class IHTTPClient {
public:
    virtual ~IHTTPClient() = default;
    // Posts body to url with the API key and the request id; answers whether the request was
    // handed over (not whether it arrived: the answer comes later, as log lines).
    virtual bool sendHTTPRequest(std::string url, std::string apiKey, std::string requestId, std::string body) = 0;
    // Forgets the request context kept for the request with this token.
    virtual void clearContext(unsigned long token) = 0;
};

}  // namespace analytics
