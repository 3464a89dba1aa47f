/*
 * Checks that Linux errno values are translated to the platform's POSIX error numbers, so errors
 * built from them read as they would natively. Names both systems share must give the platform
 * number. Linux-only values, zero and negative inputs are moved above kLinuxOnlyErrnoBase so they
 * cannot collide. Each errno from 1 to 133 must give a distinct positive code, and getaddrinfo
 * failures must give the platform's resolver numbers.
 */
#include "platform/foundation/ErrnoTranslation.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <set>

namespace {

using platform::addrInfoFailureFromEai;
using platform::kLinuxOnlyErrnoBase;
using platform::posixCodeFromErrno;

// One row: a name for the trace, the value on this system, and the code expected after
// translation.
struct ErrnoCase {
    const char* name;
    int linuxErrno;
    long platformCode;
};

// The numbers the platform's own headers give these names.
const ErrnoCase kErrnoTable[] = {
    {"EPERM", EPERM, 1},
    {"ENOENT", ENOENT, 2},
    {"EINTR", EINTR, 4},
    {"EIO", EIO, 5},
    {"EBADF", EBADF, 9},
    {"EDEADLK", EDEADLK, 11},
    {"EACCES", EACCES, 13},
    {"EBUSY", EBUSY, 16},
    {"EEXIST", EEXIST, 17},
    {"ENODEV", ENODEV, 19},
    {"ENOTDIR", ENOTDIR, 20},
    {"EISDIR", EISDIR, 21},
    {"EINVAL", EINVAL, 22},
    {"ENFILE", ENFILE, 23},
    {"EMFILE", EMFILE, 24},
    {"ENOTTY", ENOTTY, 25},
    {"ETXTBSY", ETXTBSY, 26},
    {"EFBIG", EFBIG, 27},
    {"ENOSPC", ENOSPC, 28},
    {"ESPIPE", ESPIPE, 29},
    {"EROFS", EROFS, 30},
    {"EMLINK", EMLINK, 31},
    {"EPIPE", EPIPE, 32},
    {"EAGAIN", EAGAIN, 35},
    {"EINPROGRESS", EINPROGRESS, 36},
    {"EALREADY", EALREADY, 37},
    {"ENOTSOCK", ENOTSOCK, 38},
    {"EDESTADDRREQ", EDESTADDRREQ, 39},
    {"EMSGSIZE", EMSGSIZE, 40},
    {"EPROTOTYPE", EPROTOTYPE, 41},
    {"ENOPROTOOPT", ENOPROTOOPT, 42},
    {"EPROTONOSUPPORT", EPROTONOSUPPORT, 43},
    {"ESOCKTNOSUPPORT", ESOCKTNOSUPPORT, 44},
    {"EPFNOSUPPORT", EPFNOSUPPORT, 46},
    {"EAFNOSUPPORT", EAFNOSUPPORT, 47},
    {"EADDRINUSE", EADDRINUSE, 48},
    {"EADDRNOTAVAIL", EADDRNOTAVAIL, 49},
    {"ENETDOWN", ENETDOWN, 50},
    {"ENETUNREACH", ENETUNREACH, 51},
    {"ENETRESET", ENETRESET, 52},
    {"ECONNABORTED", ECONNABORTED, 53},
    {"ECONNRESET", ECONNRESET, 54},
    {"ENOBUFS", ENOBUFS, 55},
    {"EISCONN", EISCONN, 56},
    {"ENOTCONN", ENOTCONN, 57},
    {"ESHUTDOWN", ESHUTDOWN, 58},
    {"ETOOMANYREFS", ETOOMANYREFS, 59},
    {"ETIMEDOUT", ETIMEDOUT, 60},
    {"ECONNREFUSED", ECONNREFUSED, 61},
    {"ELOOP", ELOOP, 62},
    {"ENAMETOOLONG", ENAMETOOLONG, 63},
    {"EHOSTDOWN", EHOSTDOWN, 64},
    {"EHOSTUNREACH", EHOSTUNREACH, 65},
    {"ENOTEMPTY", ENOTEMPTY, 66},
    {"EDQUOT", EDQUOT, 69},
    {"ENOLCK", ENOLCK, 77},
    {"ENOSYS", ENOSYS, 78},
    {"EOVERFLOW", EOVERFLOW, 84},
    {"ECANCELED", ECANCELED, 89},
    {"EILSEQ", EILSEQ, 92},
    {"EPROTO", EPROTO, 100},
    {"EOPNOTSUPP", EOPNOTSUPP, 102},
    {"ENOTSUP (same number as EOPNOTSUPP)", ENOTSUP, 102},
};

TEST(ErrnoTranslationTest, ErrnoNamesGetThePlatformNumbers) {
    for (const auto& c : kErrnoTable) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(posixCodeFromErrno(c.linuxErrno), c.platformCode);
        // posixError puts the translated code in the POSIX domain and keeps the given user info.
        const platform::Error error = platform::posixError(c.linuxErrno, {{"k", "v"}});
        EXPECT_EQ(error.domain(), platform::kPOSIXErrorDomain);
        EXPECT_EQ(error.code(), c.platformCode);
        EXPECT_EQ(error.userInfoValue("k"), "v");
    }
}

// Linux numbers that the platform uses for something else must not come through unchanged: Linux
// 54 (EXFULL) would otherwise read as a connection reset.
TEST(ErrnoTranslationTest, LinuxOnlyErrnoCannotCollide) {
    // Zero maps to the base itself, and a negative input is shifted by its magnitude, so -5 gives
    // kLinuxOnlyErrnoBase + 5.
    const ErrnoCase cases[] = {
        {"EXFULL", EXFULL, kLinuxOnlyErrnoBase + EXFULL},
        {"ECHRNG", ECHRNG, kLinuxOnlyErrnoBase + ECHRNG},
        {"ENOMEDIUM", ENOMEDIUM, kLinuxOnlyErrnoBase + ENOMEDIUM},
        {"EKEYEXPIRED", EKEYEXPIRED, kLinuxOnlyErrnoBase + EKEYEXPIRED},
        {"zero", 0, kLinuxOnlyErrnoBase},
        {"negative", -5, kLinuxOnlyErrnoBase + 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(posixCodeFromErrno(c.linuxErrno), c.platformCode);
    }
}

TEST(ErrnoTranslationTest, EveryErrnoMapsToADistinctCode) {
    std::set<long> seen;
    // Each integer from 1 to 133 must give a positive code not given before; a repeat would make
    // two different errors indistinguishable, as the EXFULL example above shows.
    for (int e = 1; e < 134; ++e) {
        SCOPED_TRACE(e);
        const long code = posixCodeFromErrno(e);
        EXPECT_GT(code, 0);
        EXPECT_TRUE(seen.insert(code).second) << "code " << code << " given twice";
    }
}

TEST(ErrnoTranslationTest, ResolverCodesGetThePlatformNumbers) {
    // An unknown resolver code is moved above the base by its magnitude, like a negative errno:
    // -1000 gives kLinuxOnlyErrnoBase + 1000.
    const ErrnoCase cases[] = {
        {"EAI_AGAIN", EAI_AGAIN, 2},
        {"EAI_NONAME", EAI_NONAME, 8},
        {"EAI_BADFLAGS", EAI_BADFLAGS, 3},
        {"EAI_FAIL", EAI_FAIL, 4},
        {"EAI_FAMILY", EAI_FAMILY, 5},
        {"EAI_MEMORY", EAI_MEMORY, 6},
        {"EAI_SERVICE", EAI_SERVICE, 9},
        {"EAI_SOCKTYPE", EAI_SOCKTYPE, 10},
        {"EAI_SYSTEM", EAI_SYSTEM, 11},
        {"EAI_OVERFLOW", EAI_OVERFLOW, 14},
        {"unknown", -1000, kLinuxOnlyErrnoBase + 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(addrInfoFailureFromEai(c.linuxErrno), c.platformCode);
    }
}

}  // namespace
