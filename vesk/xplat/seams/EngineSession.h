#pragma once

namespace vesk {

// What the engine needs of the session object of the session network stack: the engine creates it
// at creation and invalidates it at shutdown. The session stack's own session class implements it.
//
// Threads: `invalidate` is called once, from the thread that shuts the engine down.
class EngineSession {
public:
    virtual ~EngineSession() = default;
    // Cancels every task of the session and stops its delegate queue; may be called twice.
    virtual void invalidate() = 0;
};

}  // namespace vesk
