// The entry point of Tessaline: brings the process up in a fixed order on the main thread and hands
// control to the event loop. Everything after NSApplicationMain starts belongs to the application
// delegate.

#include <chrono>
#include <memory>
#include <string>

#include "platform/appkit/Application.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/AutoreleasePool.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/system/CrashReporter.h"
#include "platform/system/ResourceLimits.h"
#include "platform/vxkernel/Kernel.h"
#include "platform/vxkernel/LuaUniverse.h"
#include "platform/vxkernel/ThrowHook.h"
#include "platform/vxsubstrate/StartupTiming.h"
#include "platform/vxsubstrate/VxSubstrate.h"
#include "shell/PreferenceMigration.h"
#include "shell/VxDuskmereDocumentController.h"
#include "shell/VxVersion.h"

namespace {

// The debugger's port, a build setting of the application.
constexpr const char* kDebuggerPort = "58294";
constexpr unsigned kOpenFileLimit = 800;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void applyLuaSwitches() {
    const auto& info = platform::ProcessInfo::processInfo();
    bool wantsCoverage = false;
    if (info.hasArgument("-coverage")) {
        KrLuaCoverage_enableLineCoverage();
        wantsCoverage = true;
    }
    if (info.hasArgument("-icoverage")) {
        KrLuaCoverage_enableInstructionCoverage();
        wantsCoverage = true;
    }
    if (info.hasArgument("-tracebacks")) {
        platform::Log::log("Enabling noisy tracebacks.");
        VxExceptions_setThrowHook(VxLua_dumpTraceback);
    }
    // After the hook, so that coverage start-up already throws through it.
    if (wantsCoverage) {
        platform::Log::log("Initializing code coverage support.");
        KrLuaCoverage_initCoverage();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const double launchTime = platform::Date::timeIntervalSinceReferenceDate();
    logBeforeEventTimeStamp("TimeTillSplashScreenDisappear", launchTime);
    logBeforeEventTimeStamp("TimeTillTsStart", launchTime);
    logBeforeEventTimeStamp("TimeTillLibraryLoad", launchTime);

    platform::AutoreleasePool outerPool;

    // The result is deliberately not examined: start-up goes on with whatever limit the system allows.
    platform::ResourceLimits::setOpenFileLimit(kOpenFileLimit, kOpenFileLimit);

    {
        platform::AutoreleasePool migrationPool;
        PreferenceMigration::run(platform::UserDefaults::standardUserDefaults(),
                                 platform::FileManager::defaultManager());
    }

    OrvexCrashReporterInitialize(0, 0, 1, 1);
    KrInit();
    VxVersion_init();

    auto substrateStart = std::chrono::steady_clock::now();
    VxSubstrate_init();
    recordTimeInterval("SubstrateInitTime", secondsSince(substrateStart));

    applyLuaSwitches();

    KrDebugger* debugger = KrDebugger_open(kDebuggerPort);
    if (debugger != nullptr) {
        VxLua_setCodeCapturing(debugger, 1);
    }
    VxSubstrate_setSharedDebugger(debugger);

    auto universeStart = std::chrono::steady_clock::now();
    VxLuaUniverse_createMainUniverse(debugger);
    recordTimeInterval("LuaUniverseInitTime", secondsSince(universeStart));

    // The first document controller of the process becomes the shared one.
    auto documentController = std::make_unique<VxDuskmereDocumentController>();

    auto& defaults = platform::UserDefaults::standardUserDefaults();
    defaults.setObject("NSTreatUnknownArgumentsAsOpen", platform::PropertyList::string("NO"));

    // Only the application's own domain counts: a value elsewhere (the global domain) is no reason
    // to leave the key unset here.
    auto ownDomain = defaults.persistentDomainForName(platform::Bundle::mainBundle().bundleIdentifier());
    if (!ownDomain || ownDomain->count("AppleFontSmoothing") == 0) {
        defaults.setObject("AppleFontSmoothing", platform::PropertyList::integer(0));
    }

    if (platform::Window::respondsToSelector("setAllowsAutomaticWindowTabbing:")) {
        platform::Window::setAllowsAutomaticWindowTabbing(false);
    }

    const int result = platform::NSApplicationMain(argc, argv);
    documentController.reset();
    return result;
}
