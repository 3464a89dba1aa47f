pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
project_link(platform_foundation PkgConfig::PLIST Threads::Threads)
