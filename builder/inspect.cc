// velmox-build list, extract and verify: reading an installer back.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <sys/stat.h>
#include <time.h>

#include <set>
#include <tuple>

#include "builder/commands.h"
#include "builder/fileio.h"
#include "builder/kit.h"
#include "builder/locate.h"
#include "integrity/checksum.h"
#include "integrity/signature.h"

namespace builder {
namespace {

// A checksum as 16 hexadecimal digits.
std::string Hex(uint64_t v) {
  char buf[20];
  snprintf(buf, sizeof buf, "%016llx", (unsigned long long)v);
  return buf;
}

int Fail(const std::string &message) {
  fprintf(stderr, "velmox-build: %s\n", message.c_str());
  return 1;
}

// Reads the installer and its archive; false with a message naming it.
bool Open(const std::string &installer, std::string *bytes, Placement *where, Kit *kit, std::string *error) {
  if (!ReadWholeFile(installer, bytes, error)) return false;
  std::string e;
  if (!LocateArchive(*bytes, where, &e) ||
      !DecodeArchive(std::string_view(*bytes).substr(where->archiveStart, where->archiveLength), kit, &e)) {
    *error = installer + ": " + e;
    return false;
  }
  return true;
}

}  // namespace

int ListInstaller(const std::string &installer, bool longFormat) {
  std::string bytes, error;
  Placement where;
  Kit kit;
  if (!Open(installer, &bytes, &where, &kit, &error)) return Fail(error);
  for (const KitFile &f : kit.files) {
    if (longFormat) {
      char when[32];
      time_t t = f.date;
      struct tm tm;
      strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", gmtime_r(&t, &tm));
      printf("%10u %10zu %s %s\n", f.size, f.stored.size(), when, f.path.c_str());
    } else {
      printf("%s\n", f.path.c_str());
    }
  }
  return fflush(stdout) == 0 ? 0 : Fail("cannot write the list");
}

int ExtractInstaller(const std::string &installer, const std::string &folder) {
  std::string bytes, error;
  Placement where;
  Kit kit;
  if (!Open(installer, &bytes, &where, &kit, &error)) return Fail(error);
  std::set<std::string> seen;
  for (const KitFile &f : kit.files) {
    if (!seen.insert(f.path).second) return Fail(installer + ": the archive holds " + f.path + " twice");
  }
  // A damaged installer is not extracted at all; verify says where.
  bool damaged = kit.tree.damaged();
  for (const CheckPair &c : kit.dirChecks) damaged |= c.damaged();
  for (const KitFile &f : kit.files) {
    uint64_t actual;
    damaged |= !CheckFile(f, &actual);
  }
  if (damaged) return Fail(installer + " is damaged: 'velmox-build verify " + installer + "' says where");
  // Nothing that is already there is overwritten: the whole kit is checked
  // before the first file is written.
  for (const KitFile &f : kit.files) {
    struct stat st;
    std::string target = folder + "/" + f.path;
    if (lstat(target.c_str(), &st) == 0) {
      return Fail(target + " already exists: extract into a new or empty folder");
    }
  }
  for (const std::string &d : kit.dirs) {
    if (!MakeDirs(d.empty() ? folder : folder + "/" + d, &error)) return Fail(error);
  }
  std::string content;
  for (const KitFile &f : kit.files) {
    if (!ExpandFile(f, &content, &error)) return Fail(installer + ": " + error);
    AsideFile out;
    if (!out.Open(folder + "/" + f.path, &error) || !out.Write(content.data(), content.size(), &error) ||
        !out.Commit(0644, &error)) {
      return Fail(error);
    }
  }
  return 0;
}

int VerifyInstaller(const std::string &installer, const std::string &publicKey) {
  std::string bytes, error;
  Placement where;
  Kit kit;
  std::string wanted;
  if (!publicKey.empty()) {
    std::string text;
    if (!ReadWholeFile(publicKey, &text, &error)) return Fail(error);
    if (!integrity::ParseKeyFile(text, false, &wanted, &error)) return Fail(publicKey + ": " + error);
  }
  if (!Open(installer, &bytes, &where, &kit, &error)) return Fail(error);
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
  if (!CheckMarkerWindow(bytes, where.tailLength, &error)) report(error);
  if (kit.tree.damaged()) {
    report(differ("the folder tree is damaged: its rows have checksum", kit.tree.actual, kit.tree.stored));
  }
  for (size_t r = 0; r < kit.dirs.size(); ++r) {
    if (kit.dirChecks[r].damaged()) {
      report("the file list of folder \"" + kit.dirs[r] + "\" is damaged (names, sizes or dates): " +
             differ("checksum", kit.dirChecks[r].actual, kit.dirChecks[r].stored));
    }
  }
  // A signature block, if any, lies between the runtime and the archive.
  size_t runtimeEnd = where.archiveStart;
  integrity::SignatureBlock sig;
  bool isSigned = where.archiveStart >= integrity::kSignatureBlockSize &&
                  integrity::ParseSignatureBlock(std::string_view(bytes).substr(
                      where.archiveStart - integrity::kSignatureBlockSize, integrity::kSignatureBlockSize), &sig);
  std::string signer;
  if (isSigned) {
    runtimeEnd -= integrity::kSignatureBlockSize;
    signer = integrity::Fingerprint(sig.publicKey);
    integrity::SignedParts parts{std::string_view(bytes).substr(0, runtimeEnd),
                                 {std::string_view(bytes).substr(where.archiveStart), {}}};
    if (!integrity::VerifySignature(parts, sig)) {
      report("its signature (key " + signer + ") does not match: it was changed or damaged after it was signed");
    }
    if (!wanted.empty() && sig.publicKey != wanted) {
      reportSigner("it is signed by key " + signer + ", not by " + publicKey + " (key " + integrity::Fingerprint(wanted) + ")");
    }
  } else if (!wanted.empty()) {
    reportSigner("it is not signed, so it cannot show that " + publicKey + " signed it");
  }
  if (kit.around.present) {
    std::string_view runtime = std::string_view(bytes).substr(0, runtimeEnd);
    std::string_view tail = std::string_view(bytes).substr(where.archiveStart + where.archiveLength);
    for (auto [what, part, sum, size] : {std::make_tuple("the runtime", runtime, kit.around.runtime, kit.around.runtimeSize),
                                         std::make_tuple("the tail section", tail, kit.around.tail, kit.around.tailSize)}) {
      if (part.size() != size) {
        report(std::string(what) + " is damaged: it is " + std::to_string(part.size()) + " bytes long, not " +
               std::to_string(size) + " as built");
      } else if (integrity::Checksum(part) != sum) {
        report(std::string(what) + " is damaged: " + differ("checksum", integrity::Checksum(part), sum));
      }
    }
  }
  size_t boots = 0;
  bool main = false, interactive = false;
  std::string content;
  for (const KitFile &f : kit.files) {
    uint64_t actual;
    if (!CheckFile(f, &actual)) {
      report(f.path + " is damaged: " + differ("its stored bytes have checksum", actual, f.check));
    } else if (f.compressed() && !ExpandFile(f, &content, &error)) {
      // (A file stored as it is has its size by definition.)
      report(error);
    }
    // The boot matches the record's name without regard to letter case.
    std::string lower = f.path;
    for (char &c : lower) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "boot.tcl") {
      ++boots;
      if (f.size == 0) report("the boot record is empty");
    }
    main |= f.path == "main.tcl";
    interactive |= f.path == "allow_interactive";
  }
  if (boots != 1) report("the archive holds " + std::to_string(boots) + " boot records, not 1");
  if (!main && !interactive) report("the kit has neither main.tcl nor allow_interactive");
  if (damage > 0) {
    fprintf(stderr, "velmox-build: %s: damaged in %zu place%s: download or copy it again\n", installer.c_str(),
            damage, damage == 1 ? "" : "s");
    return 1;
  }
  if (wrongSigner > 0) return 1;
  printf("%s: ok (%zu files in %zu folders, archive %zu bytes, tail section %zu bytes%s)\n", installer.c_str(),
         kit.files.size(), kit.dirs.size(), where.archiveLength, where.tailLength,
         kit.tree.present ? ", every byte checked" : "; it carries no checksums, so only its structure is checked");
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
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      if (file != path) unlink(path.c_str());
      return Fail("cannot write " + file + ": " + strerror(errno));
    }
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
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

}  // namespace builder
