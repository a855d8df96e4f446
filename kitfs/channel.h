// A read-only, seekable channel over bytes held in memory: a file of the
// kit, opened.
#pragma once

#include <tcl.h>

#include <string>

namespace kitfs {

// A new channel that delivers `bytes`; text is read as UTF-8 unless the
// reader configures another encoding.
Tcl_Channel OpenBytesChannel(std::string bytes);

}  // namespace kitfs
