// Names from an archive as they may be shown on a terminal: a hostile
// archive must not fake lines or send escape codes through them.
#pragma once

#include <string>
#include <string_view>

namespace builder {

// `text` with control characters (C0, DEL and C1), backslashes and bytes
// that are not UTF-8 written as \n, \t, \\ or \xHH; everything else as is.
std::string Printable(std::string_view text);

}  // namespace builder
