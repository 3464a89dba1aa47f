-- The application's toolkits by identifier, with their titles. The print toolkit prints the
-- catalogue itself when asked.
return {
    ["com.orvex.vx.library"] = "Library",
    ["com.orvex.vx.develop"] = "Develop",
    ["com.orvex.vx.print"] = {
        title = "Print",
        printDocument = function(self)
            import("StandinJournal").record("printDocument", self.title)
        end,
    },
}
