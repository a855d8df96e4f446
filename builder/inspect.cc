// velmox-build list, extract and verify: reading an installer back.
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <set>

#include "builder/commands.h"
#include "builder/fileio.h"
#include "builder/kit.h"
#include "builder/locate.h"

namespace builder {
namespace {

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

int VerifyInstaller(const std::string &installer) {
  std::string bytes, error;
  Placement where;
  Kit kit;
  if (!Open(installer, &bytes, &where, &kit, &error)) return Fail(error);
  if (!CheckMarkerWindow(bytes, where.tailLength, &error)) return Fail(installer + ": " + error);
  size_t boots = 0;
  bool main = false, interactive = false;
  std::string content;
  for (const KitFile &f : kit.files) {
    if (!ExpandFile(f, &content, &error)) return Fail(installer + ": " + error);
    // The boot matches the record's name without regard to letter case.
    std::string lower = f.path;
    for (char &c : lower) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "boot.tcl") {
      ++boots;
      if (content.empty()) return Fail(installer + ": the boot record is empty");
    }
    main |= f.path == "main.tcl";
    interactive |= f.path == "allow_interactive";
  }
  if (boots != 1) return Fail(installer + ": the archive holds " + std::to_string(boots) + " boot records, not 1");
  if (!main && !interactive) return Fail(installer + ": the kit has neither main.tcl nor allow_interactive");
  printf("%s: ok (%zu files in %zu folders, archive %zu bytes, tail section %zu bytes)\n", installer.c_str(),
         kit.files.size(), kit.dirs.size(), where.archiveLength, where.tailLength);
  return 0;
}

}  // namespace builder
