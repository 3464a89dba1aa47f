#include "shell/VxDuskmereDocumentController.h"

#include "platform/foundation/ClassRegistry.h"
#include "platform/foundation/UserDefaults.h"

namespace {

platform::ClassRegistrar<VxDuskmereDocumentController> registrar("VxDuskmereDocumentController");

}  // namespace

VxDuskmereDocumentController::VxDuskmereDocumentController() {
    journalCreation();
}

bool VxDuskmereDocumentController::includeDebugMenu() const {
    return !platform::UserDefaults::standardUserDefaults().boolForKey("disableIDE");
}
