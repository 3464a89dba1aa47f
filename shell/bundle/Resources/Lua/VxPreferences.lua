local M = {}
function M.synchronize()
    import("StandinJournal").record("synchronize")
end
return M
