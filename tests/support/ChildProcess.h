#pragma once

#include <functional>
#include <string>

namespace testsupport {

// Runs `body` in a forked child of the test process and returns the text it returned, so that a
// test can reach states it must not enter itself: a user without root's rights, a mount namespace
// of its own. The child ends with _exit and never returns into the test framework.
//
// What a child may do: the child has only the calling thread, so `body` must not wait for any
// thread the test started before (servers, workers). File and engine calls that need no thread are
// fine.
//
// Results: the body's text; "SKIP: <why>" when the child's set-up is not permitted here;
// "CHILD FAILED: <why>" when the child did not end normally. Every wait is bounded by the child's
// own end; a child that has not ended after `limitSeconds` is killed.
struct ChildSetup {
    // Give up root (uid and gid 65534) before the body runs; nothing is done when not root.
    bool dropRoot = false;
    // Mount a tmpfs of `tmpfsBytes` bytes at this folder in a mount namespace of the child's own,
    // so that nothing outside the child sees it.
    std::string tmpfsAt;
    size_t tmpfsBytes = 64 * 1024;
    unsigned limitSeconds = 60;
};

std::string runInChild(const ChildSetup& setup, const std::function<std::string()>& body);

}  // namespace testsupport
