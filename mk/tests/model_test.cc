#include "mk/model.h"

#include <gtest/gtest.h>

namespace mk {
namespace {

LayoutPtr parse(const char *text) {
  LayoutPtr l;
  Status st = parseStructure(text, &l);
  EXPECT_TRUE(st.ok()) << text << ": " << st.message();
  return l;
}

TEST(Structure, StoredFormRoundTrips) {
  const char *cases[] = {
      "",
      "people[name:S,age:I]",
      "dirs[name:S,parent:I,files[name:S,size:I,date:I,contents:B]]",
      "tree[name:S,kids[^]]",
      "a[],b[x:L,y:F,z:D]",
      "weird name!:S",
  };
  for (const char *c : cases) EXPECT_EQ(formatStructure(*parse(c)), c);
}

TEST(Structure, LenientFormsAreNormalised) {
  struct {
    const char *in, *out;
  } cases[] = {
      {"v[a,b:i,c:M,d:Vx]", "v[a:S,b:I,c:B,d[]]"},
      {"v[a:I,A:S,b:S]", "v[a:I,b:S]"},
      {"v[x:Integer]", "v[x:I]"},
  };
  for (auto &c : cases) EXPECT_EQ(formatStructure(*parse(c.in)), c.out) << c.in;
}

// Duplicates among many fields: the parser finds them through a set, as a
// search per field made a crafted structure string of a million fields
// take hours to read.
TEST(Structure, ManyFieldsKeepTheFirstOfEachName) {
  const int n = 50000;
  std::string text = "v[";
  for (int i = 0; i < n; ++i) {
    std::string name = "f" + std::to_string(i);
    text += name + ":I,F" + std::to_string(i) + ":S,";
  }
  text += "f0:D]";
  LayoutPtr l = parse(text.c_str());
  ASSERT_EQ(l->props.size(), 1u);
  const Layout &v = *l->props[0].sub;
  ASSERT_EQ(v.props.size(), size_t(n));
  EXPECT_EQ(v.props[0].name, "f0");
  EXPECT_EQ(v.props[n - 1].name, "f" + std::to_string(n - 1));
  for (const Property &p : v.props) ASSERT_EQ(p.type, Type::kInt) << p.name;
}

// Other writers store a type letter the format does not define as a column
// of 32-bit integers, and accept an empty property name: both read back and
// are written back as they were.
TEST(Structure, UnknownTypeLettersAndEmptyNames) {
  struct {
    const char *in, *out;
  } cases[] = {
      {"v[a:S,t:X]", "v[a:S,t:X]"},
      {"v[t:q,u:Zed]", "v[t:Q,u:Z]"},
      {"w[:S,k:I],v[name:S]", "w[:S,k:I],v[name:S]"},
      {"w[[a:S],k:X]", "w[[a:S],k:X]"},
  };
  for (auto &c : cases) EXPECT_EQ(formatStructure(*parse(c.in)), c.out) << c.in;
  LayoutPtr l = parse("v[t:X]");
  const Property &t = l->props[0].sub->props[0];
  EXPECT_EQ(t.type, Type::kInt);
  EXPECT_EQ(t.letter, 'X');
  // Same storage type: restructuring to or from "t:I" keeps the values.
  View v(l->props[0].sub);
  v.insertRows(0, 1);
  v.setInt(0, 0, 1000);
  v.restructure(parse("t:I"));
  EXPECT_EQ(v.getInt(0, 0), 1000);
}

TEST(Structure, BadSyntaxFails) {
  std::string_view cases[] = {"v[a:I", "v[a:1]", "a]", ",a", "v[,a:I]", "v[a:]", "a:I:S", "a[^x]",
                              std::string_view("a\0b", 3)};
  for (std::string_view c : cases) {
    LayoutPtr l;
    Status st = parseStructure(c, &l);
    EXPECT_TRUE(st.isInvalidArgument()) << c;
    EXPECT_FALSE(st.message().empty());
  }
  std::string deep;
  for (int i = 0; i < kMaxDepth + 1; ++i) deep += "a[";
  deep += std::string(kMaxDepth + 1, ']');
  LayoutPtr l;
  Status st = parseStructure(deep, &l);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("nesting"), std::string::npos);
}

TEST(View, RowsAndValues) {
  View v(parse("name:S,n:I,f:F,sub[x:I]"));
  v.insertRows(0, 3);
  v.setBytes(1, 0, "b");
  v.setInt(1, 1, 0x1'0000'0005LL);  // I keeps the low 32 bits
  v.setReal(1, 2, 0.1);
  v.subview(1, 3).insertRows(0, 2);
  EXPECT_EQ(v.getInt(1, 1), 5);
  EXPECT_EQ(v.column(1).intBits, 4);
  v.setInt(0, 1, -1);
  EXPECT_EQ(v.column(1).intBits, 8);
  EXPECT_EQ(v.getReal(1, 2), double(0.1f));
  v.removeRows(0, 1);
  ASSERT_EQ(v.rows(), 2u);
  EXPECT_EQ(v.getBytes(0, 0), "b");
  EXPECT_EQ(v.subview(0, 3).rows(), 2u);
  EXPECT_EQ(v.subview(0, 3).layout()->props[0].name, "x");
}

// -size reports a float column's width: 4 bytes once it held a value other
// than +0.0, also after that row is gone.
TEST(View, FloatColumnWidthOnlyGrows) {
  View v(parse("f:F,d:D"));
  v.insertRows(0, 2);
  v.setReal(0, 0, 0.0);
  v.setReal(0, 1, 2.5);
  EXPECT_EQ(v.column(0).intBits, 0);
  v.setReal(1, 0, -0.0);
  EXPECT_EQ(v.column(0).intBits, 32);
  v.removeRows(1, 1);
  EXPECT_EQ(v.column(0).intBits, 32);
}

TEST(View, RestructureKeepsMatchingColumns) {
  View v(parse("a:S,b:I,sub[x:I,y:S]"));
  v.insertRows(0, 1);
  v.setBytes(0, 0, "keep");
  v.setInt(0, 1, 7);
  v.subview(0, 2).insertRows(0, 1);
  v.subview(0, 2).setInt(0, 0, 9);
  v.restructure(parse("B:S,A:S,sub[y:S,x:I],c:D"));
  EXPECT_EQ(v.getBytes(0, 0), "");  // b changed type
  EXPECT_EQ(v.getBytes(0, 1), "keep");
  EXPECT_EQ(v.subview(0, 2).getInt(0, 1), 9);
  EXPECT_EQ(v.getReal(0, 3), 0.0);
}

TEST(View, RecursiveSubviewsAndCopyRow) {
  View v(parse("name:S,kids[^]"));
  v.insertRows(0, 1);
  View &k = v.subview(0, 1);
  k.insertRows(0, 1);
  k.setBytes(0, 0, "child");
  k.subview(0, 1).insertRows(0, 1);
  v.insertRows(1, 1);
  v.copyRow(1, v, 0);
  EXPECT_EQ(v.subview(1, 1).getBytes(0, 0), "child");
  EXPECT_EQ(v.subview(1, 1).subview(0, 1).rows(), 1u);
}

TEST(Storage, ViewLookup) {
  Storage s;
  EXPECT_EQ(s.root.rows(), 1u);
  EXPECT_EQ(s.view("x"), nullptr);
  s.root.restructure(parse("people[name:S]"));
  ASSERT_NE(s.view("PEOPLE"), nullptr);
  EXPECT_EQ(s.view("people")->rows(), 0u);
}

// Cells that refer to a shared buffer, and cells that own their bytes,
// both behave as values: copies and edits never show through. Short values
// are held in the cell itself; the cases run with both lengths.
TEST(Bytes, SlicesAndOwnedValuesAreIndependentValues) {
  for (std::string word : {"world", "world of values longer than a cell can hold"}) {
    SCOPED_TRACE(word);
    auto buffer = std::make_shared<std::string>("hello " + word);
    Bytes slice(buffer, buffer->data() + 6, word.size());
    EXPECT_EQ(slice, word);
    Bytes copy = slice;
    copy.edit() += "!";
    EXPECT_EQ(copy, word + "!");
    EXPECT_EQ(slice, word);
    EXPECT_EQ(*buffer, "hello " + word);  // the shared bytes never change

    Bytes owned(word);
    Bytes other = owned;
    other.edit()[0] = 'X';
    EXPECT_EQ(owned, word);
    EXPECT_EQ(other, "X" + word.substr(1));

    Bytes moved = std::move(other);
    EXPECT_EQ(moved, "X" + word.substr(1));
    EXPECT_TRUE(other.empty());  // NOLINT: a moved-from value is empty and usable
    other = moved;
    EXPECT_EQ(other, "X" + word.substr(1));

    // A slice stays valid after everything else let go of its buffer: a
    // long one keeps the buffer alive, a short one holds a copy.
    std::weak_ptr<std::string> watch = buffer;
    buffer.reset();
    EXPECT_EQ(watch.expired(), word.size() <= 8);
    EXPECT_EQ(slice, word);
    slice = Bytes();
    EXPECT_TRUE(watch.expired());  // `copy` took its own bytes when it was changed
  }
}

}  // namespace
}  // namespace mk
