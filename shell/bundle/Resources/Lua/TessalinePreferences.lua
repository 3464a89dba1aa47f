local M = {}
function M.showPrefsWindow()
    import("StandinJournal").record("showPrefsWindow")
end
return M
