#pragma once

#include <string>

#include "vesk/xplat/MimeSources.h"

namespace vesk {

// The frame of the storage and sync services' bodies: an optional JSON text in front of the
// wrapped source, nothing after it, and the content type "application/octet-stream" whatever the
// wrapped source's. The two services' sources differ only in name.
class JSONBodySource : public MimeSources {
public:
    using MimeSources::MimeSources;

    // Replaces the JSON body. Takes effect only before the frame is first read or measured: the
    // factories call it right after construction.
    void setJSONBody(std::string body) { jsonBody_ = std::move(body); }

    std::string getContentType() const override { return "application/octet-stream"; }
    // The JSON body; empty when none was set.
    std::string buildMimePrefix() override { return jsonBody_; }
    std::string buildMimeSuffix() override { return std::string(); }

private:
    std::string jsonBody_;
};

}  // namespace vesk
