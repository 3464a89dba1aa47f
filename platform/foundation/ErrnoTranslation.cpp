/*
 * Translates Linux errno and resolver codes into the platform numbering by searching fixed tables,
 * and builds POSIX-domain errors from the result. The errno table pairs each name with the
 * platform number, so the Linux value comes from the headers at build time. Codes missing from a
 * table are moved above kLinuxOnlyErrnoBase so they stay apart from every translated code.
 */
#include "platform/foundation/ErrnoTranslation.h"

#include <netdb.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace platform {

namespace {

// linuxCode is the value from the Linux headers; platform is the number the platform uses for the
// same name.
struct Translation {
    int linuxCode;
    long platform;
};

// Every errno both systems know, by name. Numbers 1-10 and 12-34 are the same on both, but are
// listed too so that the table is the whole truth.
constexpr Translation kErrno[] = {
    {EPERM, 1},
    {ENOENT, 2},
    {ESRCH, 3},
    {EINTR, 4},
    {EIO, 5},
    {ENXIO, 6},
    {E2BIG, 7},
    {ENOEXEC, 8},
    {EBADF, 9},
    {ECHILD, 10},
    {EDEADLK, 11},
    {ENOMEM, 12},
    {EACCES, 13},
    {EFAULT, 14},
    {ENOTBLK, 15},
    {EBUSY, 16},
    {EEXIST, 17},
    {EXDEV, 18},
    {ENODEV, 19},
    {ENOTDIR, 20},
    {EISDIR, 21},
    {EINVAL, 22},
    {ENFILE, 23},
    {EMFILE, 24},
    {ENOTTY, 25},
    {ETXTBSY, 26},
    {EFBIG, 27},
    {ENOSPC, 28},
    {ESPIPE, 29},
    {EROFS, 30},
    {EMLINK, 31},
    {EPIPE, 32},
    {EDOM, 33},
    {ERANGE, 34},
    {EAGAIN, 35},
    {EINPROGRESS, 36},
    {EALREADY, 37},
    {ENOTSOCK, 38},
    {EDESTADDRREQ, 39},
    {EMSGSIZE, 40},
    {EPROTOTYPE, 41},
    {ENOPROTOOPT, 42},
    {EPROTONOSUPPORT, 43},
    {ESOCKTNOSUPPORT, 44},
    // Linux has one number for "not supported" (ENOTSUP == EOPNOTSUPP); it reaches us from
    // sockets, so it takes the socket meaning.
    {EOPNOTSUPP, 102},
    {EPFNOSUPPORT, 46},
    {EAFNOSUPPORT, 47},
    {EADDRINUSE, 48},
    {EADDRNOTAVAIL, 49},
    {ENETDOWN, 50},
    {ENETUNREACH, 51},
    {ENETRESET, 52},
    {ECONNABORTED, 53},
    {ECONNRESET, 54},
    {ENOBUFS, 55},
    {EISCONN, 56},
    {ENOTCONN, 57},
    {ESHUTDOWN, 58},
    {ETOOMANYREFS, 59},
    {ETIMEDOUT, 60},
    {ECONNREFUSED, 61},
    {ELOOP, 62},
    {ENAMETOOLONG, 63},
    {EHOSTDOWN, 64},
    {EHOSTUNREACH, 65},
    {ENOTEMPTY, 66},
    {EUSERS, 68},
    {EDQUOT, 69},
    {ESTALE, 70},
    {EREMOTE, 71},
    {ENOLCK, 77},
    {ENOSYS, 78},
    {EOVERFLOW, 84},
    {ECANCELED, 89},
    {EIDRM, 90},
    {ENOMSG, 91},
    {EILSEQ, 92},
    {EBADMSG, 94},
    {EMULTIHOP, 95},
    {ENODATA, 96},
    {ENOLINK, 97},
    {ENOSR, 98},
    {ENOSTR, 99},
    {EPROTO, 100},
    {ETIME, 101},
    {ENOTRECOVERABLE, 104},
    {EOWNERDEAD, 105},
};

// Resolver codes guarded by #ifdef are left out where the C library does not define them, and
// those codes then take the base-offset path.
constexpr Translation kEai[] = {
#ifdef EAI_ADDRFAMILY
    {EAI_ADDRFAMILY, 1},
#endif
    {EAI_AGAIN, 2},      {EAI_BADFLAGS, 3}, {EAI_FAIL, 4},      {EAI_FAMILY, 5},  {EAI_MEMORY, 6},
#ifdef EAI_NODATA
    {EAI_NODATA, 7},
#endif
    {EAI_NONAME, 8},     {EAI_SERVICE, 9},  {EAI_SOCKTYPE, 10}, {EAI_SYSTEM, 11}, {EAI_OVERFLOW, 14},
};

}  // namespace

// Linear search with the first match winning; ECONNRESET, for example, yields 54 whatever its
// Linux value.
long posixCodeFromErrno(int linuxErrno) {
    for (const auto& t : kErrno) {
        if (t.linuxCode == linuxErrno) {
            return t.platform;
        }
    }
    // An unlisted errno such as 200 becomes 1200; labs keeps a negative input above the base as
    // well.
    return kLinuxOnlyErrnoBase + std::labs(static_cast<long>(linuxErrno));
}

long addrInfoFailureFromEai(int linuxEaiCode) {
    for (const auto& t : kEai) {
        if (t.linuxCode == linuxEaiCode) {
            return t.platform;
        }
    }
    // glibc's EAI codes are negative, so labs makes an unlisted -200 come out as 1200.
    return kLinuxOnlyErrnoBase + std::labs(static_cast<long>(linuxEaiCode));
}

Error posixError(int linuxErrno, std::map<std::string, std::string> userInfo) {
    return Error(kPOSIXErrorDomain, posixCodeFromErrno(linuxErrno), std::move(userInfo));
}

}  // namespace platform
