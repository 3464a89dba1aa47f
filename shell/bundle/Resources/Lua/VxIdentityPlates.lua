local M = {}
function M.showMainDialog(document)
    import("StandinJournal").record("showMainDialog", tostring(document))
end
return M
