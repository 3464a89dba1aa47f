#pragma once

#include <string>

namespace testsupport {

// Bodies in the content codings a server may name, made here so that a scripted answer can carry
// any of them (and lie about which one it is).

// One gzip member (RFC 1952), made by zlib.
std::string gzipCoded(const std::string& data);

// The zlib format ("deflate" as servers send it, RFC 1950).
std::string deflateCoded(const std::string& data);

// A brotli stream (RFC 7932) that holds `data` in stored meta-blocks: valid for every decoder,
// and needs no encoder on the machine.
std::string brotliCoded(const std::string& data);

}  // namespace testsupport
