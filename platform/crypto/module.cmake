pkg_check_modules(LIBCRYPTO REQUIRED IMPORTED_TARGET libcrypto)
project_link(platform_crypto PkgConfig::LIBCRYPTO)
