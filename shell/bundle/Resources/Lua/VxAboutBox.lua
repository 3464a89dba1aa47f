-- The splash screen and the about box. The splash stays hidden while launch dialogs are suppressed.
local J = import("StandinJournal")
local M = {}
function M.showSplash()
    if os.getenv("VXSTANDIN_SPLASH_FAILS") == "1" then
        error("the splash screen failed")
    end
    J.record("showSplash", import("VxVersion").SuppressAllLaunchDialogs and "suppressed" or "shown")
end
function M.showAbout()
    J.record("showAbout")
end
return M
