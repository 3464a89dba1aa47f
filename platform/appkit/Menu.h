#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/PropertyList.h"

namespace platform {

class Menu;

// One item of a menu: a title and the action it sends, a separator, or a title with a submenu.
struct MenuItem {
    std::string title;
    std::string action;  // the selector text ("copy:"), empty for none
    bool separator = false;
    std::shared_ptr<Menu> submenu;
};

// A menu as the main nib describes it. Headless nothing is drawn; removals are journaled as
// "menu removed\t<menu title>\t<item title or action>".
//
// The nib description is an array of items, each a dictionary: "title", "action", "separator"
// (YES) and "submenu" (an array of the same shape). Anything else in it is ignored.
//
// Threads: main thread only.
class Menu {
public:
    explicit Menu(std::string title) : title_(std::move(title)) {}

    static std::shared_ptr<Menu> fromPropertyList(const std::string& title, const PropertyList& items);

    const std::string& title() const { return title_; }
    const std::vector<MenuItem>& items() const { return items_; }
    void addItem(MenuItem item) { items_.push_back(std::move(item)); }
    // The first item with that title, or null.
    const MenuItem* itemWithTitle(const std::string& title) const;
    void removeItemAtIndex(size_t index);

private:
    std::string title_;
    std::vector<MenuItem> items_;
};

}  // namespace platform
