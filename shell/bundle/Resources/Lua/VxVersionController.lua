local J = import("StandinJournal")
local M = {}
function M.checkVersionNow()
    J.record("checkVersionNow")
end
function M.goToWhatsNewInTessalineURL()
    J.record("goToWhatsNewInTessalineURL")
end
return M
