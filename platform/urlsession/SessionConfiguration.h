#pragma once

namespace platform::urlsession {

// How a URL session carries its tasks. Every session is ephemeral: nothing is cached and no
// cookie is kept, in memory or on disk.
struct SessionConfiguration {
    // At most this many connections to one host at once (0: no limit); more tasks wait for one.
    long httpMaximumConnectionsPerHost = 6;
    // Seconds a task may go without data arriving or leaving before it fails with
    // NSURLErrorTimedOut; a request's own timeoutInterval takes its place. 0: no limit.
    double timeoutIntervalForRequest = 60;

    static SessionConfiguration ephemeralSessionConfiguration() { return SessionConfiguration(); }
};

}  // namespace platform::urlsession
