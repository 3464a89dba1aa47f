-- The URL is data: it is recorded, never evaluated.
local M = {}
function M.handleUrl(url)
    import("StandinJournal").record("url", url)
end
return M
