// Decoding a located datafile into the model (shared by the readers and by
// commit, which needs the previous generation's columns).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "mk/datafile.h"
#include "mk/locate.h"

namespace mk {

// A non-empty column: `size` bytes at position `pos` of the datafile.
struct ColumnRef {
  uint32_t pos;
  uint32_t size;
};

// Decodes the datafile that `a` located in `bytes`. With `keepWidths`, I
// columns remember the width they were stored with (as an opened file does);
// otherwise the minimal one (as loading does). When `refs` is given, every
// column reached from the root (and the root itself) is appended to it.
Status parseDatafile(std::string_view bytes, const Anatomy &a, bool keepWidths, Storage *out,
                     std::vector<ColumnRef> *refs = nullptr);

}  // namespace mk
