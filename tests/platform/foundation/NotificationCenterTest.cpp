/*
 * Tests how the notification center delivers posts. An observer registered with a sender hears
 * only that sender's posts of its name, and one registered with a null sender hears every post of
 * the name. A name with no observers is ignored. Removing an observer takes effect even partway
 * through a post, and an observer added during a post first hears the next one.
 */
#include "platform/foundation/NotificationCenter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

TEST(NotificationCenterTest, ObserversHearTheirNameFromTheirSenderOrFromAny) {
    NotificationCenter center;
    int a = 0;
    int b = 0;
    std::vector<std::string> heard;
    center.addObserver("changed", &a, [&](const Notification& n) { heard.push_back("from a only"); });
    center.addObserver("changed", nullptr, [&](const Notification& n) {
        heard.push_back(n.sender == &a ? "any, sent by a" : n.sender == &b ? "any, sent by b" : "any, no sender");
    });
    center.addObserver("other", nullptr, [&](const Notification&) { heard.push_back("other"); });

    center.post("changed", &a);
    center.post("changed", &b);
    center.post("changed", nullptr);
    center.post("unheard", &a);
    // Observers run in the order they were added; the one tied to a ignores the posts from b and
    // from nullptr.
    EXPECT_EQ(heard, (std::vector<std::string>{"from a only", "any, sent by a", "any, sent by b", "any, no sender"}));
}

TEST(NotificationCenterTest, RemovedObserversHearNothingMoreEvenDuringAPost) {
    NotificationCenter center;
    std::vector<std::string> heard;
    NotificationCenter::Token second = 0;
    NotificationCenter::Token self = 0;
    // The first removes itself and the one after it; the one after it must not be called.
    self = center.addObserver("n", nullptr, [&](const Notification&) {
        heard.push_back("first");
        center.removeObserver(self);
        center.removeObserver(second);
    });
    second = center.addObserver("n", nullptr, [&](const Notification&) { heard.push_back("second"); });
    center.addObserver("n", nullptr, [&](const Notification&) {
        heard.push_back("third");
        // Added during a post: heard from the next post on.
        center.addObserver("n", nullptr, [&](const Notification&) { heard.push_back("late"); });
    });
    center.post("n", nullptr);
    // second was removed by first before its turn, so it is skipped; late is missing because it
    // was added during this post.
    EXPECT_EQ(heard, (std::vector<std::string>{"first", "third"}));
    heard.clear();
    center.post("n", nullptr);
    // Each post runs third, which adds another late observer, so after two posts there are two;
    // only the one added during the first post is heard here.
    EXPECT_EQ(heard, (std::vector<std::string>{"third", "late"}));
    center.removeObserver(12345);  // unknown: nothing
    center.removeObserver(self);   // already removed: nothing
    // What remains is third plus the two late observers, one added during each post.
    EXPECT_EQ(center.observerCountForTest(), 3u);
}

}  // namespace
}  // namespace platform
