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

-- The two colours are kept alike: a setter and a getter each, named after the field.
local function colorAccessors(setterName, getterName, field)
    M[setterName] = function(document, color)
        J.record(setterName, tostring(document), colorText(color))
        plate(document)[field] = color
    end
    M[getterName] = function(document)
        J.record(getterName, tostring(document))
        return plate(document)[field]
    end
end

colorAccessors("setModuleTextColor", "moduleTextColor", "textColor")
colorAccessors("setModuleSelectedTextColor", "moduleSelectedTextColor", "selectedTextColor")

return M
