#pragma once

#include <string>

#include "vesk/xplat/core/JSONObject.h"

namespace vesk {

// The root of a tree of bindings: parses a raw response body and fills the bound strings.
//
// Bodies come from servers, so parsing never recurses: a document nested arbitrarily deep is
// handled with heap memory only, and every malformed body is a false result with a WARN line.
class JSONSchema : public JSONObject {
public:
    explicit JSONSchema(std::string name) : JSONObject(std::move(name)) {}

    // Parses the text from its first "{" to its last "}" (the whole text when there is no such
    // pair), then binds the root object. Values bound before a failure stay assigned.
    bool parseJSON(const std::string& raw);
};

}  // namespace vesk
