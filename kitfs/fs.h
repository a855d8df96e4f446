// The kit file system: kits mounted read-only at the path of their kit
// file, served to Tcl's file commands, `open`, `source`, `glob` and `load`
// without a script in between. Registered once per process; the mounts
// serve every interpreter and thread.
#pragma once

#include <tcl.h>

#include <memory>
#include <string>

#include "kitfs/kit.h"

namespace kitfs {

// Mounts `kit` at the normalized path `at`. Fails (false) when something
// is mounted there already.
bool Mount(const std::string &at, std::shared_ptr<Kit> kit);
// Whether a kit is mounted at `at`.
bool Mounted(const std::string &at);

// The message that says the installer is damaged and names the file (or
// folder) `rel` of the kit mounted at `mount`; ReportDamage raises it.
std::string DamageMessage(const std::string &mount, const std::string &rel);
int ReportDamage(Tcl_Interp *interp, const std::string &mount, const std::string &rel);

}  // namespace kitfs
