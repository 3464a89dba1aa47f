local M = {}
function M.runImportDialogForFiles(paths)
    import("StandinJournal").record("runImportDialogForFiles", unpack(paths))
end
return M
