/*
 * Tests the application object against its collaborators: creating it by registered class name,
 * building it from a bundle's Info.plist and nib plist, the terminate sequence driven by the
 * delegate's reply, and dispatch of chosen menu items to the front document or the delegate after
 * validation. The fixture clears the journal and standard defaults and routes process exit into a
 * vector, so terminate paths are observed rather than ending the test binary. Several tests check
 * order through journal lines, and the final one checks which document controller becomes the
 * shared one.
 */
#include "platform/appkit/Application.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/appkit/Document.h"
#include "platform/appkit/DocumentController.h"
#include "platform/appkit/Menu.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/ClassRegistry.h"
#include "platform/foundation/Journal.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/TempDir.h"

namespace platform {
namespace {

// A delegate that answers terminate as the test says and records what it was told.
class ScriptedDelegate : public ApplicationDelegate {
public:
    std::string className() const override { return "ScriptedDelegate"; }
    void applicationDidFinishLaunching(Application&) override { calls.push_back("didFinishLaunching"); }
    // Records the question, then gives back whatever `reply` the case set, so each case decides
    // whether terminate goes on, is cancelled, or waits for a later answer.
    TerminateReply applicationShouldTerminate(Application&) override {
        calls.push_back("shouldTerminate");
        return reply;
    }
    void applicationWillTerminate(Application&) override { calls.push_back("willTerminate"); }

    // Left at Now by the posted-terminate test, so that terminate runs straight on to
    // willTerminate and exit.
    TerminateReply reply = TerminateReply::Now;
    // Compared whole against expected vectors, so both the order and the absence of calls are
    // checked.
    std::vector<std::string> calls;
};

// Overrides only the class name, which lets the bundle cases tell it apart from the default class,
// reported as "NSApplication".
class TestApplication : public Application {
public:
    std::string className() const override { return "TestApplication"; }
};

// A delegate whose initialiser gives nil.
class RefusingDelegate : public ApplicationDelegate {
public:
    // Stands for an initialiser giving nil; the bundle case using it expects an application that
    // has no delegate.
    bool init() override { return false; }
};

// Registers the three classes under the names the tests and plists use; where a test compares
// className(), the two strings must be the same.
ClassRegistrar<TestApplication> applicationRegistrar("TestApplication");
ClassRegistrar<ScriptedDelegate> delegateRegistrar("ScriptedDelegate");
ClassRegistrar<RefusingDelegate> refusingRegistrar("RefusingDelegate");

class ApplicationTest : public ::testing::Test {
protected:
    // The exit hook captures `this`, so TearDown clears it before the fixture goes; a later exit
    // would otherwise write into a destroyed vector.
    void SetUp() override {
        Journal::clearForTest();
        UserDefaults::resetStandardUserDefaultsForTest();
        Application::setProcessExitForTest([this](int status) { exits.push_back(status); });
    }
    void TearDown() override {
        Application::setProcessExitForTest(nullptr);
        UserDefaults::resetStandardUserDefaultsForTest();
    }

    testsupport::ScopedHome home_;
    std::vector<int> exits;
};

// A name that is registered but is no Application subclass gives null just as an unknown name
// does; shared() is expected to point at the object just created.
TEST_F(ApplicationTest, ClassesAreFoundByNameAndOfTheRightKind) {
    auto app = ClassRegistry::createAs<Application>("TestApplication");
    ASSERT_TRUE(app);
    EXPECT_EQ(app->className(), "TestApplication");
    EXPECT_EQ(Application::shared(), app.get());
    EXPECT_FALSE(ClassRegistry::createAs<Application>("ScriptedDelegate")) << "a delegate is no application";
    EXPECT_FALSE(ClassRegistry::createAs<Application>("NoSuchClass"));
}

TEST_F(ApplicationTest, BundleNamesThePrincipalClassAndTheDelegate) {
    struct Case {
        const char* name;
        const char* principal;  // nullptr: no NSPrincipalClass
        const char* nib;        // nullptr: no NSMainNibFile; "" a nib that is not there
        const char* delegate;   // nullptr: the nib names none
        bool made;
        const char* expectedClass;
        const char* expectedDelegate;  // nullptr: no delegate
    };
    // Only the "main nib missing" row expects no application: Info.plist names a nib with no file
    // behind it. An unknown principal class, or one that is no application, falls back to
    // "NSApplication".
    const Case cases[] = {
        {"both found", "TestApplication", "MainMenu", "ScriptedDelegate", true, "TestApplication", "ScriptedDelegate"},
        {"no principal class named", nullptr, "MainMenu", "ScriptedDelegate", true, "NSApplication",
         "ScriptedDelegate"},
        {"unknown principal class", "NoSuchApp", "MainMenu", "ScriptedDelegate", true, "NSApplication",
         "ScriptedDelegate"},
        {"principal class that is no application", "ScriptedDelegate", nullptr, nullptr, true, "NSApplication",
         nullptr},
        {"unknown delegate class", "TestApplication", "MainMenu", "NoSuchDelegate", true, "TestApplication", nullptr},
        {"delegate whose init gives nil", "TestApplication", "MainMenu", "RefusingDelegate", true, "TestApplication",
         nullptr},
        {"no main nib", "TestApplication", nullptr, nullptr, true, "TestApplication", nullptr},
        {"main nib missing", "TestApplication", "", nullptr, false, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory per case keeps plists written by earlier cases from being read by
        // later ones.
        testsupport::TempDir dir;
        const auto app = dir.path() / "Test.app";
        std::filesystem::create_directories(app / "Contents/Resources");
        PropertyList::Dictionary info{{"CFBundleIdentifier", PropertyList::string("com.example.test")}};
        if (c.principal) {
            info["NSPrincipalClass"] = PropertyList::string(c.principal);
        }
        if (c.nib) {
            // For the "" case the key names "Missing", and the write below is skipped, which
            // leaves a reference to a file that does not exist.
            info["NSMainNibFile"] = PropertyList::string(*c.nib ? c.nib : "Missing");
            PropertyList::Dictionary nib;
            if (c.delegate) {
                nib["delegate"] = PropertyList::string(c.delegate);
            }
            if (*c.nib) {
                // The nib lives at Contents/Resources/<nib>.nib.plist, e.g. MainMenu.nib.plist,
                // and its "delegate" key names the delegate class.
                ASSERT_TRUE(PropertyList::dictionary(nib).writeFileAtomically(
                    (app / "Contents/Resources" / (std::string(c.nib) + ".nib.plist")).string()));
            }
        }
        ASSERT_TRUE(PropertyList::dictionary(info).writeFileAtomically((app / "Contents/Info.plist").string()));

        auto made = Application::makeFromBundle(Bundle(app.string()));
        // ASSERT rather than EXPECT, so that a wrong null ends the case before `made` is
        // dereferenced.
        ASSERT_EQ(made != nullptr, c.made);
        if (!made) {
            continue;
        }
        EXPECT_EQ(made->className(), c.expectedClass);
        if (c.expectedDelegate) {
            ASSERT_NE(made->delegate(), nullptr);
            EXPECT_EQ(made->delegate()->className(), c.expectedDelegate);
        } else {
            EXPECT_EQ(made->delegate(), nullptr);
        }
    }
}

// laterAnswer -1 means replyToApplicationShouldTerminate is never called. Only Now and
// Later-then-yes reach willTerminate and an exit with status 0.
TEST_F(ApplicationTest, TerminateFollowsTheDelegatesReply) {
    struct Case {
        const char* name;
        TerminateReply reply;
        int laterAnswer;  // -1: no later answer; 0 NO; 1 YES
        std::vector<std::string> calls;
        bool exited;
    };
    const Case cases[] = {
        {"now", TerminateReply::Now, -1, {"shouldTerminate", "willTerminate"}, true},
        {"cancel", TerminateReply::Cancel, -1, {"shouldTerminate"}, false},
        {"later, then yes", TerminateReply::Later, 1, {"shouldTerminate", "willTerminate"}, true},
        {"later, then no", TerminateReply::Later, 0, {"shouldTerminate"}, false},
        {"later, no answer yet", TerminateReply::Later, -1, {"shouldTerminate"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture lives across all cases, so recorded exits are cleared each time round.
        exits.clear();
        Application app;
        auto delegate = std::make_unique<ScriptedDelegate>();
        delegate->reply = c.reply;
        // The raw pointer is taken before ownership moves into the application, so the calls can
        // still be read afterwards.
        ScriptedDelegate* d = delegate.get();
        app.setDelegate(std::move(delegate));
        app.terminate(nullptr);
        // Waiting is expected exactly when the reply was Later, and it ends once an answer is
        // given.
        EXPECT_EQ(app.isWaitingForTerminateReply(), c.reply == TerminateReply::Later);
        if (c.laterAnswer >= 0) {
            app.replyToApplicationShouldTerminate(c.laterAnswer == 1);
            EXPECT_FALSE(app.isWaitingForTerminateReply());
        }
        EXPECT_EQ(d->calls, c.calls);
        EXPECT_EQ(!exits.empty(), c.exited);
        for (int status : exits) {
            EXPECT_EQ(status, 0);
        }
    }
}

// A second terminate while a reply is pending must not ask again, and a second answer must not
// exit again, so exactly one 0 is recorded.
TEST_F(ApplicationTest, TerminateWhileAReplyIsPendingAsksNothingNew) {
    Application app;
    auto delegate = std::make_unique<ScriptedDelegate>();
    delegate->reply = TerminateReply::Later;
    ScriptedDelegate* d = delegate.get();
    app.setDelegate(std::move(delegate));
    app.terminate(nullptr);
    app.terminate(nullptr);
    EXPECT_EQ(d->calls, std::vector<std::string>{"shouldTerminate"});
    app.replyToApplicationShouldTerminate(true);
    app.replyToApplicationShouldTerminate(true);  // a reply nobody waits for changes nothing
    EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(ApplicationTest, PostedTerminateRunsOnTheMainLoopAndEndsTheProcessAfterWillTerminate) {
    Application app;
    auto delegate = std::make_unique<ScriptedDelegate>();
    ScriptedDelegate* d = delegate.get();
    app.setDelegate(std::move(delegate));
    Application::postTerminate();
    EXPECT_TRUE(d->calls.empty()) << "nothing happens before the loop's next turn";
    // A zero timeout runs the loop for a single turn, which is enough for the posted terminate to
    // run to exit.
    RunLoop::main().runInMode(RunLoop::kDefaultMode, 0.0);
    EXPECT_EQ(d->calls, (std::vector<std::string>{"shouldTerminate", "willTerminate"}));
    EXPECT_EQ(exits, std::vector<int>{0});
    auto lines = Journal::linesForTest();
    // Gives a line's index, or lines.size() when the line is absent. The last check relies on
    // this: without it, a missing "exit\t0" would still pass the comparison before it.
    auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
    EXPECT_LT(at("terminate"), at("applicationShouldTerminate\t1"));
    EXPECT_LT(at("applicationShouldTerminate\t1"), at("applicationWillTerminate"));
    EXPECT_LT(at("applicationWillTerminate"), at("exit\t0"));
    EXPECT_LT(at("exit\t0"), static_cast<long>(lines.size()));
}

// A delegate with menu actions of its own that validates its items: "off:" is disabled.
class ValidatingDelegate : public ApplicationDelegate, public MenuItemValidation {
public:
    // Records the sender's tool tip when the sender is a MenuItem, which shows that the chosen
    // item itself is passed as sender.
    bool respondsToSelector(std::string_view s) const override { return s == "on:" || s == "off:" || s == "both:"; }
    bool performSelector(std::string_view s, Object* sender) override {
        const auto* item = dynamic_cast<const MenuItem*>(sender);
        performed.push_back(std::string(s) + (item != nullptr ? " tip=" + item->toolTip : " no item"));
        return true;
    }
    // Records each action it is asked about, and disables only "off:".
    bool validateMenuItem(const MenuItem& item) override {
        validated.push_back(item.action);
        return item.action != "off:";
    }
    std::vector<std::string> performed;
    std::vector<std::string> validated;
};

// A document answering "both:" too, and validating nothing of its own.
class FrontDocument : public Document {
public:
    // Answers only "both:", and disables it when `enabled` is false.
    bool respondsToSelector(std::string_view s) const override { return s == "both:"; }
    bool performSelector(std::string_view s, Object*) override {
        performed.push_back(std::string(s));
        return true;
    }
    bool validateUserInterfaceItem(std::string_view action) const override { return action != "both:" || enabled; }
    bool enabled = true;
    std::vector<std::string> performed;
};

// Each case expects a single journal line "action<TAB>selector<TAB>outcome", where outcome is
// handled, disabled or unhandled. An open front document is tried before the delegate, and only
// its own validation applies.
TEST_F(ApplicationTest, ChosenMenuItemsAreValidatedByTheirTargetBeforeTheirActionRuns) {
    DocumentController controller;
    Application app;
    auto delegate = std::make_unique<ValidatingDelegate>();
    ValidatingDelegate* d = delegate.get();
    app.setDelegate(std::move(delegate));
    MenuItem on("On", "on:");
    on.toolTip = "https://example.org/tip";
    struct Case {
        const char* name;
        MenuItem item;
        bool documentOpen;
        bool documentEnabled;
        bool result;
        const char* journal;
        std::vector<std::string> delegatePerformed;
        std::vector<std::string> documentPerformed;
    };
    const Case cases[] = {
        // clang-format off
        {"enabled: runs with the item as sender", on, false, true, true, "action\ton:\thandled",
         {"on: tip=https://example.org/tip"}, {}},
        {"disabled: does not run", MenuItem("Off", "off:"), false, true, false, "action\toff:\tdisabled", {}, {}},
        {"no target", MenuItem("None", "none:"), false, true, false, "action\tnone:\tunhandled", {}, {}},
        {"no action", MenuItem("Label"), false, true, false, "action\t\tunhandled", {}, {}},
        {"the front document comes before the delegate", MenuItem("Both", "both:"), true, true, true,
         "action\tboth:\thandled", {}, {"both:"}},
        {"and its validation decides, not the delegate's", MenuItem("Both", "both:"), true, false, false,
         "action\tboth:\tdisabled", {}, {}},
        {"without a document the delegate takes it", MenuItem("Both", "both:"), false, true, true,
         "action\tboth:\thandled", {"both: tip="}, {}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so that exactly one action line is expected.
        Journal::clearForTest();
        d->performed.clear();
        auto document = std::make_shared<FrontDocument>();
        document->enabled = c.documentEnabled;
        if (c.documentOpen) {
            controller.addDocument(document);
        }
        EXPECT_EQ(app.performMenuItem(c.item), c.result);
        EXPECT_EQ(Journal::linesForTest(), std::vector<std::string>{c.journal});
        EXPECT_EQ(d->performed, c.delegatePerformed);
        EXPECT_EQ(document->performed, c.documentPerformed);
        // Removed at the end of each case so that the next case starts without a front document.
        controller.removeDocument(document.get());
    }
    // "terminate:" is expected to resolve to the application itself; performing it records a
    // single exit with status 0.
    EXPECT_EQ(app.targetForAction("terminate:"), &app);
    EXPECT_TRUE(app.performMenuItem(MenuItem("Quit", "terminate:")));
    EXPECT_EQ(exits, std::vector<int>{0});
}

// Path lookup follows titles through submenus, so a path that goes on past an item with no submenu
// ("Print…", then "Deeper") gives null.
TEST_F(ApplicationTest, MenuItemsAreFoundByTitlePathOrActionAndTheBarIsJournaledAfterLaunch) {
    Application app;
    auto file = std::make_shared<Menu>("File");
    MenuItem print("Print…", "printDocument:");
    print.keyEquivalent = "p";
    // Journaled as the decimal 1048576, the value of 1 << 20.
    print.keyEquivalentModifierMask = 1u << 20;
    file->addItem(print);
    // Journaled as "-" in the menu path, as the expected lines below show.
    file->addItem(MenuItem("", "", true));
    auto recent = std::make_shared<Menu>("Open Recent");
    recent->addItem(MenuItem("Clear Menu", "clearRecentDocuments:"));
    file->addItem(MenuItem("Open Recent", "", false, recent));
    auto bar = std::make_shared<Menu>("MainMenu");
    bar->addItem(MenuItem("File", "", false, file));
    app.setMainMenu(bar);

    const MenuItem* byPath = app.mainMenuItemWithPath({"File", "Open Recent", "Clear Menu"});
    ASSERT_NE(byPath, nullptr);
    EXPECT_EQ(byPath->action, "clearRecentDocuments:");
    EXPECT_EQ(app.mainMenuItemWithPath({"File", "Nothing"}), nullptr);
    EXPECT_EQ(app.mainMenuItemWithPath({"File", "Print…", "Deeper"}), nullptr);
    EXPECT_EQ(app.mainMenuItemWithAction("clearRecentDocuments:"), byPath);
    EXPECT_EQ(app.mainMenuItemWithAction("nothing:"), nullptr);

    Journal::clearForTest();
    app.finishLaunching();
    auto lines = Journal::linesForTest();
    // rfind(prefix, 0) == 0 is a prefix test, so only lines beginning with "menubar" are kept.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return l.rfind("menubar", 0) != 0; }),
                lines.end());
    EXPECT_EQ(lines,
              (std::vector<std::string>{"menubar\tFile\t\t0\t", "menubar\tFile/Print…\tp\t1048576\tprintDocument:",
                                        "menubar\tFile/-\t\t0\t", "menubar\tFile/Open Recent\t\t0\t",
                                        "menubar\tFile/Open Recent/Clear Menu\t\t0\tclearRecentDocuments:"}));
}

// The first controller constructed becomes the shared one and a second does not replace it; once
// both are destroyed, the shared one is null again.
TEST_F(ApplicationTest, FirstDocumentControllerBecomesTheSharedOne) {
    EXPECT_EQ(DocumentController::sharedDocumentController(), nullptr);
    {
        DocumentController first;
        DocumentController second;
        EXPECT_EQ(DocumentController::sharedDocumentController(), &first);
    }
    EXPECT_EQ(DocumentController::sharedDocumentController(), nullptr);
}

}  // namespace
}  // namespace platform
