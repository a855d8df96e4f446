// Reading an installer back, for list, extract and verify.
#pragma once

#include <string>

#include "builder/fileio.h"
#include "builder/kit.h"
#include "builder/locate.h"

namespace builder {

// Maps the installer and decodes its archive; the kit's stored views refer
// to the mapping. False with a message naming the installer.
bool OpenInstaller(const std::string &installer, MappedFile *file, Placement *where, Kit *kit, std::string *error);

}  // namespace builder
