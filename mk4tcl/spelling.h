// Names are case-insensitive, and one spelling per name is shown for the
// whole process: the first one a layout defined, in any storage or
// interpreter. Listings (mk::view info, mk::get, mk::file views) show it;
// layouts and stored structures keep the spelling their own definition gave.
#pragma once

#include <string>
#include <string_view>

#include "mk/model.h"

namespace mk4tcl {

// Records the spelling of a name a layout defines; the first one stays.
void NoteSpelling(std::string_view name);
// Records the names of a layout and of its subviews' layouts.
void NoteSpellings(const mk::Layout &layout);
// The spelling to list a name with.
std::string Spelling(const std::string &name);

}  // namespace mk4tcl
