pkg_check_modules(LUA51CXX REQUIRED IMPORTED_TARGET lua5.1-c++)
project_link(platform_vxkernel platform_foundation PkgConfig::LUA51CXX)
