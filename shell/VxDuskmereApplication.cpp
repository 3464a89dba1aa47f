/*
 * Registers the class under its name so the bundle can name it.
 */
#include "shell/VxDuskmereApplication.h"

#include "platform/foundation/ClassRegistry.h"

namespace {

platform::ClassRegistrar<VxDuskmereApplication> vxDuskmereApplicationRegistrar("VxDuskmereApplication");

}  // namespace
