#pragma once

#include <cstdint>
#include <string>

#include "vesk/xplat/api/vesk_http.h"

// What a request does with the head of a response, and whether it plays its exchange again.
//
// The decision is one pure function of the response head and the replay state (`decide`), so that
// every case stands in one table; the request applies the verdict (resets its sink, logs, raises
// the HTTP-status error with `failureReason`). The object keeps the replay state of one request:
// whether a replay is pending and how many replays were played.
//
// Threads: one request's worker only. Lifetime: a member of its request.
class RequestReplayPolicy {
public:
    // A redirected request may be played this often after its first play; the count is tested
    // before each replay, so at most kMaxReplays + 1 replays follow the first play.
    static constexpr int32_t kMaxReplays = 5;

    // What the decision needs to know of one response head.
    struct ResponseHead {
        vesk_http_status status = 0;  // after the transfer's filter
        bool rangedDownload = false;
        // The request's range starts where the transfer's range starts.
        bool startsWithTheTransfer = false;
        bool rangeStartsAtZero = false;
        // The transfer asked for a range of its own (not a whole resource cut into ranges).
        bool rangeTransfer = false;
        // A retry URL is set and the exchange's final URL differs from it.
        bool redirected = false;
    };

    enum class Verdict {
        // Below 400: the exchange goes on with the response.
        Accept,
        // A ranged download got the whole resource for the range the transfer starts with: the
        // sink takes it from offset 0 and the exchange goes on.
        AcceptWholeResource,
        // A ranged download got the whole resource for a later range: the response is ignored.
        IgnoreOutOfRange,
        // 416 for a later range: ignored, without an error.
        IgnoreRangeNotSatisfiable,
        // 416 from the start of a transfer that is not a range transfer: played again as a whole
        // download; the replay is not counted.
        RestartAsWholeDownload,
        // 407: played again with proxy credentials when they can be applied, else as Fail.
        TryProxyCredentials,
        // The status fails the request, the status line as reason.
        Fail,
        // A replay was pending and the count has reached the limit: the status fails the request
        // with the "(retry failed)" reasons.
        FailAfterReplays,
    };

    // The verdict for `head`, given whether a replay is pending and how many were played. Pure.
    static Verdict decide(const ResponseHead& head, bool replayPending, int32_t replays);
    // The reason of the HTTP-status error that a Fail or FailAfterReplays verdict raises.
    static std::string failureReason(Verdict verdict, vesk_http_status status, const std::string& statusLine);

    // Decides for `head` with this request's state and applies the verdict to it: a response that
    // is accepted or fails ends a pending replay; a restart asks for one that does not count.
    Verdict onResponseHead(const ResponseHead& head);
    // The proxy credentials of a 407 could be applied: the exchange is played again.
    void askForReplay() { pending_ = true; }
    // A play that failed asks for nothing more.
    void playFailed() { pending_ = false; }
    // Whether the replay loop plays the exchange again; `replayed` counts one that was played.
    bool shouldPlayAgain() const { return pending_ && replays_ <= kMaxReplays; }
    void replayed() { ++replays_; }

    bool isReplayPending() const { return pending_; }
    int32_t replays() const { return replays_; }

private:
    bool pending_ = false;
    int32_t replays_ = 0;
};
