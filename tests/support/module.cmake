# The loopback HTTP server gzips scripted bodies.
find_package(ZLIB REQUIRED)
target_link_libraries(test_support PUBLIC ZLIB::ZLIB)
