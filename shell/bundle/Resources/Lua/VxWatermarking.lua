local M = {}
function M.showDialog()
    import("StandinJournal").record("showDialog")
end
return M
