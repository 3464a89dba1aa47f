/*
 * Checks how DialogAnswers serves scripted replies by dialog kind, and how Alert, OpenPanel and
 * PageLayout act on them. Each test queues answers with queueForTest or through the
 * VXSTANDIN_ANSWERS environment variable. It then runs a dialog and compares the result with the
 * line the dialog writes to the Journal. The fixture clears the variable, the answer queue and the
 * journal before each test and restores the variable afterwards, so answers from the outer
 * environment or from an earlier test do not reach a dialog.
 */
#include "platform/appkit/DialogAnswers.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/appkit/Alert.h"
#include "platform/appkit/OpenPanel.h"
#include "platform/appkit/PageLayout.h"
#include "platform/foundation/Journal.h"
#include "platform/foundation/RunLoop.h"

namespace platform {
namespace {

class DialogAnswersTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* env = std::getenv("VXSTANDIN_ANSWERS");
        // Records whether the variable existed, not just its text, so TearDown can tell an unset
        // variable from one set to an empty string.
        had_ = env != nullptr;
        saved_ = env != nullptr ? env : "";
        ::unsetenv("VXSTANDIN_ANSWERS");
        DialogAnswers::resetForTest();
        Journal::clearForTest();
    }
    void TearDown() override {
        if (had_) {
            ::setenv("VXSTANDIN_ANSWERS", saved_.c_str(), 1);
        } else {
            ::unsetenv("VXSTANDIN_ANSWERS");
        }
        // Reset again so answers this test left unused are not served to the next test.
        DialogAnswers::resetForTest();
    }

    bool had_ = false;
    std::string saved_;
};

TEST_F(DialogAnswersTest, EnvironmentAnswersAreUsedInOrderPerKindAfterTheTestsOwn) {
    ::setenv("VXSTANDIN_ANSWERS", "confirm:1,openpanel:ok:/a:b,alert:2,openpanel:cancel,:x,nocolon,alert:", 1);
    // This answer is queued after the variable is set, yet it is served first: the test's own
    // answers come before the environment's.
    DialogAnswers::queueForTest("alert", "3");
    EXPECT_EQ(DialogAnswers::next("alert"), std::optional<std::string>("3"));
    EXPECT_EQ(DialogAnswers::next("alert"), std::optional<std::string>("2"));
    // The trailing "alert:" entry gives an empty string, which is still an answer rather than
    // nullopt.
    EXPECT_EQ(DialogAnswers::next("alert"), std::optional<std::string>(""));
    // Once a kind's answers run out, next returns nullopt, while other kinds keep their own
    // queues.
    EXPECT_EQ(DialogAnswers::next("alert"), std::nullopt);
    EXPECT_EQ(DialogAnswers::next("openpanel"), std::optional<std::string>("ok:/a:b"));
    EXPECT_EQ(DialogAnswers::next("openpanel"), std::optional<std::string>("cancel"));
    EXPECT_EQ(DialogAnswers::next("openpanel"), std::nullopt);
    EXPECT_EQ(DialogAnswers::next("pagelayout"), std::nullopt);
    EXPECT_EQ(DialogAnswers::next(""), std::nullopt);
}

TEST_F(DialogAnswersTest, AlertAnswersWithTheButtonChosenOrTheFirst) {
    struct Case {
        const char* name;
        const char* answer;  // null: nothing queued
        int buttons;
        long result;
        const char* journaled;
    };
    // The result is 1000 plus the zero-based index of the chosen button, but the journal records
    // the one-based number: "2" gives 1001 and "2". Any answer naming no existing button, whether
    // too large, zero or not a number, falls back to the first button, giving 1000 and "1".
    const Case cases[] = {
        {"nothing queued", nullptr, 2, 1000, "1"},       {"the second button", "2", 2, 1001, "2"},
        {"a button the alert lacks", "3", 2, 1000, "1"}, {"zero", "0", 2, 1000, "1"},
        {"not a number", "two", 2, 1000, "1"},           {"no buttons: the platform's OK", nullptr, 0, 1000, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Journal::clearForTest();
        if (c.answer != nullptr) {
            DialogAnswers::queueForTest("alert", c.answer);
        }
        Alert alert;
        alert.setMessageText("Message");
        alert.setInformativeText("Details");
        if (c.buttons >= 1) {
            alert.addButtonWithTitle("OK");
        }
        if (c.buttons >= 2) {
            alert.addButtonWithTitle("Cancel");
        }
        EXPECT_EQ(alert.runModal(), c.result);
        // With no buttons added, the journal still lists a single OK, the button the platform
        // supplies.
        const std::string buttons = c.buttons == 2 ? "OK\tCancel" : "OK";
        EXPECT_EQ(Journal::linesForTest(),
                  std::vector<std::string>{"alert\tmodal\tMessage\tDetails\t" + buttons + "\t" + c.journaled});
    }
}

TEST_F(DialogAnswersTest, OpenPanelAnswersOkWithTheShownFolderOrAChoiceAndCancelsOtherwise) {
    struct Case {
        const char* name;
        const char* answer;
        long result;
        std::vector<std::string> chosen;
    };
    // Only "ok" and "ok:<path>" confirm. Bare "ok" chooses the folder set by setDirectoryURL,
    // "ok:/elsewhere" chooses /elsewhere, and "ok:" with nothing after it cancels like any other
    // text. A cancelled panel has no URLs.
    const Case cases[] = {
        {"nothing queued", nullptr, OpenPanel::kCancel, {}},
        {"cancel", "cancel", OpenPanel::kCancel, {}},
        {"ok", "ok", OpenPanel::kOK, {"/data/Orvex"}},
        {"ok with a path", "ok:/elsewhere", OpenPanel::kOK, {"/elsewhere"}},
        {"ok with nothing after the colon", "ok:", OpenPanel::kCancel, {}},
        {"anything else", "yes", OpenPanel::kCancel, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Journal::clearForTest();
        if (c.answer != nullptr) {
            DialogAnswers::queueForTest("openpanel", c.answer);
        }
        OpenPanel panel;
        panel.setDirectoryURL("/data/Orvex");
        panel.setCanChooseFiles(false);
        panel.setCanChooseDirectories(true);
        panel.setCanCreateDirectories(false);
        panel.setAllowsMultipleSelection(false);
        panel.setPrompt("Allow");
        panel.setTitle("Title");
        EXPECT_EQ(panel.runModal(), c.result);
        EXPECT_EQ(panel.URLs(), c.chosen);
        EXPECT_EQ(Journal::linesForTest(),
                  std::vector<std::string>{
                      std::string("openPanel\t/data/Orvex\tTitle\tAllow\tfiles:NO\tdirectories:YES\t"
                                  "create:NO\tmultiple:NO\t") +
                      (c.result == OpenPanel::kOK ? "ok" : "cancel")});
    }
}

TEST_F(DialogAnswersTest, PageLayoutEndsOnTheNextTurnWithTheAnswer) {
    struct Case {
        const char* name;
        const char* answer;
        long returnCode;
        PrintInfo::Orientation orientation;
    };
    // "ok:landscape" confirms and turns the PrintInfo to landscape, while an unknown choice after
    // "ok:" cancels and leaves the orientation as it was.
    const Case cases[] = {
        {"nothing queued", nullptr, PageLayout::kCancel, PrintInfo::Orientation::Portrait},
        {"cancel", "cancel", PageLayout::kCancel, PrintInfo::Orientation::Portrait},
        {"ok", "ok", PageLayout::kOK, PrintInfo::Orientation::Portrait},
        {"ok choosing landscape", "ok:landscape", PageLayout::kOK, PrintInfo::Orientation::Landscape},
        {"an unknown choice cancels", "ok:sideways", PageLayout::kCancel, PrintInfo::Orientation::Portrait},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Journal::clearForTest();
        if (c.answer != nullptr) {
            DialogAnswers::queueForTest("pagelayout", c.answer);
        }
        PrintInfo info;
        long ended = -1;
        PageLayout().beginSheetWithPrintInfo(info, nullptr, [&](long code) { ended = code; });
        // The sheet does not end inside beginSheetWithPrintInfo, so the handler has not run yet.
        EXPECT_EQ(ended, -1);
        RunLoop::main().runInMode(RunLoop::kDefaultMode, 1.0);
        EXPECT_EQ(ended, c.returnCode);
        EXPECT_EQ(info.orientation, c.orientation);
        // The shown line reflects the PrintInfo as it was when the sheet began, so it reads
        // portrait even in the landscape case. The ended line carries the return code.
        EXPECT_EQ(Journal::linesForTest(),
                  (std::vector<std::string>{"pageLayout\tshown\t\tna-letter\tportrait",
                                            "pageLayout\tended\t" + std::to_string(c.returnCode)}));
    }
}

}  // namespace
}  // namespace platform
