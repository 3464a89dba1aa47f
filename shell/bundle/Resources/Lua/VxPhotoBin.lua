-- The photo bin under the catalogue window. $VXSTANDIN_PHOTO_BIN_VIEW = "1" makes a view for it.
local M = {}
function M.makeFinalizedPhotoBinView(document)
    import("StandinJournal").record("makeFinalizedPhotoBinView", tostring(document))
    if os.getenv("VXSTANDIN_PHOTO_BIN_VIEW") == "1" then
        return import("StandinViews").make("photoBin")
    end
    return nil
end
return M
