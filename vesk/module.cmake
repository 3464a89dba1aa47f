find_package(Boost REQUIRED)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
project_link(vesk platform_foundation platform_dispatch platform_crypto platform_cfnetwork
             platform_urlsession Boost::headers PkgConfig::SQLITE3 PkgConfig::ZLIB)
