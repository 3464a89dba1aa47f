/*
 * Starts a real squid child on a loopback port and gives tests its endpoint and access log. The
 * constructor first writes the password file, hands the temporary folder to the squid user, then
 * calls startOnce up to five times until the child runs; each attempt takes a new port and
 * rewrites squid.conf. failure_ is set only when htpasswd or squid is missing, or when no attempt
 * answered. accessLog reads the log file squid writes into the same folder.
 */
#include "tests/support/SquidPeer.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/CommandLineTool.h"
#include "tests/support/Eventually.h"

namespace testsupport {

namespace {

using namespace std::chrono_literals;

// The helper program names are appended straight after this prefix, so the trailing slash is
// needed.
const char* const kHelpers = "/usr/lib/squid/";

// Run as root, squid drops to the "proxy" user before it opens its logs and starts its helpers:
// the folder must be that user's.
void handOverToSquidUser(const std::filesystem::path& dir) {
    // Only root can change owners, so other runs leave the folder as it is; a missing "proxy" user
    // is skipped the same way.
    if (::geteuid() != 0) return;
    const passwd* user = ::getpwnam("proxy");
    if (user == nullptr) return;
    // Every file and folder below dir is handed over, and failures of chown are ignored.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        (void)::chown(entry.path().c_str(), user->pw_uid, user->pw_gid);
    }
    (void)::chown(dir.c_str(), user->pw_uid, user->pw_gid);
}

}  // namespace

SquidPeer::SquidPeer(Authentication authentication, std::string user, std::string password, std::string guardedPaths) {
    if (!writeCredentials(authentication, user, password)) return;
    handOverToSquidUser(dir_.path());
    // startOnce returns false only when squid cannot be launched at all, which ends the loop at
    // once; otherwise the loop stops as soon as an attempt leaves the child running.
    for (int attempt = 0; attempt < 5 && !process_.running(); ++attempt) {
        if (!startOnce(authentication, guardedPaths)) return;
    }
    // An empty failure_ here means the tools were there but no attempt answered, so squid's own
    // output and cache log are kept as the reason.
    if (!process_.running() && failure_.empty()) {
        failure_ = "squid did not answer: " + readWholeFile(dir_ / "squid.stderr") + readWholeFile(dir_ / "cache.log");
    }
}

SquidPeer::~SquidPeer() = default;

// Returns false with failure_ set when the Basic password file cannot be made; None writes nothing
// and succeeds.
bool SquidPeer::writeCredentials(Authentication authentication, const std::string& user, const std::string& password) {
    if (authentication == Authentication::Basic) {
        try {
            const auto result =
                runCommandLineTool({"htpasswd", "-b", "-c", "-m", (dir_ / "htpasswd").string(), user, password});
            if (result.exitStatus != 0) {
                failure_ = "htpasswd failed";
                return false;
            }
        } catch (const std::runtime_error&) {
            failure_ = "htpasswd is not installed";
            return false;
        }
    } else if (authentication == Authentication::Digest) {
        // digest_file_auth reads "user:password" lines.
        std::ofstream(dir_ / "digest") << user << ":" << password << "\n";
    }
    return true;
}

bool SquidPeer::startOnce(Authentication authentication, const std::string& guardedPaths) {
    // A fresh port on each attempt, so a retry after the previous port was taken elsewhere can
    // succeed.
    port_ = freeLoopbackPort();
    const std::string d = dir_.str() + "/";
    std::ofstream conf(d + "squid.conf");
    conf << "http_port 127.0.0.1:" << port_ << "\n"
         << "pid_filename " << d << "squid.pid\n"
         << "cache_log " << d << "cache.log\n"
         << "access_log stdio:" << d << "access.log squid\n"
         << "cache_store_log none\n"
         << "cache deny all\n"
         << "coredump_dir " << d << "\n"
         << "shutdown_lifetime 0 seconds\n"
         << "visible_hostname peers.test\n"
         << "forwarded_for delete\n"
         << "via off\n"
         << "pinger_enable off\n"
         << "netdb_filename none\n"
         << "logfile_rotate 0\n"
         << "acl loopback src 127.0.0.1\n"
         << "acl loopbackTarget dst 127.0.0.1\n";
    // The helper reads the credential file that writeCredentials wrote for the same scheme.
    if (authentication == Authentication::Basic) {
        conf << "auth_param basic program " << kHelpers << "basic_ncsa_auth " << d << "htpasswd\n"
             << "auth_param basic children 2 startup=1\n"
             << "auth_param basic realm peers\n";
    } else if (authentication == Authentication::Digest) {
        conf << "auth_param digest program " << kHelpers << "digest_file_auth " << d << "digest\n"
             << "auth_param digest children 2 startup=1\n"
             << "auth_param digest realm peers\n";
    }
    // Without guarded paths every request needs credentials; with, say, "^/private", only requests
    // whose path matches are asked for them, all others pass unauthenticated.
    if (authentication != Authentication::None && guardedPaths.empty()) {
        conf << "acl authed proxy_auth REQUIRED\n"
             << "http_access deny !authed\n";
    } else if (authentication != Authentication::None) {
        conf << "acl authed proxy_auth REQUIRED\n"
             << "acl guarded urlpath_regex " << guardedPaths << "\n"
             << "http_access deny guarded !authed\n";
    }
    // Nothing but loopback servers, whatever a test asks for.
    conf << "http_access deny !loopbackTarget\n"
         << "http_access allow loopback\n"
         << "http_access deny all\n";
    // Closing flushes the file before squid reads it.
    conf.close();
    // Again, because squid.conf and files of earlier attempts are new since the constructor's
    // call.
    handOverToSquidUser(dir_.path());

    // The only false return, which stops the constructor's retries.
    if (!process_.start({"squid", "-N", "-f", d + "squid.conf"}, dir_.path(), {}, d + "squid.stderr")) {
        failure_ = "squid is not installed";
        return false;
    }
    // A peer that exited (a port taken in the meantime) or never answered is tried again. Whoever
    // took the port answers too until squid gives up on it, so the answer counts only once squid
    // has written that it listens there itself.
    const std::string listening = "local=" + endpoint() + " ";
    const bool listens =
        process_.waitUntilAnswers(port_, "/", 20s) &&
        eventually([&] { return readWholeFile(dir_ / "cache.log").find(listening) != std::string::npos; }, 5s, 10ms);
    // A stopped child is not running, so the constructor tries again; true is still returned
    // because squid itself was found.
    if (!listens) process_.stop();
    return true;
}

std::string SquidPeer::endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

// Rereads the whole file on each pass and drops blank lines; count 0 returns at once, and at the
// deadline the lines found so far are returned even if fewer than count.
std::vector<std::string> SquidPeer::accessLog(size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::vector<std::string> lines;
        std::istringstream text(readWholeFile(dir_ / "access.log"));
        std::string line;
        while (std::getline(text, line)) {
            if (!line.empty()) lines.push_back(line);
        }
        if (lines.size() >= count || std::chrono::steady_clock::now() >= deadline) return lines;
        std::this_thread::sleep_for(10ms);  // squid has no signal for a written line
    }
}

}  // namespace testsupport
