/*
 * Table-driven tests of RequestReplayPolicy. The static decide maps a response head, whether a
 * replay is pending and the replay count to one Verdict, and failureReason builds the text a
 * failure carries. An instance tracks one request's replay state through askForReplay,
 * onResponseHead, replayed, playFailed and shouldPlayAgain. Helpers build response heads with only
 * the fields a row needs.
 */
#include "vesk/mac/RequestReplayPolicy.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Head = RequestReplayPolicy::ResponseHead;
using Verdict = RequestReplayPolicy::Verdict;

Head head(vesk_http_status status) {
    Head h;
    h.status = status;
    return h;
}
// A head for a ranged download; in the tables, only the 416 rows set atZero or rangeTransfer.
Head ranged(vesk_http_status status, bool startsWithTheTransfer, bool atZero = false, bool rangeTransfer = false) {
    Head h = head(status);
    h.rangedDownload = true;
    h.startsWithTheTransfer = startsWithTheTransfer;
    h.rangeStartsAtZero = atZero;
    h.rangeTransfer = rangeTransfer;
    return h;
}
Head redirected(vesk_http_status status) {
    Head h = head(status);
    h.redirected = true;
    return h;
}

TEST(RequestReplayPolicyTest, EveryResponseHeadHasOneVerdict) {
    // Read together, the 407 rows show the limits. A first 407 may be retried with proxy
    // credentials, and a second one with a replay pending fails. After a redirect, 4 replays still
    // allow the credentials and 5 do not. A 416 restarts as a whole download only for the ranged
    // download's first range that starts at zero and is not a range transfer.
    const struct {
        const char* name;
        Head head;
        bool replayPending;
        int32_t replays;
        Verdict verdict;
    } rows[] = {
        {"200", head(200), false, 0, Verdict::Accept},
        {"399", head(399), false, 0, Verdict::Accept},
        {"200 ends a pending replay", head(200), true, 3, Verdict::Accept},
        {"206 to a range", ranged(206, false), false, 0, Verdict::Accept},
        {"200 to the range the transfer starts with", ranged(200, true), false, 0, Verdict::AcceptWholeResource},
        {"200 to a later range", ranged(200, false), false, 0, Verdict::IgnoreOutOfRange},
        {"400", head(400), false, 0, Verdict::Fail},
        {"404 with a replay pending but not redirected", head(404), true, 0, Verdict::FailAfterReplays},
        {"401 is never replayed", head(401), false, 0, Verdict::Fail},
        {"407 may be replayed with credentials", head(407), false, 0, Verdict::TryProxyCredentials},
        {"407 again after the replay", head(407), true, 0, Verdict::FailAfterReplays},
        {"407 after a redirect below the limit", redirected(407), true, 4, Verdict::TryProxyCredentials},
        {"407 after a redirect at the limit", redirected(407), true, 5, Verdict::FailAfterReplays},
        {"500 after a redirect, nothing pending", redirected(500), false, 9, Verdict::Fail},
        {"416 to a later range", ranged(416, false), false, 0, Verdict::IgnoreRangeNotSatisfiable},
        {"416 from zero of a whole download", ranged(416, true, true), false, 0, Verdict::RestartAsWholeDownload},
        {"416 from zero of a range transfer", ranged(416, true, true, true), false, 0, Verdict::Fail},
        {"416 from a later start the transfer starts with", ranged(416, true, false), false, 0, Verdict::Fail},
        {"416 to a request that is not ranged", head(416), false, 0, Verdict::Fail},
    };
    for (const auto& row : rows) {
        // SCOPED_TRACE names the row in any failure, since all rows share one EXPECT.
        SCOPED_TRACE(row.name);
        EXPECT_EQ(RequestReplayPolicy::decide(row.head, row.replayPending, row.replays), row.verdict);
    }
}

TEST(RequestReplayPolicyTest, FailuresCarryTheStatusLineUnlessTheReplaysRanOut) {
    // The same status line is passed for every row, so the 401 reason can only come from the
    // status code itself.
    const std::string line = "HTTP/1.1 407 Proxy Authentication Required";
    // Fail and TryProxyCredentials keep the status line as it is. FailAfterReplays rewrites it as
    // code, phrase and "(retry failed)" with a newline for 401 and 407, but keeps the line for
    // 404.
    const struct {
        Verdict verdict;
        vesk_http_status status;
        std::string reason;
    } rows[] = {
        {Verdict::Fail, 407, line},
        {Verdict::TryProxyCredentials, 407, line},
        {Verdict::FailAfterReplays, 407, "407 Proxy Authentication Required (retry failed)\n"},
        {Verdict::FailAfterReplays, 401, "401 Unauthorized (retry failed)\n"},
        {Verdict::FailAfterReplays, 404, line},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status);
        EXPECT_EQ(RequestReplayPolicy::failureReason(row.verdict, row.status, line), row.reason);
    }
}

// The state of one request: a restart asks for a replay that does not count; an accepted or
// failed response ends a pending replay; an ignored one leaves it; a failed play ends it.
TEST(RequestReplayPolicyTest, VerdictsMoveTheReplayState) {
    const struct {
        const char* name;
        Head head;
        bool pendingBefore;
        bool pendingAfter;
        // The restart as a whole download sets the count to -1 and leaves a replay pending, so the
        // replay it brings takes the count back to zero.
        int32_t replaysAfter;
    } rows[] = {
        {"accepted", head(200), true, false, 0},
        {"failed", head(500), true, false, 0},
        {"credentials to try", head(407), false, false, 0},
        {"restarted as a whole download", ranged(416, true, true), false, true, -1},
        {"ignored", ranged(200, false), true, true, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RequestReplayPolicy policy;
        // A pending replay is set up by asking for one before the head arrives.
        if (row.pendingBefore) {
            policy.askForReplay();
        }
        policy.onResponseHead(row.head);
        EXPECT_EQ(policy.isReplayPending(), row.pendingAfter);
        EXPECT_EQ(policy.replays(), row.replaysAfter);
    }
    // A failed play stops replaying even though a replay was asked for.
    RequestReplayPolicy failedPlay;
    failedPlay.askForReplay();
    failedPlay.playFailed();
    EXPECT_FALSE(failedPlay.shouldPlayAgain());
}

// The loop tests the count before each replay: a request that asks every time is played at most
// six more times; the restart as a whole download is not counted.
TEST(RequestReplayPolicyTest, ReplaysStopAfterSixAndTheRestartIsNotCounted) {
    // Asking every time allows six plays; restarting first allows seven, since the restart's
    // replay starts the count from -1.
    const struct {
        const char* name;
        bool restartFirst;
        int replays;
    } rows[] = {{"always asking", false, 6}, {"a restart first", true, 7}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RequestReplayPolicy policy;
        if (row.restartFirst) {
            policy.onResponseHead(ranged(416, true, true));
        } else {
            policy.askForReplay();
        }
        int played = 0;
        // played < 100 bounds the loop if the policy never stops; each pass records a replay and
        // asks for the next one, as a request that keeps failing would.
        while (policy.shouldPlayAgain() && played < 100) {
            ++played;
            policy.replayed();
            policy.askForReplay();
        }
        EXPECT_EQ(played, row.replays);
    }
}

}  // namespace
