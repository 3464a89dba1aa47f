/*
 * Decides what a request does with a response head and keeps that request's replay bookkeeping.
 * decide is the pure table, failureReason shapes the error text, and onResponseHead runs decide
 * against the member state, then updates the pending flag and the count.
 */
#include "vesk/mac/RequestReplayPolicy.h"

RequestReplayPolicy::Verdict RequestReplayPolicy::decide(const ResponseHead& head, bool replayPending,
                                                         int32_t replays) {
    // Below 400 a ranged download must get 206. A 200 counts only for the transfer's first range;
    // a 200 for a later range is ignored.
    if (head.status < 400) {
        if (!head.rangedDownload || head.status == 206) {
            return Verdict::Accept;
        }
        return head.startsWithTheTransfer ? Verdict::AcceptWholeResource : Verdict::IgnoreOutOfRange;
    }
    // A 416 for the first range falls through to the failing cases unless that range starts at
    // zero in a transfer that is not a range transfer.
    if (head.status == 416 && head.rangedDownload) {
        if (!head.startsWithTheTransfer) {
            return Verdict::IgnoreRangeNotSatisfiable;
        }
        if (head.rangeStartsAtZero && !head.rangeTransfer) {
            return Verdict::RestartAsWholeDownload;
        }
    }
    // Only a redirected request is played again after a failing status.
    const int32_t limit = head.redirected ? kMaxReplays : 0;
    // Example: redirected, pending, 5 replays gives 5 < 5 false, so FailAfterReplays. Not
    // redirected and pending gives limit 0, so FailAfterReplays at once.
    if (!replayPending || replays < limit) {
        return head.status == 407 ? Verdict::TryProxyCredentials : Verdict::Fail;
    }
    return Verdict::FailAfterReplays;
}

std::string RequestReplayPolicy::failureReason(Verdict verdict, vesk_http_status status,
                                               const std::string& statusLine) {
    // Only 407 and 401 have their own retry text; every other status keeps its status line.
    if (verdict == Verdict::FailAfterReplays) {
        if (status == 407) {
            return "407 Proxy Authentication Required (retry failed)\n";
        }
        if (status == 401) {
            return "401 Unauthorized (retry failed)\n";
        }
    }
    return statusLine;
}

RequestReplayPolicy::Verdict RequestReplayPolicy::onResponseHead(const ResponseHead& head) {
    const Verdict verdict = decide(head, pending_, replays_);
    switch (verdict) {
        case Verdict::Accept:
        case Verdict::AcceptWholeResource:
        case Verdict::TryProxyCredentials:
        case Verdict::Fail:
        case Verdict::FailAfterReplays:
            pending_ = false;
            break;
        case Verdict::RestartAsWholeDownload:
            pending_ = true;
            // The replay loop counts it when it has played it; this one does not count.
            --replays_;
            break;
        // Ignored responses leave both the pending flag and the count untouched.
        case Verdict::IgnoreOutOfRange:
        case Verdict::IgnoreRangeNotSatisfiable:
            break;
    }
    return verdict;
}
