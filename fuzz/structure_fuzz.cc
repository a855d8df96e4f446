// Fuzz target of the structure string parser: any text either fails with a
// message or gives a layout whose stored form parses to itself.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "mk/model.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  mk::LayoutPtr layout;
  mk::Status st = mk::parseStructure(text, &layout);
  if (!st.ok()) {
    FUZZ_CHECK(st.isInvalidArgument() && !st.message().empty(), "a refused structure has no message");
    return 0;
  }
  FUZZ_CHECK(layout != nullptr, "an accepted structure has no layout");
  std::string stored = mk::formatStructure(*layout);
  mk::LayoutPtr again;
  FUZZ_CHECK(mk::parseStructure(stored, &again).ok(), "a stored structure does not parse");
  FUZZ_CHECK(mk::formatStructure(*again) == stored, "a stored structure changes when parsed again");
  return 0;
}
