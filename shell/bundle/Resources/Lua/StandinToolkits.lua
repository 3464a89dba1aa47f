-- The application's toolkits by identifier, with their titles.
return {
    ["com.orvex.vx.library"] = "Library",
    ["com.orvex.vx.develop"] = "Develop",
    ["com.orvex.vx.print"] = "Print",
}
