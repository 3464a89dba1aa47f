/*
 * Parses a JSON object by handing each child binding the value stored under that child's own name.
 * Children are owned here, so the bound targets are filled as a side effect of one parse call on
 * the root.
 */
#include "vesk/xplat/core/JSONObject.h"

#include "vesk/xplat/api/vesk_log.h"

namespace vesk {

JSONObject& JSONObject::addMember(JSONParseable* member) {
    if (member != nullptr) {
        members.emplace_back(member);
    }
    return *this;
}

bool JSONObject::parse(const JSONParserValue& value) {
    if (!value.IsObject()) {
        VESK_LOG_WARN("Failed to parse JSON object for %s", name.c_str());
        return false;
    }
    bool allParsed = true;
    for (const auto& member : members) {
        const std::string& memberName = member->getName();
        // StringRef points at the member's name without copying it, and takes its size explicitly,
        // so names containing NUL still match.
        const JSONParserValue key(rapidjson::StringRef(memberName.data(), memberName.size()));
        const auto found = value.FindMember(key);
        if (found == value.MemberEnd()) {
            VESK_LOG_WARN("Failed to find JSON value for %s", memberName.c_str());
            allParsed = false;
            // A missing member is not fatal: the loop goes on so later members are still bound.
            continue;
        }
        if (!member->parse(found->value)) {
            allParsed = false;
        }
    }
    // One summary line is logged for the whole object, on top of the per-member lines.
    if (!allParsed) {
        VESK_LOG_WARN("Failed to parse all members of JSON Object %s", name.c_str());
    }
    return allParsed;
}

}  // namespace vesk
