#pragma once

// Builds the application's version record and hands it to the substrate (VxVersionSetup_init).
// Called once by main, before the substrate starts.
extern "C" void VxVersion_init();
