#pragma once

#include <string>

namespace vesk {

// Block ids of an Azure block blob upload.
class AzureConnection {
public:
    AzureConnection() = delete;

    // `text` left-padded with "0" to 64 characters, in standard base64 (88 characters ending in
    // "=="): every id of one upload has the same length, as Azure requires. Any thread.
    static std::string generateBlockId(const std::string& text);
};

}  // namespace vesk
