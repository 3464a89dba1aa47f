/*
 * Makes equal-length Azure block ids: the text is left-padded with "0" to 64 characters, then
 * base64-encoded.
 */
#include "vesk/xplat/SourceFactories/CloudProvider/AzureConnection.h"

#include "vesk/xplat/core/VESKUtils.h"

namespace vesk {

std::string AzureConnection::generateBlockId(const std::string& text) {
    constexpr size_t kWidth = 64;
    const std::string padded = text.size() < kWidth ? std::string(kWidth - text.size(), '0') + text : text;
    return VESKUtils::base64EncodeString(padded);
}

}  // namespace vesk
