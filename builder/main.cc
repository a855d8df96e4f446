// velmox-build: makes installers from folders, and lists, extracts and
// verifies them.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "builder/commands.h"

namespace {

const char kUsage[] =
    "Usage: velmox-build build [options] FOLDER -o INSTALLER\n"
    "       velmox-build list [-l] INSTALLER\n"
    "       velmox-build extract INSTALLER FOLDER\n"
    "       velmox-build verify [--key PUBLIC-KEY] INSTALLER\n"
    "       velmox-build keygen KEY\n"
    "       velmox-build --help | --version\n"
    "\n"
    "build makes one executable installer from FOLDER, which holds main.tcl\n"
    "(run with the installer's arguments) and the files it needs. The kit also\n"
    "carries the Tcl library scripts and its boot record.\n"
    "\n"
    "Options of build:\n"
    "  -o, --output PATH      the installer to write (required)\n"
    "  --arch ARCH            x86_64 or i386 (default: that of --runtime, or\n"
    "                         the runtime built beside this program)\n"
    "  --runtime PATH         the runtime executable to use\n"
    "  --level N              zlib level 1-9 for files, 0 to store them as\n"
    "                         they are (default 6); a file is only stored\n"
    "                         compressed when that makes it shorter\n"
    "  --file-level GLOB=N    level for files whose path in FOLDER matches\n"
    "                         GLOB (repeatable; the last match wins)\n"
    "  --interactive          no main.tcl: the installer runs as a Tcl shell\n"
    "                         (a script named as first argument, or stdin)\n"
    "  --tail FILE            add a tail section: the marker and FILE's bytes,\n"
    "                         at most 32768 bytes in all\n"
    "  --boot FILE            use FILE as the boot record\n"
    "  --encodings LIST       multi-byte encodings to carry (Chinese, Japanese,\n"
    "                         Korean): \"all\" or names separated by commas;\n"
    "                         by default only the single-byte ones (UTF-8 and\n"
    "                         ISO 8859-1 are built into Tcl)\n"
    "  --tcl-library DIR      Tcl's library scripts (default " VELMOX_TCL_SCRIPT_DIR ")\n"
    "  --vfs-scripts DIR      tclvfs's scripts (default " VELMOX_TCLVFS_DIR ")\n"
    "  --threads N            compress with N threads (default: one per CPU)\n"
    "  --sign KEY             sign the installer with the secret key KEY (made\n"
    "                         by keygen): verify --key KEY.pub then shows that\n"
    "                         it is whole and who made it\n"
    "  --require-signature    with --sign: the installer checks its signature\n"
    "                         whenever it starts (reading all of itself first)\n"
    "                         and ends with its failure message if any byte\n"
    "                         differs. This guards against damage and against\n"
    "                         careless changes, not against someone who removes\n"
    "                         the signature or signs a changed copy with a key\n"
    "                         of their own: for that, users must check the\n"
    "                         signer with verify --key\n"
    "\n"
    "Same inputs give the same bytes; when SOURCE_DATE_EPOCH is set it is\n"
    "the date of every file. The output appears only once it is complete.\n"
    "\n"
    "list prints the kit's file paths (-l: size, stored size, date, path).\n"
    "extract writes every file of the kit below FOLDER, which must not hold\n"
    "any of them yet.\n"
    "verify checks every byte of the installer: the archive's structure, each\n"
    "file against its checksum, the folder rows, the runtime and the tail\n"
    "section, and that the tail marker text appears nowhere else near the end.\n"
    "It names each damaged part with the checksum found and the one expected,\n"
    "and exits 1. For a signed installer it checks the signature and names the\n"
    "signer's key; with --key it fails unless that key signed it.\n"
    "keygen writes a new signing key pair: KEY (secret; keep it safe) and\n"
    "KEY.pub (public; give it to those who check your installers).\n";

int Usage(const std::string &problem) {
  fprintf(stderr, "velmox-build: %s\nTry 'velmox-build --help'.\n", problem.c_str());
  return 2;
}

bool ParseLevel(const char *text, int *level) {
  char *end = nullptr;
  long n = strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || n < 0 || n > 9) return false;
  *level = int(n);
  return true;
}

int Build(int argc, char **argv) {
  builder::BuildOptions o;
  o.tclLibrary = VELMOX_TCL_SCRIPT_DIR;
  o.vfsScripts = VELMOX_TCLVFS_DIR;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string *out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "-o" || a == "--output") {
      if (!value(&o.output)) return Usage(a + " needs a path");
    } else if (a == "--arch") {
      if (!value(&o.arch) || (o.arch != "x86_64" && o.arch != "i386")) return Usage("--arch takes x86_64 or i386");
    } else if (a == "--runtime") {
      if (!value(&o.runtime)) return Usage("--runtime needs a path");
    } else if (a == "--level") {
      if (!value(&v) || !ParseLevel(v.c_str(), &o.level)) return Usage("--level takes a number from 0 to 9");
    } else if (a == "--file-level") {
      size_t eq;
      int level;
      if (!value(&v) || (eq = v.rfind('=')) == std::string::npos || eq == 0 ||
          !ParseLevel(v.c_str() + eq + 1, &level)) {
        return Usage("--file-level takes GLOB=N with N from 0 to 9");
      }
      o.fileLevels.emplace_back(v.substr(0, eq), level);
    } else if (a == "--interactive") {
      o.interactive = true;
    } else if (a == "--tail") {
      if (!value(&o.tail)) return Usage("--tail needs a file");
    } else if (a == "--boot") {
      if (!value(&o.boot)) return Usage("--boot needs a file");
    } else if (a == "--tcl-library") {
      if (!value(&o.tclLibrary)) return Usage("--tcl-library needs a folder");
    } else if (a == "--encodings") {
      if (!value(&o.encodings)) return Usage("--encodings needs \"all\" or names separated by commas");
    } else if (a == "--vfs-scripts") {
      if (!value(&o.vfsScripts)) return Usage("--vfs-scripts needs a folder");
    } else if (a == "--threads") {
      char *end = nullptr;
      if (!value(&v) || (o.threads = unsigned(strtoul(v.c_str(), &end, 10))) == 0 || *end != '\0' ||
          o.threads > 1024) {
        return Usage("--threads takes a number from 1 to 1024");
      }
    } else if (a == "--sign") {
      if (!value(&o.signKey)) return Usage("--sign needs a secret key file");
    } else if (a == "--require-signature") {
      o.requireSignature = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return Usage("unknown option " + a);
    } else if (o.folder.empty()) {
      o.folder = a;
    } else {
      return Usage("build takes one folder, not also " + a);
    }
  }
  if (o.folder.empty()) return Usage("build needs a folder");
  if (o.output.empty()) return Usage("build needs the installer's path: -o INSTALLER");
  if (o.requireSignature && o.signKey.empty()) return Usage("--require-signature needs --sign KEY");
  while (o.folder.size() > 1 && o.folder.back() == '/') o.folder.pop_back();
  return builder::BuildInstaller(o);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return Usage("no command given");
  std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    fputs(kUsage, stdout);
    return 0;
  }
  if (cmd == "--version") {
    printf("velmox-build %s\n", VELMOX_VERSION);
    return 0;
  }
  if (cmd == "build") return Build(argc - 2, argv + 2);
  if (cmd == "list") {
    bool longFormat = argc == 4 && strcmp(argv[2], "-l") == 0;
    if (argc != 3 && !longFormat) return Usage("list takes [-l] INSTALLER");
    return builder::ListInstaller(argv[argc - 1], longFormat);
  }
  if (cmd == "extract") {
    if (argc != 4) return Usage("extract takes INSTALLER FOLDER");
    return builder::ExtractInstaller(argv[2], argv[3]);
  }
  if (cmd == "verify") {
    bool key = argc == 5 && strcmp(argv[2], "--key") == 0;
    if (argc != 3 && !key) return Usage("verify takes [--key PUBLIC-KEY] INSTALLER");
    return builder::VerifyInstaller(argv[argc - 1], key ? argv[3] : "");
  }
  if (cmd == "keygen") {
    if (argc != 3) return Usage("keygen takes KEY (the secret key's file; KEY.pub gets the public key)");
    return builder::MakeKeyPair(argv[2]);
  }
  return Usage("unknown command " + cmd);
}
