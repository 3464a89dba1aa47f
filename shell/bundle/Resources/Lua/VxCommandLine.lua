-- "-runLua <code>": the code given on the command line, run as a chunk.
local M = {}
function M.runLuaFragment(source)
    import("StandinJournal").record("runLuaFragment", source)
    assert(loadstring(source))()
end
return M
