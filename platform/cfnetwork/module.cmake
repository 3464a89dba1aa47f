pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# A session's exchanges decode coded bodies themselves (gzip and deflate by zlib, br by brotli).
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
find_package(ZLIB REQUIRED)
find_library(PACPARSER_LIBRARY pacparser REQUIRED)
project_link(platform_cfnetwork platform_foundation platform_dispatch PkgConfig::CURL PkgConfig::BROTLIDEC ZLIB::ZLIB
             ${PACPARSER_LIBRARY})
