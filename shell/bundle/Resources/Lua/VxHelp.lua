local M = {}
function M.openPage_home()
    import("StandinJournal").record("openPage_home")
end
return M
