#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/appkit/NibCoder.h"
#include "platform/foundation/Object.h"

namespace platform {

class Menu;

// One item of a menu: a title and the action it sends, a separator, or a title with a submenu;
// with its key equivalent (the key in the platform's form, "c", and the modifier mask, the
// kVxModifier... bits) and its tool tip. When a person chooses it, the item itself is the sender of
// its action, so an action may read the tool tip.
class MenuItem : public Object {
public:
    MenuItem(std::string title = {}, std::string action = {}, bool separator = false,
             std::shared_ptr<Menu> submenu = nullptr)
        : title(std::move(title)), action(std::move(action)), separator(separator), submenu(std::move(submenu)) {}

    std::string className() const override { return "NSMenuItem"; }

    std::string title;
    std::string action;  // the selector text ("copy:"), empty for none
    bool separator = false;
    std::shared_ptr<Menu> submenu;
    std::string keyEquivalent;
    uint64_t keyEquivalentModifierMask = 0;
    std::string toolTip;
};

// An action target that decides whether the menu items sending to it are enabled (the platform's
// validateMenuItem:). A target without it has its items enabled.
class MenuItemValidation {
public:
    virtual ~MenuItemValidation() = default;
    virtual bool validateMenuItem(const MenuItem& item) = 0;
};

// A menu. Headless nothing is drawn; removals are journaled as
// "menu removed\t<menu title>\t<item title or action>".
//
// Menus come from nibs (NibLoader). A menu's description: "title", "items" (an array of item
// dictionaries) and "class" (the menu class, NSMenu by default). An item's description: "title",
// "action", "separator" (YES), "keyEquivalent", "keyEquivalentModifierMask" (an integer),
// "toolTip" and "submenu" (a menu description; an array stands for the items of an NSMenu titled
// like the item). Anything else is ignored.
//
// Threads: main thread only. Lifetime: a menu owns its items, an item its submenu.
class Menu : public Object, public NibDecodable {
public:
    Menu() = default;
    explicit Menu(std::string title) : title_(std::move(title)) {}

    std::string className() const override { return "NSMenu"; }

    // initWithTitle: the menu becomes an empty one with that title. False stands for nil.
    virtual bool initWithTitle(const std::string& title);
    // initWithCoder: the title and the items of the description; submenus are made by the coder's
    // loader.
    bool initWithCoder(NibCoder& coder) override;

    const std::string& title() const { return title_; }
    void setTitle(std::string title) { title_ = std::move(title); }
    const std::vector<MenuItem>& items() const { return items_; }
    size_t numberOfItems() const { return items_.size(); }
    // The item at `index` (index < numberOfItems()), for changing it in place.
    MenuItem& itemAtIndex(size_t index) { return items_.at(index); }
    void addItem(MenuItem item) { items_.push_back(std::move(item)); }
    // The first item with that title, or null.
    const MenuItem* itemWithTitle(const std::string& title) const;
    void removeItemAtIndex(size_t index);

private:
    std::string title_;
    std::vector<MenuItem> items_;
};

}  // namespace platform
