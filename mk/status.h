// The result of an engine call: success, or what went wrong and of which
// kind, so that callers decide on the kind and never on the message text.
#pragma once

#include <string>
#include <utility>

namespace mk {

class Status {
 public:
  enum class Kind {
    kOk,
    kCorrupt,          // the bytes are not a sound datafile
    kNotSupported,     // a sound datafile this engine does not read
    kInvalidArgument,  // the caller asked for what cannot be done (a layout, a size)
    kIoError,          // the system refused a read or write, or the file changed
    kNoMemory,         // an allocation failed
  };

  Status() = default;
  static Status Ok() { return Status(); }
  static Status Corrupt(std::string what) { return Status(Kind::kCorrupt, std::move(what)); }
  static Status NotSupported(std::string what) { return Status(Kind::kNotSupported, std::move(what)); }
  static Status InvalidArgument(std::string what) {
    return Status(Kind::kInvalidArgument, std::move(what));
  }
  static Status IoError(std::string what) { return Status(Kind::kIoError, std::move(what)); }
  static Status NoMemory(std::string what = {}) { return Status(Kind::kNoMemory, std::move(what)); }

  bool ok() const { return kind_ == Kind::kOk; }
  Kind kind() const { return kind_; }
  bool isCorrupt() const { return kind_ == Kind::kCorrupt; }
  bool isNotSupported() const { return kind_ == Kind::kNotSupported; }
  bool isInvalidArgument() const { return kind_ == Kind::kInvalidArgument; }
  bool isIoError() const { return kind_ == Kind::kIoError; }
  bool isNoMemory() const { return kind_ == Kind::kNoMemory; }

  // What went wrong, with the words that name the kind: "corrupt datafile:
  // ..." and the like. The one place that formats an engine message.
  std::string message() const {
    switch (kind_) {
      case Kind::kOk: return "ok";
      case Kind::kCorrupt: return "corrupt datafile: " + what_;
      case Kind::kNotSupported: return what_ + ": not supported";
      case Kind::kNoMemory: return what_.empty() ? "out of memory" : "out of memory " + what_;
      case Kind::kInvalidArgument:
      case Kind::kIoError: break;
    }
    return what_;
  }

 private:
  Status(Kind k, std::string what) : kind_(k), what_(std::move(what)) {}
  Kind kind_ = Kind::kOk;
  std::string what_;
};

}  // namespace mk
