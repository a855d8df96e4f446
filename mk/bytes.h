// The value of an S or B cell.
//
// A loaded datafile's items stay where they were read: a cell refers to its
// bytes inside the loaded buffer and keeps that buffer alive, so loading
// copies nothing and touches no memory beyond the buffer itself. Values set
// later own their bytes. Either way a Bytes behaves as a value: copies never
// see each other's changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mk {

class Bytes {
 public:
  Bytes() noexcept = default;
  Bytes(std::string s) {  // NOLINT: converts as a string would
    if (!s.empty()) own(std::move(s));
  }
  Bytes(const char *s) : Bytes(std::string(s)) {}  // NOLINT
  // Bytes [p, p + n) inside memory that `keep` holds; nothing is copied.
  Bytes(std::shared_ptr<const void> keep, const char *p, size_t n)
      : keep_(std::move(keep)), p_(p), n_(checked(n)) {}

  Bytes(const Bytes &o) : p_(o.p_), n_(o.n_) {
    if (o.owned_) {
      own(*o.str());
    } else {
      keep_ = o.keep_;
    }
  }
  Bytes(Bytes &&o) noexcept : keep_(std::move(o.keep_)), p_(o.p_), n_(o.n_), owned_(o.owned_) {
    o.clear();
  }
  Bytes &operator=(const Bytes &o) {
    if (this != &o) *this = Bytes(o);
    return *this;
  }
  Bytes &operator=(Bytes &&o) noexcept {
    if (this != &o) {
      keep_ = std::move(o.keep_);
      p_ = o.p_;
      n_ = o.n_;
      owned_ = o.owned_;
      o.clear();
    }
    return *this;
  }

  const char *data() const noexcept { return owned_ ? str()->data() : p_; }
  size_t size() const noexcept { return owned_ ? str()->size() : n_; }
  bool empty() const noexcept { return size() == 0; }
  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT

  // The bytes as a string of this value's own, to change in place (the
  // first call copies bytes that still live in a loaded buffer).
  std::string &edit() {
    if (!owned_) own(std::string(p_, n_));
    return *const_cast<std::string *>(str());
  }

 private:
  static uint32_t checked(size_t n) {
    // Written so that it is no constant comparison where size_t is 32 bits.
    if ((uint64_t(n) >> 32) != 0) throw std::length_error("value too large");
    return uint32_t(n);
  }
  void clear() noexcept {
    keep_.reset();
    p_ = "";
    n_ = 0;
    owned_ = false;
  }
  void own(std::string s) {
    keep_ = std::make_shared<std::string>(std::move(s));
    p_ = nullptr;
    n_ = 0;
    owned_ = true;
  }
  const std::string *str() const noexcept { return static_cast<const std::string *>(keep_.get()); }

  std::shared_ptr<const void> keep_;  // the loaded buffer, or the own string
  const char *p_ = "";
  uint32_t n_ = 0;
  bool owned_ = false;
};

inline bool operator==(const Bytes &a, std::string_view b) { return a.view() == b; }
inline bool operator!=(const Bytes &a, std::string_view b) { return a.view() != b; }

}  // namespace mk
