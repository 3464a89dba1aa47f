#include "shell/TessalineNSMenu.h"

#include "platform/foundation/AutoreleasePool.h"
#include "platform/foundation/ClassRegistry.h"
#include "platform/vxkernel/LuaChecks.h"
#include "platform/vxsubstrate/LuaCall.h"
#include "platform/vxsubstrate/VxString.h"
#include "platform/vxui/VxMenuMac.h"

namespace {

platform::ClassRegistrar<TessalineNSMenu> tessalineNSMenuRegistrar("TessalineNSMenu");

// Cache keys of the two look-ups, made per menu item.
const char kLookupTitleKey = 't';
const char kLookupKeyKey = 'k';

std::optional<std::string> lookup(const char* function, const void* cacheKey, const std::string& nibTitle) {
    std::optional<std::string> result;
    vx::callLua(
        "TessalineMenuItems", function,
        [&](lua_State* L) {
            lua_pushlstring(L, nibTitle.data(), nibTitle.size());
            return 1;
        },
        1, [&](lua_State* L, int first) { result = VxLua_toNativeString(L, first); }, {cacheKey});
    return result;
}

std::string stripped(const std::string& title) { return vx::ZString::stringWithStrippedAccelerator(title); }

void localize(platform::Menu& menu);

// The walk of one menu's items, and of their submenus.
void walkItems(platform::Menu& menu) {
    size_t position = 0;
    while (position < menu.numberOfItems()) {
        // Copied: the look-ups run Lua, and removing the item must not leave a dangling title.
        const std::string nibTitle = menu.itemAtIndex(position).title;
        std::optional<std::string> title = TessalineNSMenu::lookupLocalizedMenuTitle(nibTitle);
        if (title && *title == TessalineNSMenu::kExcludeMarker) {
            // The next item moves into this position. An excluded submenu is never walked.
            menu.removeItemAtIndex(position);
            continue;
        }
        if (title) {
            menu.itemAtIndex(position).title = stripped(*title);
        }
        std::optional<std::string> key = TessalineNSMenu::lookupLocalizedMenuKey(nibTitle);
        if (key && !key->empty()) {
            uint64_t mask = 0;
            std::string keyEquivalent = VxMenuMac_convertKeyEquivalentFromVxToCocoa(*key, &mask);
            platform::MenuItem& item = menu.itemAtIndex(position);
            item.keyEquivalent = std::move(keyEquivalent);
            item.keyEquivalentModifierMask = mask;
        }
        if (std::shared_ptr<platform::Menu> submenu = menu.itemAtIndex(position).submenu) {
            localize(*submenu);
        }
        ++position;
    }
}

// A submenu of the application's class is walked once, by whichever walk reaches it first; a
// plain menu is walked with its parent.
void localize(platform::Menu& menu) {
    if (auto* own = dynamic_cast<TessalineNSMenu*>(&menu)) {
        if (!own->isLocalized()) {
            own->localizeMenuItems();
        }
        return;
    }
    walkItems(menu);
}

}  // namespace

std::optional<std::string> TessalineNSMenu::lookupLocalizedMenuTitle(const std::string& nibTitle) {
    return lookup("lookupMenuTitle", &kLookupTitleKey, nibTitle);
}

std::optional<std::string> TessalineNSMenu::lookupLocalizedMenuKey(const std::string& nibTitle) {
    return lookup("lookupMenuKey", &kLookupKeyKey, nibTitle);
}

bool TessalineNSMenu::initWithTitle(const std::string& title) {
    platform::AutoreleasePool pool;
    std::optional<std::string> localized = lookupLocalizedMenuTitle(title);
    return platform::Menu::initWithTitle(localized ? stripped(*localized) : title);
}

bool TessalineNSMenu::initWithCoder(platform::NibCoder& coder) {
    if (!platform::Menu::initWithCoder(coder)) {
        return false;
    }
    platform::AutoreleasePool pool;
    if (std::optional<std::string> localized = lookupLocalizedMenuTitle(title())) {
        setTitle(stripped(*localized));
    }
    return true;
}

void TessalineNSMenu::awakeFromNib() {
    platform::AutoreleasePool pool;
    if (!localized_) {
        localizeMenuItems();
    }
}

void TessalineNSMenu::localizeMenuItems() {
    // Marked first: a submenu that holds this menu again must not walk it a second time.
    localized_ = true;
    walkItems(*this);
}
