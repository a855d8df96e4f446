// The value of an S or B cell.
//
// A loaded datafile's items stay where they were read: a cell refers to its
// bytes inside the loaded buffer and keeps that buffer alive, so loading
// copies nothing and touches no memory beyond the buffer itself. Values set
// later own their bytes. Short values of either kind are held in the cell
// itself, so that a column of short strings takes no allocation per cell
// and is freed without visiting one. Either way a Bytes behaves as a value:
// copies never see each other's changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mk {

class Bytes {
 public:
  Bytes() noexcept { setInline(nullptr, 0); }
  Bytes(std::string s) {  // NOLINT: converts as a string would
    if (s.size() <= kInline) {
      setInline(s.data(), s.size());
    } else {
      setOwned(std::move(s));
    }
  }
  Bytes(const char *s) : Bytes(std::string(s)) {}  // NOLINT
  // Bytes [p, p + n) inside memory that `keep` holds; nothing is copied
  // (except a short value, into the cell).
  Bytes(std::shared_ptr<const void> keep, const char *p, size_t n) {
    checked(n);
    if (n <= kInline) {
      setInline(p, n);
    } else {
      new (&u_.ext) Ext{std::move(keep), p};
      n_ = uint32_t(n);
      kind_ = kShared;
    }
  }

  Bytes(const Bytes &o) {
    switch (o.kind_) {
      case kHere: setInline(o.u_.buf, o.n_); break;
      case kShared:
        new (&u_.ext) Ext{o.u_.ext.keep, o.u_.ext.p};
        n_ = o.n_;
        kind_ = kShared;
        break;
      case kOwned: setOwned(*o.str()); break;
    }
  }
  Bytes(Bytes &&o) noexcept { take(&o); }
  Bytes &operator=(const Bytes &o) {
    if (this != &o) *this = Bytes(o);
    return *this;
  }
  Bytes &operator=(Bytes &&o) noexcept {
    if (this != &o) {
      destroy();
      take(&o);
    }
    return *this;
  }
  ~Bytes() { destroy(); }

  const char *data() const noexcept {
    switch (kind_) {
      case kHere: return u_.buf;
      case kShared: return u_.ext.p;
      default: return str()->data();
    }
  }
  size_t size() const noexcept { return kind_ == kOwned ? str()->size() : n_; }
  bool empty() const noexcept { return size() == 0; }
  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT

  // The bytes as a string of this value's own, to change in place (the
  // first call copies bytes that are held anywhere else).
  std::string &edit() {
    if (kind_ != kOwned) {
      std::shared_ptr<const void> keep = std::make_shared<std::string>(data(), size());
      destroy();
      new (&u_.ext) Ext{std::move(keep), nullptr};
      n_ = 0;
      kind_ = kOwned;
    }
    return *const_cast<std::string *>(str());
  }

 private:
  struct Ext {
    std::shared_ptr<const void> keep;  // the loaded buffer, or the own string
    const char *p;
  };
  enum Kind : uint8_t { kHere, kShared, kOwned };
  static constexpr size_t kInline = sizeof(Ext);  // longest value held in the cell

  static uint32_t checked(size_t n) {
    // Written so that it is no constant comparison where size_t is 32 bits.
    if ((uint64_t(n) >> 32) != 0) throw std::length_error("value too large");
    return uint32_t(n);
  }
  void setInline(const char *p, size_t n) noexcept {
    if (n) std::memcpy(u_.buf, p, n);
    n_ = uint32_t(n);
    kind_ = kHere;
  }
  void setOwned(std::string s) {
    checked(s.size());
    std::shared_ptr<const void> keep = std::make_shared<std::string>(std::move(s));
    new (&u_.ext) Ext{std::move(keep), nullptr};
    n_ = 0;
    kind_ = kOwned;
  }
  void take(Bytes *o) noexcept {
    if (o->kind_ == kHere) {
      setInline(o->u_.buf, o->n_);
      return;
    }
    new (&u_.ext) Ext{std::move(o->u_.ext.keep), o->u_.ext.p};
    n_ = o->n_;
    kind_ = o->kind_;
    o->destroy();
    o->setInline(nullptr, 0);
  }
  void destroy() noexcept {
    if (kind_ != kHere) u_.ext.~Ext();
  }
  const std::string *str() const noexcept {
    return static_cast<const std::string *>(u_.ext.keep.get());
  }

  union U {
    U() {}
    ~U() {}
    Ext ext;
    char buf[sizeof(Ext)];
  } u_;
  uint32_t n_;
  Kind kind_;
};

inline bool operator==(const Bytes &a, std::string_view b) { return a.view() == b; }
inline bool operator!=(const Bytes &a, std::string_view b) { return a.view() != b; }

}  // namespace mk
