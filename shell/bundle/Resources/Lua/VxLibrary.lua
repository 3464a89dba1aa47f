-- The active catalogue. Its path is, in this order: the catalogue a relaunch asked for (used
-- once), the one the user chose, or the default catalogue in ~/Pictures/Tessaline.
local J = import("StandinJournal")
local D = import("StandinDefaults")
local M = {}
local current

local function activePath()
    local relaunch = D.get("VxLibrary_relaunchWithCatalogAtPath")
    if relaunch then
        D.set("VxLibrary_relaunchWithCatalogAtPath", nil)
        return relaunch
    end
    return D.get("VxLibrary_openUserSelectedCatalogAtPath")
        or (os.getenv("HOME") .. "/Pictures/Tessaline/Tessaline Catalog.tscat")
end

function M.bootstrapActiveCatalog()
    current = activePath()
    J.record("bootstrap", current)
    if os.getenv("VXSTANDIN_BOOTSTRAP_NUMBER") == "1" then
        return true, 42
    end
    return true, current
end

function M.getActiveCatalogPathIfAvailable(flag)
    current = current or activePath()
    J.record("getActiveCatalogPathIfAvailable", flag, current)
    return current
end

function M.shouldRelaunchForLibrary(path)
    J.record("shouldRelaunchForLibrary", path)
    return path ~= current
end

function M.storeProviderForLibraryPath(path)
    J.record("storeProvider", path)
    return { path = path, variables = {} }
end

return M
