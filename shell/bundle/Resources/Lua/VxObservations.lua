local J = import("StandinJournal")
local M = {}
function M.addPersistentObserver(variables, key, object, handler)
    J.record("addPersistentObserver", key, tostring(object), handler)
end
function M.removeObserver(observed, object)
    J.record("removeObserver", type(observed) == "table" and observed.path and "provider" or "variables",
             tostring(object))
end
return M
