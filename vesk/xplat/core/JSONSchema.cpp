/*
 * Turns a raw body into a rapidjson document and binds the root object through the inherited
 * parse.
 */
#include "vesk/xplat/core/JSONSchema.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "vesk/xplat/api/vesk_log.h"

namespace vesk {

bool JSONSchema::parseJSON(const std::string& raw) {
    size_t begin = 0;
    size_t length = raw.size();
    const size_t open = raw.find('{');
    const size_t close = raw.rfind('}');
    // Any text outside the outermost braces is dropped. For "xx{\"a\":1}yy", open is 2 and close
    // is 8, so length is 7.
    if (open != std::string::npos && close != std::string::npos && close > open) {
        begin = open;
        length = close - open + 1;
    }

    rapidjson::Document document;
    // The iterative flag keeps rapidjson from recursing on deep nesting.
    document.Parse<rapidjson::kParseIterativeFlag>(raw.data() + begin, length);
    if (document.HasParseError()) {
        VESK_LOG_WARN("Failed to parse raw JSON document: %s", rapidjson::GetParseError_En(document.GetParseError()));
        return false;
    }
    return parse(document);
}

}  // namespace vesk
