/*
 * Checks when the shell's document controller records a document as recent, and when it includes
 * the debug menu. The first test drives a private controller subclass with documents that either
 * answer the recent-list question or do not. It then checks that the shared controller from the
 * fixture keeps nothing. The second test rewrites a user default and reads the shared controller's
 * answer for each value.
 */
#include "shell/VxDuskmereDocumentController.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/appkit/Document.h"
#include "tests/shell/ShellFixture.h"

namespace {

// A document that may answer shouldAddToRecentDocumentsList.
class RecentAnswering : public platform::Document {
public:
    RecentAnswering(bool responds, bool answer) : responds_(responds), answer_(answer) {}
    // Claims the selector only when responds_ is set; otherwise the base class answers, so a
    // document built with responds false acts as one without the method even though the override
    // exists.
    bool respondsToSelector(std::string_view s) const override {
        return (responds_ && s == "shouldAddToRecentDocumentsList") || platform::Document::respondsToSelector(s);
    }
    bool shouldAddToRecentDocumentsList() const override { return answer_; }

private:
    bool responds_;
    bool answer_;
};

// The platform's recent list with room for entries, to see what the controller would add.
class RoomyController : public VxDuskmereDocumentController {
public:
    // Ten slots are enough for each case's path to appear in the list; the test adds three.
    int maximumRecentDocumentCount() const override { return 10; }
};

class VxDuskmereDocumentControllerTest : public ShellFixture {};

TEST_F(VxDuskmereDocumentControllerTest, ADocumentThatSaysNoIsNotNotedAsRecent) {
    RoomyController controller;  // not the shared one; only its own list matters here
    struct Case {
        const char* name;
        bool responds;
        bool answer;
        bool noted;
    };
    // A document that does not answer is still noted, so the third case expects true although its
    // answer is false.
    const Case cases[] = {
        {"answers NO", true, false, false},
        {"answers YES", true, true, true},
        {"does not answer (whatever it would say)", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto document = std::make_shared<RecentAnswering>(c.responds, c.answer);
        // The path is built from the case name, so each case looks only for its own entry in a
        // list that grows across the cases.
        const std::string path = std::string("/catalogues/") + c.name + ".tscat";
        document->setFileURL(path);
        controller.noteNewRecentDocument(*document);
        const auto& recent = controller.recentDocumentURLs();
        EXPECT_EQ(std::find(recent.begin(), recent.end(), path) != recent.end(), c.noted);
    }
    // The application's own controller keeps no recent list at all.
    auto document = std::make_shared<RecentAnswering>(true, true);
    document->setFileURL("/catalogues/x.tscat");
    // The shared controller leaves its list empty even for a document that says yes, while it
    // still claims to add documents to the recent list.
    documentController_->noteNewRecentDocument(*document);
    EXPECT_TRUE(documentController_->recentDocumentURLs().empty());
    EXPECT_TRUE(documentController_->shouldAddToRecentDocumentsList());
}

TEST_F(VxDuskmereDocumentControllerTest, TheDebugMenuIsLeftOutOnlyWhenTheIdeIsDisabled) {
    struct Case {
        const char* name;
        platform::PropertyList disableIDE;
        bool included;
    };
    // Both a boolean true and the string YES count as disabling; an absent value and NO keep the
    // menu.
    const Case cases[] = {
        {"not set", platform::PropertyList(), true},
        {"NO", platform::PropertyList::boolean(false), true},
        {"YES", platform::PropertyList::boolean(true), false},
        {"the text YES", platform::PropertyList::string("YES"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes the key again, the first with an empty property list standing for no
        // value.
        platform::UserDefaults::standardUserDefaults().setObject("disableIDE", c.disableIDE);
        EXPECT_EQ(documentController_->includeDebugMenu(), c.included);
    }
}

}  // namespace
