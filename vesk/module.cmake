find_package(Boost REQUIRED)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
# The digests a download records with its chunks (vesk/xplat/core/ChunkDigest.h).
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
project_link(vesk platform_foundation platform_dispatch platform_crypto platform_cfnetwork
             platform_urlsession Boost::headers PkgConfig::SQLITE3 PkgConfig::ZLIB PkgConfig::XXHASH)

# Every vesk::Mutex records its holder, so that the helpers that must run under a lock can assert
# it (Mutex::assertHeld). Debug builds always check; this keeps the checks in the optimised builds
# the tests run in. A shipping build may turn it off.
option(VESK_LOCK_CHECKS "Check lock ownership in optimised builds too" ON)
if(VESK_LOCK_CHECKS)
  target_compile_definitions(vesk PUBLIC VESK_LOCK_CHECKS=1)
endif()
