#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vesk/xplat/core/JSONParseable.h"

namespace vesk {

// Binds a JSON object member: each of its member bindings is looked up by name inside it.
class JSONObject : public JSONParseable {
public:
    explicit JSONObject(std::string name) : JSONParseable(std::move(name)) {}

    // Appends `member` and takes ownership of it; returns this object so calls can be chained.
    // A null member is ignored.
    JSONObject& addMember(JSONParseable* member);

    // An object value has each binding parsed in the order added, all of them even after a
    // failure; true when every one was found and parsed. Anything but an object gives false.
    bool parse(const JSONParserValue& value) override;

private:
    std::vector<std::unique_ptr<JSONParseable>> members;
};

}  // namespace vesk
