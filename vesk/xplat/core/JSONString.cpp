/*
 * Copies a JSON string value into the caller's string; a null target accepts the value but stores
 * nothing.
 */
#include "vesk/xplat/core/JSONString.h"

#include "vesk/xplat/api/vesk_log.h"

namespace vesk {

bool JSONString::parse(const JSONParserValue& value) {
    if (!value.IsString()) {
        VESK_LOG_WARN("JSONString: Failed to parse JSON String value for %s", name.c_str());
        return false;
    }
    if (target != nullptr) {
        target->assign(value.GetString(), value.GetStringLength());
    }
    return true;
}

}  // namespace vesk
