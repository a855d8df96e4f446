// Decoding a located datafile into the model (shared by the readers and by
// commit, which needs the previous generation's columns).
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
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
// With `keep` (which holds `bytes`), items refer to the bytes instead of
// copying them.
Status parseDatafile(std::string_view bytes, const Anatomy &a, bool keepWidths, Storage *out,
                     std::vector<ColumnRef> *refs = nullptr,
                     std::shared_ptr<const void> keep = nullptr);

// Runs `f` (returning a Status), turning a failed allocation into an error:
// a datafile near the format's 2 GiB limit may not fit a 32-bit process.
template <class F>
Status guardMemory(F f) {
  try {
    return f();
  } catch (const std::bad_alloc &) {
    return Status::IoError("out of memory");
  } catch (const std::length_error &) {
    return Status::IoError("out of memory");
  }
}

}  // namespace mk
