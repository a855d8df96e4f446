// Where velmox-build finds what it packs when it is not told: next to
// itself, in the installed layout
//   PREFIX/bin/velmox-build
//   PREFIX/lib/velmox/ARCH/velmox          (the runtimes)
//   PREFIX/share/velmox/tcl8.6, .../vfs    (their library scripts)
// or in a build tree (build/ARCH/velmox-build, build/ARCH/velmox,
// build/ARCH/share/velmox). Nothing of a Tcl installed on the machine is
// ever used.
#pragma once

#include <string>

namespace builder {

// The folder that holds this program.
std::string SelfDir();

// The runtime for `arch`, or "" with the places looked at in *tried.
std::string FindRuntime(const std::string &arch, std::string *tried);

// The folder that holds tcl8.6/ and vfs/, or "" with the places looked at
// in *tried.
std::string FindShare(std::string *tried);

}  // namespace builder
