#pragma once

#include <memory>
#include <optional>
#include <string>

#include <lua.hpp>

#include "platform/vxui/VxDocumentController.h"

// The application's document controller. main makes the first one of the process, which makes it
// the shared one, and keeps it until the event loop returns.
//
// It holds the rule that a process has one catalogue open: opening another catalogue stores its
// path ("VxLibrary_relaunchWithCatalogAtPath") and relaunches the application, which then opens it.
// The opening that became a relaunch answers a marker error (domain "Tessaline", code 0) that
// presentError swallows, so the person sees no error for it.
//
// Threads: main thread only.
class VxDuskmereDocumentController : public VxDocumentController {
public:
    static constexpr const char* kRelaunchErrorDomain = "Tessaline";

    VxDuskmereDocumentController();

    std::string className() const override { return "VxDuskmereDocumentController"; }

    // Recent documents are kept by the catalogue itself, not by the platform's menu.
    int maximumRecentDocumentCount() const override { return 0; }
    bool shouldAddToRecentDocumentsList() const { return true; }
    // Nothing for a document that answers shouldAddToRecentDocumentsList with NO; the base's
    // otherwise.
    void noteNewRecentDocument(platform::Document& document) override;
    // NO when the user default "disableIDE" is YES.
    bool includeDebugMenu() const;

    void relaunch();
    bool relaunchStarted() const;
    // openLibrary:isNew: YES when the relaunch into `path` was asked for.
    bool openLibrary(const std::optional<std::string>& path, bool isNew);
    bool presentError(const platform::Error& error) override;
    std::shared_ptr<platform::Document> makeDocumentWithContentsOfURL(const std::string& path, const std::string& type,
                                                                      platform::Error* error) override;
    // newDocument:
    void newDocument(platform::Object* sender);
    bool respondsToSelector(std::string_view selector) const override;
    bool performSelector(std::string_view selector, platform::Object* sender) override;

    static void relaunchRosetta();
    static void resetPreferencesAndRelaunch();
};

// The Lua namespace VxApplication (found by name by the kernel).
extern "C" int VxApplication_load(lua_State* L);
