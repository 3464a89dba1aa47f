local M = {}
function M.show()
    import("StandinJournal").record("show")
end
return M
