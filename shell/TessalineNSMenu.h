#pragma once

#include <optional>
#include <string>

#include "platform/appkit/Menu.h"

// The menu class of the application's nibs. Their menus are built from English titles that serve
// as keys: the scripting layer (TessalineMenuItems) says what each title and key equivalent is in
// the interface language, and which items the application leaves out ("<exclude>").
//
// Look-ups always use the title the nib gives, before localisation, so each menu is walked once:
// a submenu that its parent's walk already localised (or that localised itself first) is not
// walked again, whatever the order in which the nib wakes its menus.
//
// Failures: a Lua error in a look-up ends the temporary state and raises out of the menu method
// (vx::LuaError). A menu whose look-ups give nothing keeps its nib titles and key equivalents.
//
// Threads: main thread only.
class TessalineNSMenu : public platform::Menu {
public:
    static constexpr const char* kExcludeMarker = "<exclude>";

    std::string className() const override { return "TessalineNSMenu"; }

    // initWithTitle: the localised title (without its accelerator marker) when the look-up finds
    // one, else `title`.
    bool initWithTitle(const std::string& title) override;
    // initWithCoder: the base's, then the localised title for the menu's own title.
    bool initWithCoder(platform::NibCoder& coder) override;
    // awakeFromNib: localises the items; the base's awakeFromNib is not called.
    void awakeFromNib() override;

    // The walk of this menu (and of its submenus): excluded items removed, titles and key
    // equivalents localised.
    void localizeMenuItems();
    bool isLocalized() const { return localized_; }

    // TessalineMenuItems.lookupMenuTitle / lookupMenuKey with the nib's title: the text the Lua
    // function answers; nothing when it answers nil (or anything but text), and nothing while the
    // main universe closes.
    static std::optional<std::string> lookupLocalizedMenuTitle(const std::string& nibTitle);
    static std::optional<std::string> lookupLocalizedMenuKey(const std::string& nibTitle);

private:
    bool localized_ = false;
};
