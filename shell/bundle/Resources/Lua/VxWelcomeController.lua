local M = {}
function M.startIntro()
    import("StandinJournal").record("startIntro")
end
return M
