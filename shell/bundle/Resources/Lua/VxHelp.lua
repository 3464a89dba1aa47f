-- The help menu's page: the native part of the namespace shows it in the help viewer.
local M = {}
function M.openPage_home()
    local result = import("VxHelp").displayClientPage("home")
    import("StandinJournal").record("openPage_home", tostring(result))
end
return M
