/*
 * Registers the class under its name so the nib can name it.
 */
#include "shell/VxFooterBackgroundView.h"

#include "platform/foundation/ClassRegistry.h"

namespace {

platform::ClassRegistrar<VxFooterBackgroundView> vxFooterBackgroundViewRegistrar("VxFooterBackgroundView");

}  // namespace
