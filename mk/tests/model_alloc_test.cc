// Views under failing allocations: this program replaces the global
// operator new so that a chosen allocation fails.
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "mk/model.h"

// The replaced operators below pair new with free by design; GCC cannot
// tell once it inlines them, and warns of a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Allocations left before one fails; negative: none fails.
long allocationsLeft = -1;

}  // namespace

void *operator new(std::size_t size) {
  if (allocationsLeft == 0) throw std::bad_alloc();
  if (allocationsLeft > 0) --allocationsLeft;
  if (void *p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace mk {
namespace {

TEST(ViewAllocation, FailedInsertLeavesEveryColumnAsItWas) {
  LayoutPtr layout;
  Status st = parseStructure("a:I,b:D,c:S,d:L,e[x:I]", &layout);
  ASSERT_TRUE(st.ok()) << st.message();
  View v(layout);
  v.insertRows(0, 3);
  for (size_t r = 0; r < 3; ++r) {
    v.setInt(r, 0, int64_t(r) + 7);
    v.setReal(r, 1, double(r) + 0.5);
    v.setBytes(r, 2, "row" + std::to_string(r));
    v.setInt(r, 3, int64_t(r) << 40);
    v.subview(r, 4).insertRows(0, r);
  }
  // Fail each allocation of the insert in turn until it gets through.
  bool failed = true;
  for (long n = 0; failed && n < 200; ++n) {
    View w = v;
    allocationsLeft = n;
    try {
      w.insertRows(1, 10);
      failed = false;
    } catch (const std::bad_alloc &) {
    }
    allocationsLeft = -1;
    size_t added = failed ? 0 : 10;
    ASSERT_EQ(w.rows(), 3 + added) << n;
    for (size_t r = 0; r < 3; ++r) {
      size_t at = r == 0 ? 0 : r + added;
      EXPECT_EQ(w.getInt(at, 0), int64_t(r) + 7) << n;
      EXPECT_EQ(w.getReal(at, 1), double(r) + 0.5) << n;
      EXPECT_EQ(w.getBytes(at, 2), "row" + std::to_string(r)) << n;
      EXPECT_EQ(w.getInt(at, 3), int64_t(r) << 40) << n;
      EXPECT_EQ(w.subview(at, 4).rows(), r) << n;
    }
    // Rows added afterwards line up across all columns.
    w.insertRows(w.rows(), 1);
    w.setInt(w.rows() - 1, 0, 99);
    w.setBytes(w.rows() - 1, 2, "last");
    EXPECT_EQ(w.getBytes(w.rows() - 1, 2), "last") << n;
    EXPECT_EQ(w.getInt(w.rows() - 1, 0), 99) << n;
  }
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace mk
