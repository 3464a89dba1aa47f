#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// A notification: its name and the object that posted it (null for none). The sender is an
// identity only; observers never reach the object through it.
struct Notification {
    std::string name;
    const void* sender = nullptr;
};

// The process's notification centre: observers register for a name, from one sender or from any,
// and every matching post calls them on the posting thread, in the order they registered.
//
// An observer removed while a post is delivering (by another observer, or by itself) is not called
// afterwards by that post; one added during a post is first called by the next post.
//
// Threads: main thread only, like every poster and observer of the application (changes found on
// other threads reach it through the main run loop first).
// Lifetime: defaultCenter() lives until the process ends. An observer's function is kept until it
// is removed; whoever registers removes before the objects the function uses go away.
class NotificationCenter {
public:
    using Observer = std::function<void(const Notification&)>;
    using Token = uint64_t;

    static NotificationCenter& defaultCenter();

    // Calls `observer` for every post of `name` from `sender`, or from any sender when `sender` is
    // null. The token removes it again; never 0.
    Token addObserver(const std::string& name, const void* sender, Observer observer);
    // Removing an unknown (or already removed) token does nothing.
    void removeObserver(Token token);
    void post(const std::string& name, const void* sender);

    size_t observerCountForTest() const { return observers_.size(); }

private:
    struct Entry {
        Token token;
        std::string name;
        const void* sender;
        Observer observer;
    };
    bool isRegistered(Token token) const;

    Token nextToken_ = 1;
    std::vector<Entry> observers_;
};

}  // namespace platform
