-- The module picker's identity-plate look and feel, kept per document.
local J = import("StandinJournal")
local M = {}
local plates = {}

local function plate(document)
    local key = tostring(document)
    plates[key] = plates[key] or {}
    return plates[key]
end

local function colorText(color)
    if color == nil then
        return "nil"
    end
    return table.concat({ color:components() }, " ")
end

function M.setModuleFont(document, font)
    J.record("setModuleFont", tostring(document), font:name(), font:size())
    plate(document).font = font
end

function M.moduleFont(document)
    J.record("moduleFont", tostring(document))
    return plate(document).font
end

function M.setModuleTextColor(document, color)
    J.record("setModuleTextColor", tostring(document), colorText(color))
    plate(document).textColor = color
end

function M.moduleTextColor(document)
    J.record("moduleTextColor", tostring(document))
    return plate(document).textColor
end

function M.setModuleSelectedTextColor(document, color)
    J.record("setModuleSelectedTextColor", tostring(document), colorText(color))
    plate(document).selectedTextColor = color
end

function M.moduleSelectedTextColor(document)
    J.record("moduleSelectedTextColor", tostring(document))
    return plate(document).selectedTextColor
end

return M
