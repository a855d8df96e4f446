// velmox-build list, verify, keygen and run: reading an installer back.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "builder/commands.h"
#include "builder/elf.h"
#include "builder/fileio.h"
#include "builder/inspect.h"
#include "builder/kit.h"
#include "builder/locate.h"
#include "builder/printable.h"
#include "builder/spawn.h"
#include "builder/tclscript.h"
#include "integrity/checksum.h"
#include "integrity/signature.h"
#include "mk/model.h"

// The standard boot record's bytes, compared byte for byte with the archive's boot record to
// decide whether the start check applies.
extern const unsigned char payloadBoot[];
extern const size_t payloadBootSize;

namespace builder {
namespace {

// A checksum as 16 hexadecimal digits.
std::string Hex(uint64_t v) {
  // Twenty bytes hold the 16 digits and the terminating NUL.
  char buf[20];
  snprintf(buf, sizeof buf, "%016llx", (unsigned long long)v);
  return buf;
}

// Returns 1 so that command functions can end with return Fail(...) as their exit status.
int Fail(const std::string &message) {
  fprintf(stderr, "velmox-build: %s\n", message.c_str());
  return 1;
}

std::string ModeText(const KitFile &f) {
  if (f.isLink()) return "lrwxrwxrwx";
  // Files without recorded bits read as the kit handler reports them.
  uint32_t m = f.mode ? f.mode : 0444;
  std::string s = "-";
  const char *rwx = "rwx";
  // Bit i picks its letter by (8 - i) % 3. For 0644, bits 8 and 7 give rw, bit 6 gives -, and so
  // on, yielding -rw-r--r--.
  for (int i = 8; i >= 0; --i) s += (m >> i) & 1 ? rwx[(8 - i) % 3] : '-';
  return s;
}

bool IsBootRecord(const std::string &path) {
  // The boot matches the record's name without regard to letter case.
  return mk::sameName(path, "boot.tcl");
}

// Starts the installer far enough to run its boot record and init.tcl, in
// the shell that VELMOX_SHELL asks the standard boot record for; main.tcl
// does not run. "" when it started, else what went wrong.
std::string StartCheck(const std::string &installer, const std::string &patchLevel, bool *skipped) {
  // A bare name gets ./ so that it runs from the current folder rather than being looked up on
  // PATH.
  std::string path = installer.find('/') == std::string::npos ? "./" + installer : installer;
  // The script prints a marker line with the shell's patch level and exits; 60 is the limit in
  // seconds named in the message below.
  SpawnResult r = Spawn({path}, {"VELMOX_SHELL=1", "INITDEBUG=1"},
                        "puts \"velmox-verify [info patchlevel]\"\nexit 0\n", 60);
  *skipped = !r.started;
  if (!r.started) return "cannot run it here: " + r.error;
  if (r.timedOut) return "it did not start within 60 seconds";
  std::string expected = "velmox-verify " + patchLevel;
  // Starting counts only with exit status 0 and the marker line followed by patchLevel somewhere
  // in the output.
  if (r.status == 0 && r.out.find(expected) != std::string::npos) return "";
  // Standard error is preferred as the reason, with standard output as the fallback; trailing
  // newlines are trimmed so the message ends cleanly.
  std::string why = r.err.empty() ? r.out : r.err;
  while (!why.empty() && why.back() == '\n') why.pop_back();
  return "it does not start (exit status " + std::to_string(r.status) + ")" + (why.empty() ? "" : ":\n" + why);
}

}  // namespace

InstallerFile::~InstallerFile() {
  if (fd_ >= 0) close(fd_);
}

bool InstallerFile::Open(const std::string &path, std::string *error) {
  path_ = path;
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0) {
    *error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "cannot read " + path + ": " + (S_ISDIR(st.st_mode) ? "a folder" : "not a regular file");
    return false;
  }
  size_ = uint64_t(st.st_size);
  // The last kMarkerWindow + 16 bytes, or the whole file when it is shorter, are read so that
  // FindTrailer can locate the archive from the file's end.
  std::string last(size_t(std::min<uint64_t>(size_, kMarkerWindow + 16)), '\0');
  std::string e;
  if (!ReadAt(size_ - last.size(), &last[0], last.size(), error)) return false;
  if (!FindTrailer(last, size_, &where_, &e)) {
    *error = path + ": " + e;
    return false;
  }
  // The archive and the marker window, whichever starts first, mapped from
  // a page boundary.
  uint64_t from = std::min<uint64_t>(where_.archiveStart, size_ - std::min<uint64_t>(size_, kMarkerWindow));
  uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  // mmap needs a page-aligned offset. With 4096-byte pages and from = 10000, base is 8192, so the
  // mapping starts 1808 bytes early and end_ skips them.
  uint64_t base = from / page * page;
  size_t length = size_t(size_ - base);
  // On a 32-bit size_t the mapped length may not fit; the round-trip comparison catches that.
  if (uint64_t(length) != size_ - base) {
    *error = "cannot read " + path + ": its archive is too large for this program";
    return false;
  }
  void *p = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd_, off_t(base));
  if (p == MAP_FAILED) {
    *error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  keep_ = std::shared_ptr<const void>(p, [length](const void *q) { munmap(const_cast<void *>(q), length); });
  // end_ begins at file offset from, and endBase_ keeps that offset so archive() and tail() can
  // turn file offsets into view offsets.
  end_ = std::string_view(static_cast<const char *>(p) + (from - base), size_t(size_ - from));
  endBase_ = from;
  // The archive must begin with one of the two marks accepted here; anything else means the
  // trailer points to the wrong place.
  std::string_view magic = archive().substr(0, 2);
  if (magic != "JL" && magic != "LJ") {
    *error = path + ": no archive: no archive header where the trailer points";
    return false;
  }
  return true;
}

bool InstallerFile::ReadAt(uint64_t pos, char *data, size_t len, std::string *error) const {
  while (len > 0) {
    // pread leaves the file offset untouched, so the read is const and every file read through
    // this source can use it in any order.
    ssize_t n = pread(fd_, data, len, off_t(pos));
    // An interrupted read is retried; a read of zero bytes means the file ended before len bytes
    // came.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = "cannot read " + path_ + ": " + (n == 0 ? "it ends early" : strerror(errno));
      return false;
    }
    data += n;
    pos += uint64_t(n);
    len -= size_t(n);
  }
  return true;
}

std::string_view InstallerFile::archive() const {
  // Placement offsets are file offsets, so endBase_ is subtracted. For example, archiveStart 9000
  // with endBase_ 8000 starts the view 1000 bytes into end_.
  return end_.substr(size_t(where_.archiveStart - endBase_), size_t(where_.archiveLength));
}

std::string_view InstallerFile::tail() const {
  // The tail section is everything from the archive's end to the end of the file.
  return end_.substr(size_t(where_.archiveStart + where_.archiveLength - endBase_));
}

bool OpenInstaller(const std::string &installer, InstallerFile *file, Kit *kit, std::string *error) {
  if (!file->Open(installer, error)) return false;
  std::string e;
  if (!DecodeArchive(file->archive(), file->keep(), kit, &e)) {
    *error = installer + ": " + e;
    return false;
  }
  uint64_t start = file->where().archiveStart;
  for (KitFile &f : kit->files) {
    if (!f.outside) continue;
    // storedAt is a distance back from the archive start, so it may not exceed the start, and the
    // stored bytes must end at or before the archive (storedSize <= storedAt).
    if (f.storedAt > start || f.storedSize > f.storedAt) {
      *error = installer + ": the archive's row of " + Printable(f.path) +
               " is damaged (its bytes would lie outside the installer)";
      return false;
    }
    // For example, archiveStart 5000 and storedAt 1200 give pieceStart 3800. The kit then reads
    // through file, which must outlive it.
    f.pieceStart = start - f.storedAt;
    f.source = file;
  }
  return true;
}

uint64_t FrontEnd(const InstallerFile &file, const Kit &kit) {
  // The outside files follow the front without a gap, and the archive them.
  uint64_t farthest = 0;
  for (const KitFile &f : kit.files) {
    if (f.outside) farthest = std::max(farthest, f.storedAt);
  }
  return file.where().archiveStart - farthest;
}

int ListInstaller(const std::string &installer, bool longFormat) {
  InstallerFile file;
  std::string error;
  Kit kit;
  if (!OpenInstaller(installer, &file, &kit, &error)) return Fail(error);
  for (const KitFile &f : kit.files) {
    std::string name = Printable(f.path);
    if (longFormat) {
      char when[32];
      time_t t = f.date;
      struct tm tm;
      // Dates are shown in UTC.
      strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", gmtime_r(&t, &tm));
      std::string link = f.isLink() ? " -> " + Printable(f.link) : "";
      printf("%s %10llu %10llu %s %s%s\n", ModeText(f).c_str(), (unsigned long long)f.size,
             (unsigned long long)f.storedSize, when, name.c_str(), link.c_str());
    } else {
      printf("%s\n", name.c_str());
    }
  }
  // The flush surfaces a failed write of the list, such as a closed pipe, as a nonzero exit.
  return fflush(stdout) == 0 ? 0 : Fail("cannot write the list");
}

int VerifyInstaller(const std::string &installer, const std::string &publicKey, bool start) {
  InstallerFile file;
  std::string error;
  Kit kit;
  std::string wanted;
  if (!publicKey.empty()) {
    std::string text;
    // A key file is refused above 1 MiB.
    if (!ReadWholeFile(publicKey, &text, &error, 1 << 20)) return Fail(error);
    if (!integrity::ParseKeyFile(text, false, &wanted, &error)) return Fail(publicKey + ": " + error);
  }
  if (!OpenInstaller(installer, &file, &kit, &error)) return Fail(error);
  const Placement &where = file.where();
  // Every piece is checked and every damage reported, not just the first.
  size_t damage = 0, wrongSigner = 0;
  auto report = [&](const std::string &what) {
    fprintf(stderr, "velmox-build: %s: %s\n", installer.c_str(), what.c_str());
    ++damage;
  };
  auto reportSigner = [&](const std::string &what) {
    fprintf(stderr, "velmox-build: %s: %s\n", installer.c_str(), what.c_str());
    ++wrongSigner;
  };
  auto differ = [](const char *what, uint64_t actual, uint64_t stored) {
    return std::string(what) + " " + Hex(actual) + ", not " + Hex(stored) + " as built";
  };
  if (!CheckMarkerWindow(file.end(), size_t(where.tailLength), &error, size_t(file.endBase()))) report(error);
  if (kit.tree.damaged()) {
    report(differ("the folder tree is damaged: its rows have checksum", kit.tree.actual, kit.tree.stored));
  }
  for (size_t r = 0; r < kit.dirs.size(); ++r) {
    if (kit.dirChecks[r].damaged()) {
      report("the file list of folder \"" + Printable(kit.dirs[r]) +
             "\" is damaged (names, sizes, dates, modes or links): " +
             differ("checksum", kit.dirChecks[r].actual, kit.dirChecks[r].stored));
    }
  }
  // A signature block, if any, lies between the runtime and the files kept
  // outside the archive (or the archive).
  uint64_t runtimeEnd = FrontEnd(file, kit);
  integrity::SignatureBlock sig;
  char raw[integrity::kSignatureBlockSize];
  // Signed means there is room for a block before the front end and the bytes there parse as one;
  // a failed read counts as unsigned.
  bool isSigned = runtimeEnd >= sizeof raw && file.ReadAt(runtimeEnd - sizeof raw, raw, sizeof raw, &error) &&
                  integrity::ParseSignatureBlock(std::string_view(raw, sizeof raw), &sig);
  auto read = [&file](uint64_t pos, char *data, size_t len) {
    std::string ignored;
    return file.ReadAt(pos, data, len, &ignored);
  };
  std::string signer;
  if (isSigned) {
    // The block is taken off runtimeEnd, so the runtime checksum and the kept runtime below
    // exclude it.
    runtimeEnd -= integrity::kSignatureBlockSize;
    signer = integrity::Fingerprint(sig.publicKey);
    if (!integrity::VerifyFileSignature(read, runtimeEnd, file.size(), sig)) {
      report("its signature (key " + signer + ") does not match: it was changed or damaged after it was signed");
    }
    if (!wanted.empty() && sig.publicKey != wanted) {
      reportSigner("it is signed by key " + signer + ", not by " + publicKey + " (key " + integrity::Fingerprint(wanted) + ")");
    }
  } else if (!wanted.empty()) {
    reportSigner("it is not signed, so it cannot show that " + publicKey + " signed it");
  }
  // The runtime, read in pieces: it is kept for its note when it is of a
  // runtime's size.
  std::string runtime;
  uint64_t runtimeSum = 0;
  {
    integrity::Hasher sum;
    // The runtime is hashed through a 1 MiB buffer, so no more than that is read at a time.
    std::string buf(1 << 20, '\0');
    for (uint64_t at = 0; at < runtimeEnd;) {
      size_t n = size_t(std::min<uint64_t>(buf.size(), runtimeEnd - at));
      if (!file.ReadAt(at, &buf[0], n, &error)) return Fail(error);
      sum.Update(buf.data(), n);
      // The runtime is kept only up to 256 MiB; a larger one leaves runtime empty, and the note
      // below then says the Tcl version is unknown.
      if (runtimeEnd <= (256u << 20)) runtime.append(buf, 0, n);
      at += n;
    }
    runtimeSum = sum.Digest();
  }
  if (kit.around.present) {
    std::string_view tail = file.tail();
    // The runtime and the tail are each compared on length first, and on checksum only when the
    // lengths agree.
    for (auto [what, length, actual, sum, size] :
         {std::make_tuple("the runtime", runtimeEnd, runtimeSum, kit.around.runtime, kit.around.runtimeSize),
          std::make_tuple("the tail section", uint64_t(tail.size()), integrity::Checksum(tail), kit.around.tail,
                          kit.around.tailSize)}) {
      if (length != size) {
        report(std::string(what) + " is damaged: it is " + std::to_string(length) + " bytes long, not " +
               std::to_string(size) + " as built");
      } else if (actual != sum) {
        report(std::string(what) + " is damaged: " + differ("checksum", actual, sum));
      }
    }
  }
  size_t boots = 0;
  bool main = false, interactive = false, standardBoot = false;
  std::string libraryLevel;
  std::set<std::string> seen;
  for (const KitFile &f : kit.files) {
    // A repeated path stops verification at once instead of being counted as damage.
    if (!seen.insert(f.path).second) return Fail(installer + ": the archive holds " + Printable(f.path) + " twice");
    uint64_t actual;
    std::string unread;
    bool whole = CheckFile(f, &actual, &unread);
    if (!unread.empty()) {
      report(Printable(unread));
    } else if (!whole) {
      report(Printable(f.path) + " is damaged: " + differ("its stored bytes have checksum", actual, f.check));
    }
    // Links have no contents, so they take no part in the boot, main and interactive checks.
    if (f.isLink()) continue;
    bool boot = IsBootRecord(f.path), init = f.path == "lib/tcl8.6/init.tcl";
    // Boot records are matched without regard to letter case, and exactly one is required.
    boots += boot;
    main |= f.path == "main.tcl";
    interactive |= f.path == "allow_interactive";
    // Files that failed their checksum are not expanded, so each damaged file is reported only
    // once.
    if (!whole) continue;
    // Each file is expanded in pieces and counted, never held whole.
    std::string keep;
    bool empty = true;
    auto sink = [&](const char *p, size_t n, std::string *) {
      empty = empty && n == 0;
      // Whole pieces are appended while keep holds less than 1 MiB, so at most one piece beyond
      // that is kept.
      if ((boot || init) && keep.size() < (1u << 20)) keep.append(p, n);
      return true;
    };
    if (!ExpandFile(f, sink, &error)) {
      report(Printable(error));
      continue;
    }
    if (boot) {
      if (empty) report("the boot record is empty");
      // Only a boot record identical to the built-in one counts as standard.
      standardBoot = keep.size() == payloadBootSize && memcmp(keep.data(), payloadBoot, payloadBootSize) == 0;
    }
    if (init) libraryLevel = RequiredTclPatchLevel(keep);
  }
  if (boots != 1) report("the archive holds " + std::to_string(boots) + " boot records, not 1");
  if (!main && !interactive) report("the kit has neither main.tcl nor allow_interactive");
  if (damage > 0) {
    fprintf(stderr, "velmox-build: %s: damaged in %zu place%s: download or copy it again\n", installer.c_str(),
            damage, damage == 1 ? "" : "s");
    return 1;
  }
  // Reached only without damage, so a signer mismatch ends with status 1 after its own message.
  if (wrongSigner > 0) return 1;
  std::string notes =
      kit.tree.present ? ", every byte checked" : "; it carries no checksums, so only its structure is checked";
  // The runtime insists on the library of its own Tcl.
  RuntimeNote note;
  if (!FindRuntimeNote(runtime, &note)) {
    notes += "; the runtime does not say its Tcl version (not made by this velmox?)";
  } else if (standardBoot && libraryLevel != note.tcl) {
    return Fail(installer + ": its Tcl library is " +
                (libraryLevel.empty() ? "missing or damaged" : "that of Tcl " + libraryLevel) +
                ", but its runtime has Tcl " + note.tcl + ": it would fail at every start");
  }
  if (!start) {
    notes += "; start not checked";
  } else if (!standardBoot) {
    notes += "; start not checked: its boot record is not this builder's";
  } else {
    bool skipped;
    // The runtime's own Tcl level is preferred; the library's level is used when the note gives
    // none.
    std::string problem = StartCheck(installer, note.tcl.empty() ? libraryLevel : note.tcl, &skipped);
    if (skipped) {
      notes += "; start not checked: " + problem;
    } else if (!problem.empty()) {
      return Fail(installer + ": " + problem);
    } else {
      notes += "; boot record and Tcl library start";
    }
  }
  size_t outside = 0;
  uint64_t outsideBytes = 0;
  for (const KitFile &f : kit.files) {
    outside += f.outside;
    outsideBytes += f.outside ? f.storedSize : 0;
  }
  std::string outsideText = outside == 0 ? "" : ", " + std::to_string(outside) + " file" + (outside == 1 ? "" : "s") +
                                                   " of " + std::to_string(outsideBytes) + " bytes outside it";
  printf("%s: ok (%zu files in %zu folders, archive %llu bytes%s, tail section %llu bytes%s)\n", installer.c_str(),
         kit.files.size(), kit.dirs.size(), (unsigned long long)where.archiveLength, outsideText.c_str(),
         (unsigned long long)where.tailLength, notes.c_str());
  if (isSigned) {
    printf("%s: signed by key %s%s%s\n", installer.c_str(), signer.c_str(),
           wanted.empty() ? " (give --key to check whose key that is)" : (", the key in " + publicKey).c_str(),
           sig.flags & integrity::kRequireSignature ? "; it checks its signature when it starts" : "");
  }
  return 0;
}

int MakeKeyPair(const std::string &path) {
  std::string seed, publicKey, error;
  if (!integrity::MakeKeys(&seed, &publicKey, &error)) return Fail(error);
  // Neither file may exist yet: a key is never overwritten.
  for (const auto &[file, text, mode] :
       {std::make_tuple(path, integrity::FormatKeyFile(seed, true), 0600),
        std::make_tuple(path + ".pub", integrity::FormatKeyFile(publicKey, false), 0644)}) {
    // O_EXCL refuses an existing file, and mode is applied only on creation. If the public file
    // fails, the secret written just before is removed as well.
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      if (file != path) unlink(path.c_str());
      return Fail("cannot write " + file + ": " + strerror(errno));
    }
    // A short write counts as failure.
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    // fsync is evaluated before ok, so it runs even after a failed write; the same holds for close
    // on the next line.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok) {
      unlink(file.c_str());
      if (file != path) unlink(path.c_str());
      return Fail("cannot write " + file + ": " + strerror(errno));
    }
  }
  printf("velmox-build: wrote %s (secret: keep it safe) and %s.pub (public), key %s\n", path.c_str(), path.c_str(),
         integrity::Fingerprint(publicKey).c_str());
  return 0;
}

int RunInstaller(const std::string &installer, const std::vector<std::string> &args, bool shell) {
  std::string path = installer.find('/') == std::string::npos ? "./" + installer : installer;
  // The variables are set in this process so that the program replacing it through execv inherits
  // them.
  setenv("INITDEBUG", "1", 1);
  if (shell) setenv("VELMOX_SHELL", "1", 1);
  std::vector<char *> argv{&path[0]};
  std::vector<std::string> copy = args;
  for (std::string &a : copy) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  // execv returns only on failure; 127 is then the exit status.
  execv(path.c_str(), argv.data());
  fprintf(stderr, "velmox-build: cannot run %s: %s\n", installer.c_str(), strerror(errno));
  return 127;
}

}  // namespace builder
