pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# A session's exchanges decode coded bodies themselves (gzip and deflate by zlib, br by brotli).
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
find_package(ZLIB REQUIRED)
find_library(PACPARSER_LIBRARY pacparser REQUIRED)
project_link(platform_cfnetwork platform_foundation platform_dispatch PkgConfig::CURL PkgConfig::BROTLIDEC ZLIB::ZLIB)

# The program a PAC script runs in (platform/cfnetwork/ProxyAutoConfiguration.h says why, and how
# it is found: beside the running executable unless VESK_PAC_HELPER names it). It alone links
# libpacparser. It is built before the library, so that every program of the build that links the
# library finds it: the test binaries beside it in tests/, the benches through bench/'s copy.
add_executable(vesk-pac-helper ${CMAKE_SOURCE_DIR}/platform/cfnetwork/pachelper/main.cpp)
target_include_directories(vesk-pac-helper PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(vesk-pac-helper PRIVATE ${PROJECT_WARNINGS})
target_link_libraries(vesk-pac-helper PRIVATE ${PACPARSER_LIBRARY})
set_target_properties(vesk-pac-helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(platform_cfnetwork vesk-pac-helper)
