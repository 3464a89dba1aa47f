-- Installs toolkits among opened files; a ".tstoolkit" needs a restart. Every path is given back
-- for the import.
local J = import("StandinJournal")
local M = {}
function M.installToolkits(paths, flag)
    J.record("installToolkits", unpack(paths))
    local restart = false
    for _, p in ipairs(paths) do
        if p:sub(-10) == ".tstoolkit" then
            restart = true
        end
    end
    return restart, paths
end
function M.mustRestartDialog()
    J.record("mustRestartDialog")
end
return M
