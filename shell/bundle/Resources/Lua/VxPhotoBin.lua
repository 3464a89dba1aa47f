local M = {}
function M.makeFinalizedPhotoBinView(document)
    import("StandinJournal").record("makeFinalizedPhotoBinView", tostring(document))
    return nil
end
return M
