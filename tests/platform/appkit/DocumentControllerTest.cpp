/*
 * Exercises DocumentController against a bundle whose Info.plist the fixture writes into a
 * temporary directory. That plist declares two types: NoteDocument for the "note" extension, with
 * a document class, and ImageDocument for jpg and png, without one. NoteDocument is registered by
 * name so the controller can make it from the plist's NSDocumentClass entry. The tests cover type
 * lookup by extension, and opening, reusing and closing a document. They also check that a failure
 * is reported through an Error when the caller gives one, or otherwise as an alert line in the
 * Journal.
 */
#include "platform/appkit/DocumentController.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/appkit/Document.h"
#include "platform/appkit/WindowController.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/ClassRegistry.h"
#include "platform/foundation/Journal.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/TempDir.h"

namespace platform {
namespace {

class NoteDocument : public Document {
public:
    std::string className() const override { return "NoteDocument"; }
    std::string windowNibName() const override { return "note_window"; }
    // Fails for any path containing "corrupt", which lets a test reach the corrupt-file error
    // without a real file.
    bool readFromFile(const std::string& path, const std::string&) override {
        return path.find("corrupt") == std::string::npos;
    }
    void windowControllerDidLoadNib(WindowController& controller) override {
        // The autosave name is the document's file URL, so closing saves the frame under "NSWindow
        // Frame " followed by that URL.
        controller.setWindowFrameAutosaveName(fileURL());
    }
};

// The registered name matches the NSDocumentClass value in the plist, which is how the controller
// finds this class.
ClassRegistrar<NoteDocument> noteDocumentRegistrar("NoteDocument");

class DocumentControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::filesystem::path app = bundle_.path() / "Test.app";
        std::filesystem::create_directories(app / "Contents");
        PropertyList::Dictionary note{{"CFBundleTypeName", PropertyList::string("NoteDocument")},
                                      {"CFBundleTypeExtensions", PropertyList::array({PropertyList::string("note")})},
                                      {"NSDocumentClass", PropertyList::string("NoteDocument")}};
        // ImageDocument has no NSDocumentClass, so its files get a type but cannot be opened.
        PropertyList::Dictionary image{{"CFBundleTypeName", PropertyList::string("ImageDocument")},
                                       {"CFBundleTypeExtensions", PropertyList::array({PropertyList::string("jpg"),
                                                                                       PropertyList::string("png")})}};
        PropertyList::dictionary({{"CFBundleIdentifier", PropertyList::string("com.example.test")},
                                  {"CFBundleDocumentTypes", PropertyList::array({PropertyList::dictionary(note),
                                                                                 PropertyList::dictionary(image)})}})
            .writeFileAtomically((app / "Contents/Info.plist").string());
        // Points the main bundle at the written app so type lookup reads this plist.
        Bundle::setMainBundleForTest(app.string());
        // Defaults are reset before and after each test, since closing a document writes its
        // window frame there.
        UserDefaults::resetStandardUserDefaultsForTest();
        Journal::clearForTest();
    }
    void TearDown() override { UserDefaults::resetStandardUserDefaultsForTest(); }

    // True when any journal line equals the given text exactly.
    bool journalHas(const std::string& line) {
        auto lines = Journal::linesForTest();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    testsupport::ScopedHome home_;
    testsupport::TempDir bundle_;
};

TEST_F(DocumentControllerTest, TypeComesFromTheExtensionWithoutRegardToCase) {
    DocumentController controller;
    struct Case {
        const char* path;
        const char* type;
    };
    // Extensions match regardless of case. "/a/.note" counts as a name with no extension, so it
    // gets no type, like an unknown extension or an empty path.
    const Case cases[] = {{"/a/b.note", "NoteDocument"},
                          {"/a/B.NOTE", "NoteDocument"},
                          {"/a/c.jpg", "ImageDocument"},
                          {"/a/c.PNG", "ImageDocument"},
                          {"/a/d.txt", ""},
                          {"/a/noextension", ""},
                          {"/a/.note", ""},
                          {"", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Error error;
        EXPECT_EQ(controller.typeForContentsOfURL(c.path, &error), c.type);
        // The error is filled in exactly when no type is found.
        EXPECT_EQ(error.domain().empty(), std::string(c.type) != "");
    }
}

TEST_F(DocumentControllerTest, OpeningMakesShowsAndReusesTheDocument) {
    DocumentController controller;
    Error error;
    auto document = controller.openDocumentWithContentsOfURL("/notes/My.note", true, &error);
    ASSERT_NE(document, nullptr) << error.description();
    EXPECT_EQ(document->className(), "NoteDocument");
    EXPECT_EQ(document->fileType(), "NoteDocument");
    // The shown-window line carries the nib name and the file name without its extension.
    EXPECT_TRUE(journalHas("window\tshown\tnote_window\tMy"));
    // Opening the same URL again returns the existing document instead of making a second one, and
    // the recent list holds the URL once.
    EXPECT_EQ(controller.openDocumentWithContentsOfURL("/notes/My.note", true, &error), document);
    EXPECT_EQ(controller.documents().size(), 1u);
    EXPECT_EQ(controller.recentDocumentURLs(), std::vector<std::string>{"/notes/My.note"});

    // Closing removes it and saves the window's frame under its autosave name.
    document->windowControllers().front()->performClose();
    EXPECT_TRUE(controller.documents().empty());
    EXPECT_TRUE(journalHas("window\tclosed\tnote_window"));
    EXPECT_FALSE(UserDefaults::standardUserDefaults().objectForKey("NSWindow Frame /notes/My.note").isNone());
}

TEST_F(DocumentControllerTest, FailedOpeningGivesTheErrorOrPresentsIt) {
    DocumentController controller;
    struct Case {
        const char* name;
        const char* path;
        long code;
    };
    // An unknown extension and a type without a document class give the same unknown-read error.
    // Only a failing readFromFile gives the corrupt-file code.
    const Case cases[] = {
        {"unknown type", "/x/file.txt", DocumentController::kFileReadUnknownError},
        {"type without a document class", "/x/photo.jpg", DocumentController::kFileReadUnknownError},
        {"unreadable contents", "/x/corrupt.note", DocumentController::kFileReadCorruptFileError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so the alert checks see only this case's lines.
        Journal::clearForTest();
        Error error;
        EXPECT_EQ(controller.openDocumentWithContentsOfURL(c.path, true, &error), nullptr);
        EXPECT_EQ(error.domain(), kCocoaErrorDomain);
        EXPECT_EQ(error.code(), c.code);
        // When the caller passes a place for the error, nothing is presented.
        EXPECT_FALSE(journalHas("alert\terror\t" + error.localizedDescription()));
        // Without a place for the error, the person sees it.
        EXPECT_EQ(controller.openDocumentWithContentsOfURL(c.path, true, nullptr), nullptr);
        // This check uses the description from the first call, so both calls must produce the same
        // message.
        EXPECT_TRUE(journalHas("alert\terror\t" + error.localizedDescription()));
    }
    EXPECT_TRUE(controller.documents().empty());
}

}  // namespace
}  // namespace platform
