#pragma once

#include <cstdint>
#include <string>

namespace analytics {

// What the client application passes at initialisation; copied by value.
struct InitParams {
    std::string userId;
    std::string appName;
    std::string apiKey;
    std::string project;
    int32_t environment = 0;  // 1 production, any other value stage
    std::string ingestUrl;
};

}  // namespace analytics
