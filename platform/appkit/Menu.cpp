/*
 * Builds menus from nib descriptions and edits them. initWithCoder turns each item dictionary into
 * a MenuItem and passes submenu descriptions back through the coder's loader, after
 * submenuDescription expands the short array form into a full menu description. removeItemAtIndex
 * journals each removal before erasing the item.
 */
#include "platform/appkit/Menu.h"

#include "platform/foundation/ClassRegistry.h"
#include "platform/foundation/Journal.h"

namespace platform {

namespace {

// Registers the class under NSMenu so that a nib loader can create it by that name.
ClassRegistrar<Menu> menuRegistrar("NSMenu");

// The description of an item's submenu: a dictionary as it stands (titled like the item when it
// names no title), an array as the items of a plain menu titled like the item.
PropertyList submenuDescription(const PropertyList& value, const std::string& itemTitle) {
    // For example, an item "File" whose submenu is [a, b] becomes {title: "File", items: [a, b]}.
    if (value.arrayValue() != nullptr) {
        return PropertyList::dictionary({{"title", PropertyList::string(itemTitle)}, {"items", value}});
    }
    if (const PropertyList::Dictionary* entries = value.dictionaryValue()) {
        // A dictionary whose title is text is kept as it is; a missing or non-text title is
        // replaced by the item's title.
        if (value["title"].stringValue() != nullptr) {
            return value;
        }
        PropertyList::Dictionary titled = *entries;
        titled["title"] = PropertyList::string(itemTitle);
        return PropertyList::dictionary(std::move(titled));
    }
    // Any other value gives an empty property list, which means the item has no submenu.
    return PropertyList();
}

}  // namespace

bool Menu::initWithTitle(const std::string& title) {
    title_ = title;
    items_.clear();
    return true;
}

// Succeeds even without an "items" array, so such a menu is still made, with no items.
bool Menu::initWithCoder(NibCoder& coder) {
    title_ = coder.decodeString("title");
    items_.clear();
    const PropertyList entries = coder.description()["items"];
    const PropertyList::Array* list = entries.arrayValue();
    if (list == nullptr) {
        return true;
    }
    for (const PropertyList& entry : *list) {
        // Entries that are not dictionaries are skipped without a log.
        if (entry.dictionaryValue() == nullptr) {
            continue;
        }
        MenuItem made;
        const auto text = [&](const char* key) {
            const PropertyList value = entry[key];
            return value.stringValue() != nullptr ? *value.stringValue() : std::string();
        };
        made.title = text("title");
        made.action = text("action");
        made.keyEquivalent = text("keyEquivalent");
        made.toolTip = text("toolTip");
        const PropertyList separator = entry["separator"];
        made.separator = separator.booleanValue() != nullptr && *separator.booleanValue();
        const PropertyList mask = entry["keyEquivalentModifierMask"];
        // A negative or non-integer mask leaves the mask at 0.
        if (mask.integerValue() != nullptr && *mask.integerValue() >= 0) {
            made.keyEquivalentModifierMask = static_cast<uint64_t>(*mask.integerValue());
        }
        const PropertyList submenu = submenuDescription(entry["submenu"], made.title);
        if (!submenu.isNone()) {
            // When the decoded object is not a Menu, the cast gives null and the item ends up with
            // no submenu.
            made.submenu = coder.decodeObjectAs<Menu>(submenu, "NSMenu");
        }
        items_.push_back(std::move(made));
    }
    return true;
}

const MenuItem* Menu::itemWithTitle(const std::string& title) const {
    for (const auto& item : items_) {
        if (item.title == title) {
            return &item;
        }
    }
    return nullptr;
}

// An out-of-range index changes nothing and journals nothing.
void Menu::removeItemAtIndex(size_t index) {
    if (index >= items_.size()) {
        return;
    }
    const MenuItem& item = items_[index];
    // The entry names "separator" for a separator, otherwise the title, or the action when the
    // title is empty; it is written before the erase, while the item reference is still valid.
    Journal::record("menu removed", {title_, item.separator       ? std::string("separator")
                                             : item.title.empty() ? item.action
                                                                  : item.title});
    items_.erase(items_.begin() + static_cast<long>(index));
}

}  // namespace platform
