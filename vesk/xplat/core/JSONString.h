#pragma once

#include <string>

#include "vesk/xplat/core/JSONParseable.h"

namespace vesk {

// Binds a JSON string member to a string the caller owns, which must outlive the parse.
class JSONString : public JSONParseable {
public:
    JSONString(std::string name, std::string* target) : JSONParseable(std::move(name)), target(target) {}

    // A string value is stored into the target (embedded NUL characters included); any other
    // value leaves the target alone and gives false.
    bool parse(const JSONParserValue& value) override;

private:
    std::string* target;
};

}  // namespace vesk
