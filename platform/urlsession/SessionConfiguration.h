#pragma once

#include "platform/dispatch/StartThread.h"

namespace platform::urlsession {

// How a URL session carries its tasks. Every session is ephemeral: nothing is cached and no
// cookie is kept, in memory or on disk.
struct SessionConfiguration {
    // At most this many connections to one host at once (0: no limit); more tasks wait for one.
    long httpMaximumConnectionsPerHost = 6;
    // Seconds a task may go without data arriving or leaving before it fails with
    // NSURLErrorTimedOut; a request's own timeoutInterval takes its place. 0: no limit.
    double timeoutIntervalForRequest = 60;
    // Network threads that carry the session's tasks, each with its own share of the per-host
    // connections (a task stays on the thread it started on). 0: one for each eight connections a
    // host may have (each four with eight processors or more), at most one for each processor the
    // thread that creates the session may run on and at most four; a session without a per-host
    // limit counts as one that may have 32. Never more than the per-host limit.
    long networkThreadCount = 0;
    // Starts every thread of the session: its network threads, its delegate queue's and its body
    // readers (and the one that destroys it where a network thread cannot); plain threads when
    // empty. The session's owner runs its own code on them (the delegate, the body streams).
    dispatch::StartThread startThread;

    static SessionConfiguration ephemeralSessionConfiguration() { return SessionConfiguration(); }
};

}  // namespace platform::urlsession
