// In-memory model of a Metakit storage.
//
// A storage is a root view with exactly one row; each top-level view is a
// subview property of that root. Every view owns its columns; the layout (the
// list of properties) is immutable and shared, so that all subviews of one
// subview property share one structure, as the file format requires.
// Restructuring builds a new layout and remaps the columns by property name.
//
// Nothing here knows Tcl. Reading and writing datafiles live in datafile.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mk/bytes.h"
#include "mk/status.h"

namespace mk {

// Property types as their letters. 'M' is accepted when parsing and stored
// as 'B': the file format does not tell them apart.
enum class Type : char {
  kString = 'S',
  kInt = 'I',
  kLong = 'L',
  kFloat = 'F',
  kDouble = 'D',
  kBytes = 'B',
  kView = 'V',
};

struct Layout;
using LayoutPtr = std::shared_ptr<const Layout>;

struct Property {
  std::string name;  // as first defined; compared case-insensitively
  Type type = Type::kString;
  // For kView: the layout of the subviews. Null when `recursive` is set,
  // in which case the subviews have the layout that holds this property.
  LayoutPtr sub;
  bool recursive = false;
  // Added at run time without being declared (Mk4tcl's mk::set of an
  // unknown property): kept in memory, never written, dropped at commit.
  bool transient = false;
  // A type letter the format does not define ('X' in "t:X"), or 0. Other
  // writers store such a column as 32-bit integers; the property is kInt and
  // keeps its letter for the structure it is written back with.
  char letter = 0;
};

struct Layout {
  std::vector<Property> props;

  // Index of the property with this name (ASCII case-insensitive), or -1.
  int find(std::string_view name) const;
  // Layout of the subviews of property i (itself for a recursive property).
  LayoutPtr subLayout(size_t i, const LayoutPtr &self) const;
};

// The ASCII letter lowered; every other byte as it is.
inline char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
// Case-insensitive (ASCII letters only) equality of names.
bool sameName(std::string_view a, std::string_view b);
// The name with ASCII letters lowered: equal keys for names sameName()
// matches, for sets of names that must stay fast with many properties.
std::string nameKey(std::string_view name);

class View;
class StoredColumn;

// One property's values for all rows of a view. Only the vector that matches
// the property's type is used.
struct Column {
  std::vector<int64_t> ints;       // I (low 32 bits significant), L
  std::vector<double> reals;       // F (already rounded to float), D
  std::vector<Bytes> bytes;        // S (no NUL inside), B
  std::vector<View> views;         // V
  // I: the storage width in bits (0, 1, 2, 4, 8, 16, 32) that the column
  // has reached. F: 32 once a value other than +0.0 was held, else 0. It
  // only grows until the data is reloaded: rows removed later keep it.
  int intBits = 0;
  // Set for a column of an opened or loaded datafile (see stored.h): until
  // it changes, its values stay in the datafile and the vectors above are
  // empty; a subview column's views are there once decoded.
  std::unique_ptr<StoredColumn> stored;

  Column();
  ~Column();
  Column(Column &&) noexcept;
  Column &operator=(Column &&) noexcept;
  // A copy holds its values itself: a stored column is read into it.
  Column(const Column &o);
  Column &operator=(const Column &o);
};

class View {
 public:
  // An empty view with no properties.
  View();
  explicit View(LayoutPtr layout);

  const LayoutPtr &layout() const { return layout_; }
  size_t rows() const { return rows_; }

  // Index of a property by name (case-insensitive), or -1.
  int find(std::string_view name) const { return layout_->find(name); }

  // The column with its values in its vectors (a stored column is read
  // into them first, for a caller that edits them in place).
  Column &column(size_t i);
  // The column as it is held: the vectors are empty while `stored` says the
  // values are still in the datafile (for the writer, which can point to
  // them instead of writing them again).
  const Column &rawColumn(size_t i) const { return cols_[i]; }

  // Inserts `count` rows of default values before row `pos` (pos <= rows()).
  // A failed allocation (std::bad_alloc) leaves the view as it was.
  void insertRows(size_t pos, size_t count);
  // Removes rows [pos, pos + count) (must be inside the view).
  void removeRows(size_t pos, size_t count);

  // Typed access; `col` must have the matching type, `row` < rows().
  // Values that are still in a datafile are read on first use: damaged or
  // missing bytes raise DataError (stored.h), here and in every call below
  // that reads or changes values.
  int64_t getInt(size_t row, size_t col) const;
  void setInt(size_t row, size_t col, int64_t v);  // I keeps the low 32 bits
  double getReal(size_t row, size_t col) const;
  void setReal(size_t row, size_t col, double v);  // F rounds to float
  std::string_view getBytes(size_t row, size_t col) const;
  void setBytes(size_t row, size_t col, Bytes v);
  View &subview(size_t row, size_t col);
  const View &subview(size_t row, size_t col) const;
  // An S or B value as a Bytes of its own (sharing the datafile's bytes).
  Bytes bytesAt(size_t row, size_t col) const;
  // An I or F column's width (Column::intBits).
  int intBits(size_t col) const;

  // Switches to a new layout. Properties are matched by name
  // (case-insensitive); a match of the same type keeps its values, subview
  // properties are restructured recursively, everything else starts with
  // default values. Unmatched old properties are dropped.
  void restructure(LayoutPtr layout);

  // Copies row `from` of `src` (same or compatible layout, matched by name)
  // over row `to` of this view.
  void copyRow(size_t to, const View &src, size_t from);

  // Reads every value of this view and its subviews into the columns'
  // vectors, which then no longer refer to the bytes they came from.
  void ownValues();

 private:
  // Moves column `col`'s values into its vectors (decodes a subview column).
  void ready(size_t col);
  void readyAll();
  // For each property of `layout`, the column of this view that keeps its
  // values on a restructure, or -1.
  std::vector<int> matches(const Layout &layout) const;
  // Decodes the subview columns a restructure to `layout` has to change,
  // so that the restructure itself reads nothing.
  void prepareRestructure(const LayoutPtr &layout);

  friend class StoredColumn;  // builds the views of a datafile
  LayoutPtr layout_;
  std::vector<Column> cols_;
  size_t rows_ = 0;
};

// A whole storage: the root view (one row) whose subview properties are the
// top-level views.
struct Storage {
  View root;
  // Byte order of the file it came from; save and commit keep it.
  bool bigEndian = false;

  Storage();
  // The top-level view with this name, or null.
  View *view(std::string_view name);
};

// Parses a structure string (the stored form, "a[x:I,y:S],b[...]", and the
// lenient forms a reader accepts). Bad syntax, or nesting deeper than
// kMaxDepth, is an invalid argument that says where.
constexpr int kMaxDepth = 64;
Status parseStructure(std::string_view text, LayoutPtr *out);
// The stored form of a layout (M written as B, no transient properties).
std::string formatStructure(const Layout &layout);

}  // namespace mk
