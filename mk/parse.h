// Decoding a located datafile into the model (shared by the readers, the
// dump and commit).
#pragma once

#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>

#include "mk/datafile.h"
#include "mk/locate.h"
#include "mk/stored.h"

namespace mk {

// Decodes the root of the datafile that `a` located, reading through `src`
// (whose positions start at the datafile's header), and the sequences of the
// top-level views. Their columns stay stored.
Status openRoot(const std::shared_ptr<Backing> &src, const Anatomy &a, Storage *out);

// Reads and checks every column of the storage: what loading a stream
// checks before it succeeds.
Status readAll(Storage *s);

// The datafile that `a` located in `bytes`, read whole and checked; the
// storage holds copies of its values.
// With `keepWidths`, I columns keep the width they were stored with (as an
// opened file does); otherwise they report the minimal one (as loading does).
Status readLocated(std::string_view bytes, const Anatomy &a, bool keepWidths, Storage *out);

// Runs `f` (returning a Status), turning a failed allocation into an error
// (a datafile near the format's 2 GiB limit may not fit a 32-bit process)
// and bytes that cannot be read into the error that says why.
template <class F>
Status guardMemory(F f) {
  try {
    return f();
  } catch (const std::bad_alloc &) {
    return Status::NoMemory();
  } catch (const std::length_error &) {
    return Status::NoMemory();
  } catch (const DataError &e) {
    return e.status();
  }
}

}  // namespace mk
