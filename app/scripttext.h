// The runtime's two script texts, compiled in from app/boot.tcl and
// app/startup.tcl. They are kept scrambled in the executable so that the
// tail-section marker, which the boot's locator looks for in the last 32 KiB
// of the kit file, can never be found in the runtime's own bytes (a small
// archive would otherwise not boot).
#pragma once
#include <cstddef>

struct ScriptText {
  const unsigned char *bytes;
  size_t length;
};

extern const ScriptText BootScriptText;
extern const ScriptText StartupSelectScriptText;

// The boot script (the pre-init script of every interpreter). The text is
// decoded once and lives to the end of the process, as the library's
// pre-init hook keeps the pointer.
const char *BootScript();
// The startup-selection script, evaluated once in the main interpreter.
const char *StartupSelectScript();
