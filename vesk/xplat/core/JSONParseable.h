#pragma once

#include <string>

#include <rapidjson/document.h>

namespace vesk {

// A parsed JSON value.
typedef rapidjson::Value JSONParserValue;

// One binding of a JSON schema: the member name it matches and what it does with the value found
// under that name. Bindings are built by the caller, owned by their parent object and used on the
// thread that parses.
class JSONParseable {
public:
    explicit JSONParseable(std::string name) : name(std::move(name)) {}
    virtual ~JSONParseable() = default;
    JSONParseable(const JSONParseable&) = delete;
    JSONParseable& operator=(const JSONParseable&) = delete;

    // Takes what the binding wants from `value`; false (with a WARN line) when the value does not
    // have the expected shape.
    virtual bool parse(const JSONParserValue& value) = 0;

    const std::string& getName() const { return name; }

protected:
    std::string name;
};

}  // namespace vesk
