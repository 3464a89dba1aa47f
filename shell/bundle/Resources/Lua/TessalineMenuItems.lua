-- The menus' texts in the interface language (English here), keyed by the nib's English titles:
-- the title to show ("&" marks the accelerator, "<exclude>" leaves the item out) and the key
-- equivalent in the framework's notation ("Cmd+Shift+P"). Titles not listed keep the nib's text,
-- among them "editMenu", which the application finds its Edit menu by.
local titles = {
    ["About Tessaline"] = "&About Tessaline Vintara",
    ["Preferences…"] = "&Preferences…",
    ["Check for Updates…"] = "Check for &Updates…",
    ["Quit Tessaline"] = "&Quit Tessaline Vintara",
    ["File"] = "&File",
    ["Import Photos and Video…"] = "&Import Photos and Video…",
    ["Export…"] = "&Export…",
    ["Page Setup…"] = "Page Set&up…",
    ["Print…"] = "&Print…",
    ["Cut"] = "Cu&t",
    ["Copy"] = "&Copy",
    ["Paste"] = "&Paste",
    ["Select All"] = "Select &All",
    ["Select None"] = "Select &None",
    ["Help"] = "&Help",
    ["Tessaline Help"] = "Tessaline Vintara &Help",
    ["Tessaline Online"] = "Tessaline Vintara &Online",
    ["Find Extensions…"] = "Find &Extensions…",
}
local keys = {
    ["Preferences…"] = "Cmd+,",
    ["Quit Tessaline"] = "Cmd+Q",
    ["Import Photos and Video…"] = "Cmd+Shift+I",
    ["Export…"] = "Cmd+Shift+E",
    ["Page Setup…"] = "Cmd+Shift+P",
    ["Print…"] = "Cmd+P",
    ["Cut"] = "Cmd+X",
    ["Copy"] = "Cmd+C",
    ["Paste"] = "Cmd+V",
    ["Select All"] = "Cmd+A",
    ["Select None"] = "Cmd+D",
    ["Tessaline Help"] = "Cmd+Shift+/",
}
local M = {}
function M.lookupMenuTitle(title)
    return titles[title]
end
function M.lookupMenuKey(title)
    return keys[title]
end
return M
