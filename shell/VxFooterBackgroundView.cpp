#include "shell/VxFooterBackgroundView.h"

#include "platform/foundation/ClassRegistry.h"

namespace {

platform::ClassRegistrar<VxFooterBackgroundView> registrar("VxFooterBackgroundView");

}  // namespace
