-- Start-up hooks around the main window. $VXSTANDIN_FAIL_BEFORE_MAIN_WINDOW = "1" makes the first
-- beforeMainWindowCreated fail, as a broken script would.
local J = import("StandinJournal")
local M = {}
local failed = false
function M.afterMainWindowCreated()
    local v = import("VxVersion")
    J.record("afterMainWindowCreated", v.SuppressAllLaunchDialogs, v.UpgradeFileDst)
end
function M.beforeMainWindowCreated()
    J.record("beforeMainWindowCreated")
    if os.getenv("VXSTANDIN_FAIL_BEFORE_MAIN_WINDOW") == "1" and not failed then
        failed = true
        error("beforeMainWindowCreated failed")
    end
end
return M
