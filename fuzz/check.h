// Invariant checks of the fuzz targets: a broken invariant is a finding, so
// it stops the process the way a sanitizer report does.
#pragma once
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond, what)                                              \
  do {                                                                      \
    if (!(cond)) {                                                          \
      std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__,    \
                   __LINE__, what);                                         \
      std::abort();                                                         \
    }                                                                       \
  } while (0)
