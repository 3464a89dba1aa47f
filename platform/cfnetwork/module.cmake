pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
find_library(PACPARSER_LIBRARY pacparser REQUIRED)
project_link(platform_cfnetwork platform_foundation platform_dispatch PkgConfig::CURL ${PACPARSER_LIBRARY})
