#pragma once

#include <cstdint>
#include <string>

#include "vesk/xplat/core/Mutex.h"

namespace vesk {

// The proxy settings of one engine: the credentials the client gives for an authenticating
// system proxy, and whether automatic proxy discovery works.
//
// Threads: the client's thread sets the credentials through the engine at any time; worker
//   threads read them for a proxy-authentication retry and read and write the auto-detect flag.
// Locks: `mutex` (recursive) guards every field; nothing is called out while it is held.
// Lifetime: owned by the engine, which outlives its transfers.
//
// The password is never logged.
class ProxyConfig {
public:
    ProxyConfig() = default;
    virtual ~ProxyConfig() = default;
    ProxyConfig(const ProxyConfig&) = delete;
    ProxyConfig& operator=(const ProxyConfig&) = delete;

    // Stores both lists when `servers` is not empty; otherwise logs a WARN line, changes nothing
    // and returns false.
    bool setServerLists(const std::string& servers, const std::string& bypass);
    // Copies, so that a concurrent change cannot leave a reader with a dangling reference.
    std::string getServerList() const;
    std::string getBypassList() const;

    void setIsSecure(bool secure);
    bool isSecure() const;

    // Stores both when `user` is not empty; otherwise logs a WARN line, keeps the earlier
    // credentials and returns false.
    bool setCredentials(const std::string& user, const std::string& password);
    void getCredentials(std::string& user, std::string& password) const;
    // A secure proxy with a user name.
    bool hasCredentials() const;
    bool isValid() const { return true; }

    void setAutodetectAvailable(bool available);
    bool getAutodetectAvailable() const;

    std::string getHost() const;
    uint32_t getPort() const;

private:
    mutable Mutex mutex;
    std::string serverList;
    std::string bypassList;
    std::string host;
    uint32_t port = 0;
    std::string user;
    std::string password;
    bool secure = false;  // `isSecure`; renamed because the accessor has that name
    bool autodetectAvailable = true;
};

}  // namespace vesk
