/*
 * Accessors for one engine's proxy settings, each taking the recursive mutex for just its own read
 * or write and handing back copies. The setters of the server lists and of the credentials check
 * the required string before locking, so a refused call logs its warning outside the lock and
 * leaves both stored values as they were.
 */
#include "vesk/xplat/core/ProxyConfig.h"

#include "vesk/xplat/api/vesk_log.h"

namespace vesk {

bool ProxyConfig::setServerLists(const std::string& servers, const std::string& bypass) {
    if (servers.empty()) {
        VESK_LOG_WARN("Empty server list specified for manual proxy");
        return false;
    }
    MutexGuard guard(mutex);
    serverList = servers;
    bypassList = bypass;
    return true;
}

std::string ProxyConfig::getServerList() const {
    MutexGuard guard(mutex);
    return serverList;
}

std::string ProxyConfig::getBypassList() const {
    MutexGuard guard(mutex);
    return bypassList;
}

void ProxyConfig::setIsSecure(bool isSecure) {
    MutexGuard guard(mutex);
    secure = isSecure;
}

bool ProxyConfig::isSecure() const {
    MutexGuard guard(mutex);
    return secure;
}

bool ProxyConfig::setCredentials(const std::string& newUser, const std::string& newPassword) {
    if (newUser.empty()) {
        VESK_LOG_WARN("Empty username specified for secure manual proxy");
        return false;
    }
    MutexGuard guard(mutex);
    user = newUser;
    password = newPassword;
    return true;
}

// Reads both under one lock, so the pair always comes from the same setCredentials call.
void ProxyConfig::getCredentials(std::string& userOut, std::string& passwordOut) const {
    MutexGuard guard(mutex);
    userOut = user;
    passwordOut = password;
}

bool ProxyConfig::hasCredentials() const {
    MutexGuard guard(mutex);
    // False while the proxy is not secure, even if a user name was stored earlier.
    return secure && !user.empty();
}

void ProxyConfig::setAutodetectAvailable(bool available) {
    MutexGuard guard(mutex);
    autodetectAvailable = available;
}

bool ProxyConfig::getAutodetectAvailable() const {
    MutexGuard guard(mutex);
    return autodetectAvailable;
}

std::string ProxyConfig::getHost() const {
    MutexGuard guard(mutex);
    return host;
}

uint32_t ProxyConfig::getPort() const {
    MutexGuard guard(mutex);
    return port;
}

}  // namespace vesk
