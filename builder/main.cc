// velmox-build: makes installers from folders, and lists, extracts,
// verifies and runs them.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <stdexcept>
#include <string>

#include "builder/commands.h"
#include "builder/options.h"
#include "builder/signals.h"

namespace {

// Printed for `help`, `--help` or `-h` with no command name after it, and also when `--help` or
// `-h` is followed by more arguments. `help COMMAND` prints that command's own text instead.
const char kOverview[] =
    "Usage: velmox-build build [options] FOLDER -o INSTALLER\n"
    "       velmox-build list [-l] INSTALLER\n"
    "       velmox-build extract INSTALLER FOLDER\n"
    "       velmox-build verify [--no-start] [--key PUBLIC-KEY] INSTALLER\n"
    "       velmox-build keygen KEY\n"
    "       velmox-build run [--shell] INSTALLER [ARGUMENT...]\n"
    "       velmox-build help [COMMAND] | --help | --version\n"
    "\n"
    "build    makes one executable installer from FOLDER, which holds main.tcl\n"
    "         (run with the installer's arguments) and the files it needs\n"
    "list     prints the paths of the files in an installer's kit\n"
    "extract  writes the kit's files into a new or empty folder\n"
    "verify   checks every byte of an installer and its signature, and starts\n"
    "         it as far as its boot record and Tcl library (not main.tcl)\n"
    "keygen   makes a key pair to sign installers with\n"
    "run      runs an installer with INITDEBUG set, or a shell in its kit\n"
    "\n"
    "'velmox-build COMMAND --help' tells more; so does man velmox-build.\n"
    "Exit status: 0 success, 1 failure, 2 bad usage.\n";

// Build hands ParseArgs the options documented here. Adding one needs both its spec in Build and a
// branch in Build's loop, since a spec with no branch is parsed and then has no effect.
const char kBuildHelp[] =
    "Usage: velmox-build build [options] FOLDER -o INSTALLER\n"
    "\n"
    "Makes one executable installer from FOLDER, which holds main.tcl (run with\n"
    "the installer's arguments) and the files it needs. The kit also carries\n"
    "the Tcl library scripts and its boot record. Files keep their permission\n"
    "bits; symbolic links that stay inside FOLDER are kept as links, others are\n"
    "followed. Every *.tcl file must be complete as Tcl reads it.\n"
    "\n"
    "Options (a value may also follow as --option=VALUE):\n"
    "  -o, --output PATH      the installer to write (required); it may replace\n"
    "                         an earlier installer, but no other file\n"
    "  --force                replace PATH even when it is not an installer\n"
    "  --arch ARCH            x86_64 or i386 (default: that of --runtime, or\n"
    "                         that of this program)\n"
    "  --runtime PATH         the runtime executable (default: the one\n"
    "                         installed with this program for ARCH)\n"
    "  --level N              zlib level 1-9 for files, 0 to store them as\n"
    "                         they are (default 6); a file is only stored\n"
    "                         compressed when that makes it shorter\n"
    "  --file-level GLOB=N    level for files whose path in FOLDER matches\n"
    "                         GLOB (repeatable; the last match wins)\n"
    "  --exclude GLOB         leave out entries that match GLOB (repeatable):\n"
    "                         a GLOB with '/' matches the path in FOLDER, one\n"
    "                         without it the name at any depth; a trailing '/'\n"
    "                         matches folders only\n"
    "  --no-default-excludes  keep .git/, .hg/, .svn/ and editor backups (*~,\n"
    "                         .*.swp, .*.swo, #*#, .#*), left out by default\n"
    "  --no-tcl-check         do not check that every *.tcl file is complete\n"
    "  --interactive          no main.tcl: the installer runs as a Tcl shell\n"
    "                         (a script named as first argument, or stdin)\n"
    "  --tail FILE            add a tail section: the marker and FILE's bytes,\n"
    "                         at most 32768 bytes in all (main.tcl reads them\n"
    "                         with ::velmox::tail)\n"
    "  --boot FILE            use FILE as the boot record\n"
    "  --tk                   carry Tk: `package require Tk` then loads the Tk\n"
    "                         installed with this program, from the kit only;\n"
    "                         it needs the X11 client libraries and a display\n"
    "                         on the machine the installer runs on\n"
    "  --encodings LIST       multi-byte encodings to carry (Chinese, Japanese,\n"
    "                         Korean): \"all\" or names separated by commas;\n"
    "                         by default only the single-byte ones (UTF-8 and\n"
    "                         ISO 8859-1 are built into Tcl)\n"
    "  --tcl-library DIR      Tcl's library scripts (default: those installed\n"
    "                         with this program; they must be of the runtime's\n"
    "                         Tcl patch level)\n"
    "  --vfs-scripts DIR      tclvfs's scripts (default: likewise)\n"
    "  --threads N            compress with N threads (default: one per CPU)\n"
    "  --outside-threshold N  keep files longer than N bytes (a suffix K, M or\n"
    "                         G multiplies by 1024, 1024^2, 1024^3; default 1M)\n"
    "                         outside the archive, between the runtime and it:\n"
    "                         the installer starts as fast whatever their size,\n"
    "                         and reads them as they are used; \"never\" keeps\n"
    "                         every file in the archive\n"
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
    "Same inputs give the same bytes; when SOURCE_DATE_EPOCH is set it is the\n"
    "date of every file. The output appears only once it is complete, also\n"
    "when the build is interrupted. An archive holds at most 2 GiB; the files\n"
    "kept outside it have no limit but the file system's.\n";

// -l is List's only option, so List treats any parsed option as the long listing.
const char kListHelp[] =
    "Usage: velmox-build list [-l] INSTALLER\n"
    "\n"
    "Prints the paths of the files in the installer's kit, one a line; control\n"
    "characters and bytes that are not UTF-8 in them are shown as \\xHH.\n"
    "  -l, --long   also the permission bits, size, stored size and date (UTC),\n"
    "               and where a symbolic link points\n";

// Extract passes no option specs. Apart from -h, --help and `--`, any argument starting with a
// dash is refused as unknown.
const char kExtractHelp[] =
    "Usage: velmox-build extract INSTALLER FOLDER\n"
    "\n"
    "Writes every file, folder and symbolic link of the installer's kit below\n"
    "FOLDER, with their permission bits and dates. FOLDER must not hold any of\n"
    "the kit's top-level entries yet. Nothing is written when the kit holds a\n"
    "link that leads out of FOLDER, and nothing is left behind on a failure or\n"
    "an interruption.\n";

// Both options are matched by name in Verify's loop, and the last --key given wins.
const char kVerifyHelp[] =
    "Usage: velmox-build verify [--no-start] [--key PUBLIC-KEY] INSTALLER\n"
    "\n"
    "Checks every byte of the installer: the archive's structure, each file\n"
    "against its checksum and its expansion to its size, the folder rows, the\n"
    "runtime and the tail section, and that the tail marker text appears\n"
    "nowhere else near the end. It names each damaged part with the checksum\n"
    "found and the one expected, and exits 1. It also checks that the kit has\n"
    "one boot record and main.tcl or allow_interactive, and that its Tcl\n"
    "library is that of its runtime. For a signed installer it checks the\n"
    "signature and names the signer's key. Then it starts the installer (with\n"
    "VELMOX_SHELL set: its boot record and init.tcl run, main.tcl does not) to\n"
    "prove that it starts on this machine.\n"
    "  --no-start        skip the start: the installer's own code does not run\n"
    "  --key PUBLIC-KEY  fail unless the key in this file (KEY.pub, made by\n"
    "                    keygen) signed the installer\n";

// Keygen takes no options and exactly one operand, the secret key's path.
const char kKeygenHelp[] =
    "Usage: velmox-build keygen KEY\n"
    "\n"
    "Writes a new key pair to sign installers with (build --sign): KEY, the\n"
    "secret key (mode 0600; keep it safe), and KEY.pub, the public key (give\n"
    "it to those who check your installers with verify --key). Neither file\n"
    "may exist yet.\n";

// Run parses with stopAtOperand, so --shell counts only before INSTALLER. Everything from
// INSTALLER on goes to the installer.
const char kRunHelp[] =
    "Usage: velmox-build run [--shell] INSTALLER [ARGUMENT...]\n"
    "\n"
    "Runs the installer with its arguments and INITDEBUG set, so that a boot\n"
    "that fails shows why.\n"
    "  --shell   instead of main.tcl, an interactive Tcl shell with the kit\n"
    "            mounted at the installer's path (VELMOX_SHELL=1)\n";

// Returns 2, the exit status for bad usage. With a command the hint reads e.g. 'velmox-build build
// --help'. The temporary string built for it lives until fprintf returns, since both are in one
// full expression.
int Usage(const std::string &problem, const char *command = nullptr) {
  fprintf(stderr, "velmox-build: %s\nTry 'velmox-build %s--help'.\n", problem.c_str(),
          command ? (std::string(command) + " ").c_str() : "");
  return 2;
}

bool ParseLevel(const std::string &text, int *level) {
  char *end = nullptr;
  long n = strtol(text.c_str(), &end, 10);
  // strtol leaves `end` past the digits, so '5x' fails the check. An empty text would parse as 0
  // with `end` at the terminator, so it is refused explicitly. strtol does accept leading blanks
  // or a '+'. On failure *level is left unchanged.
  if (text.empty() || *end != '\0' || n < 0 || n > 9) return false;
  *level = int(n);
  return true;
}

// Parses a command's arguments; 0 when they are fine, else the exit status
// (after help, or a usage message).
int Parse(const char *command, const char *help, int argc, char **argv, const std::vector<builder::OptionSpec> &specs,
          bool stopAtOperand, builder::ParsedArgs *args) {
  std::string error;
  // A parse error becomes a usage message with the command's help hint.
  if (!builder::ParseArgs(argc, argv, specs, stopAtOperand, args, &error)) return Usage(error, command);
  // Help is checked after parsing, so an unknown option is refused even when -h was given. The -1
  // tells callers to exit 0 without looking at the operands.
  if (args->help) {
    fputs(help, stdout);
    return -1;
  }
  return 0;
}

// A number of bytes with an optional binary suffix, or "never".
bool ParseThreshold(const std::string &text, uint64_t *out) {
  // "never" gives UINT64_MAX. The bound below keeps every number given in bytes under that value.
  if (text == "never") {
    *out = UINT64_MAX;
    return true;
  }
  char *end = nullptr;
  // strtoull would accept leading blanks, a '+', or a '-' that negates the value, so the first
  // character must be a digit.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  // Cleared so that ERANGE from strtoull, for a number beyond 64 bits, can be told apart.
  errno = 0;
  unsigned long long n = strtoull(text.c_str(), &end, 10);
  int shift = 0;
  // One optional suffix letter, in either case, sets a binary shift. For example '1M' gives 1 <<
  // 20 = 1048576, and '3k' gives 3072.
  if (*end == 'K' || *end == 'k') shift = 10;
  if (*end == 'M' || *end == 'm') shift = 20;
  if (*end == 'G' || *end == 'g') shift = 30;
  if (shift != 0) ++end;
  // The bound keeps n << shift within 64 bits and, with no suffix, below UINT64_MAX, so only
  // "never" yields that value. Anything after the suffix, as in '1MB', fails on *end.
  if (errno != 0 || *end != '\0' || n > (UINT64_MAX >> shift) - 1) return false;
  *out = uint64_t(n) << shift;
  return true;
}

int Build(int argc, char **argv) {
  builder::ParsedArgs args;
  // stopAtOperand is false, so options and FOLDER may come in any order. The required -o and the
  // single operand are therefore checked after the loop.
  int rc = Parse("build", kBuildHelp, argc, argv,
                 {{"output", 'o', true}, {"force", 0, false}, {"arch", 0, true}, {"runtime", 0, true},
                  {"level", 0, true}, {"file-level", 0, true}, {"exclude", 0, true},
                  {"no-default-excludes", 0, false}, {"no-tcl-check", 0, false}, {"interactive", 0, false},
                  {"tk", 0, false}, {"tail", 0, true}, {"boot", 0, true}, {"encodings", 0, true}, {"tcl-library", 0, true},
                  {"vfs-scripts", 0, true}, {"threads", 0, true}, {"sign", 0, true},
                  {"require-signature", 0, false}, {"outside-threshold", 0, true}},
                 false, &args);
  // A negative result means help was printed, which exits 0. A positive one is the usage status 2.
  if (rc != 0) return rc < 0 ? 0 : rc;
  builder::BuildOptions o;
  // Options arrive in command-line order. A repeated single-valued option keeps its last value,
  // while --file-level and --exclude accumulate.
  for (const auto &[name, v] : args.options) {
    if (name == "output") {
      o.output = v;
    } else if (name == "force") {
      o.force = true;
    } else if (name == "arch") {
      if (v != "x86_64" && v != "i386") return Usage("--arch takes x86_64 or i386", "build");
      o.arch = v;
    } else if (name == "runtime") {
      o.runtime = v;
    } else if (name == "level") {
      // A bad value ends the command with status 2.
      if (!ParseLevel(v, &o.level)) return Usage("--level takes a number from 0 to 9", "build");
    } else if (name == "file-level") {
      // Splitting at the last '=' lets the glob itself hold '=': 'a=b=3' gives glob 'a=b' and
      // level 3. '=3' (an empty glob) and 'a=x' are refused.
      size_t eq = v.rfind('=');
      int level;
      if (eq == std::string::npos || eq == 0 || !ParseLevel(v.substr(eq + 1), &level)) {
        return Usage("--file-level takes GLOB=N with N from 0 to 9", "build");
      }
      // Order is kept, and by the help text the last matching glob wins.
      o.fileLevels.emplace_back(v.substr(0, eq), level);
    } else if (name == "exclude") {
      // An empty pattern is refused, and so is a bare '/', which would match folders only but name
      // none.
      if (v.empty() || v == "/") return Usage("--exclude takes a pattern", "build");
      o.excludes.push_back(v);
    } else if (name == "no-default-excludes") {
      o.defaultExcludes = false;
    } else if (name == "no-tcl-check") {
      o.tclCheck = false;
    } else if (name == "interactive") {
      o.interactive = true;
    } else if (name == "tk") {
      o.tk = true;
    } else if (name == "tail") {
      o.tail = v;
    } else if (name == "boot") {
      o.boot = v;
    } else if (name == "encodings") {
      o.encodings = v;
    } else if (name == "tcl-library") {
      o.tclLibrary = v;
    } else if (name == "vfs-scripts") {
      o.vfsScripts = v;
    } else if (name == "threads") {
      char *end = nullptr;
      unsigned long n = strtoul(v.c_str(), &end, 10);
      // strtoul accepts a leading '-' and wraps it to a huge value, which the 1024 bound then
      // refuses. Zero and trailing characters are refused too.
      if (v.empty() || *end != '\0' || n == 0 || n > 1024) {
        return Usage("--threads takes a number from 1 to 1024", "build");
      }
      o.threads = unsigned(n);
    } else if (name == "sign") {
      o.signKey = v;
    } else if (name == "require-signature") {
      o.requireSignature = true;
    } else if (name == "outside-threshold") {
      if (!ParseThreshold(v, &o.outsideThreshold)) {
        return Usage("--outside-threshold takes a number of bytes (with K, M or G) or \"never\"", "build");
      }
    }
  }
  if (args.operands.empty()) return Usage("build needs a folder", "build");
  // Exactly one folder is allowed, and a second operand is named in the message.
  if (args.operands.size() > 1) return Usage("build takes one folder, not also " + args.operands[1], "build");
  o.folder = args.operands[0];
  // Checked here because ParseArgs has no notion of a required option.
  if (o.output.empty()) return Usage("build needs the installer's path: -o INSTALLER", "build");
  // --require-signature alone is refused, while --sign without it is allowed.
  if (o.requireSignature && o.signKey.empty()) return Usage("--require-signature needs --sign KEY", "build");
  while (o.folder.size() > 1 && o.folder.back() == '/') o.folder.pop_back();
  // Trailing slashes were stripped just above while keeping a lone '/', so 'src//' becomes 'src'.
  // BuildInstaller's result becomes the exit status.
  return builder::BuildInstaller(o);
}

int List(int argc, char **argv) {
  builder::ParsedArgs args;
  // stopAtOperand is false, so -l may also follow INSTALLER.
  int rc = Parse("list", kListHelp, argc, argv, {{"long", 'l', false}}, false, &args);
  if (rc != 0) return rc < 0 ? 0 : rc;
  if (args.operands.size() != 1) return Usage("list takes [-l] INSTALLER", "list");
  // Since --long is the only spec, a non-empty option list means it was given at least once.
  return builder::ListInstaller(args.operands[0], !args.options.empty());
}

int Extract(int argc, char **argv) {
  builder::ParsedArgs args;
  int rc = Parse("extract", kExtractHelp, argc, argv, {}, false, &args);
  if (rc != 0) return rc < 0 ? 0 : rc;
  // The operand order is fixed: the installer first, then the target folder.
  if (args.operands.size() != 2) return Usage("extract takes INSTALLER FOLDER", "extract");
  return builder::ExtractInstaller(args.operands[0], args.operands[1]);
}

int Verify(int argc, char **argv) {
  builder::ParsedArgs args;
  int rc = Parse("verify", kVerifyHelp, argc, argv, {{"no-start", 0, false}, {"key", 0, true}}, false, &args);
  if (rc != 0) return rc < 0 ? 0 : rc;
  if (args.operands.size() != 1) return Usage("verify takes [--no-start] [--key PUBLIC-KEY] INSTALLER", "verify");
  // Starting is the default, and --no-start turns it off. key stays empty unless --key was given.
  bool start = true;
  std::string key;
  for (const auto &[name, v] : args.options) {
    if (name == "no-start") start = false;
    if (name == "key") key = v;
  }
  return builder::VerifyInstaller(args.operands[0], key, start);
}

int Keygen(int argc, char **argv) {
  builder::ParsedArgs args;
  int rc = Parse("keygen", kKeygenHelp, argc, argv, {}, false, &args);
  if (rc != 0) return rc < 0 ? 0 : rc;
  // Exactly one operand, the secret key's path.
  if (args.operands.size() != 1) {
    return Usage("keygen takes KEY (the secret key's file; KEY.pub gets the public key)", "keygen");
  }
  return builder::MakeKeyPair(args.operands[0]);
}

int Run(int argc, char **argv) {
  builder::ParsedArgs args;
  // stopAtOperand makes every argument from INSTALLER on an operand, so 'run app -h' passes -h to
  // the installer rather than printing this help.
  int rc = Parse("run", kRunHelp, argc, argv, {{"shell", 0, false}}, true, &args);
  if (rc != 0) return rc < 0 ? 0 : rc;
  if (args.operands.empty()) return Usage("run takes [--shell] INSTALLER [ARGUMENT...]", "run");
  // The installer's own arguments, which may be none.
  std::vector<std::string> rest(args.operands.begin() + 1, args.operands.end());
  // --shell is the only spec, so any option present means the shell.
  return builder::RunInstaller(args.operands[0], rest, !args.options.empty());
}

}  // namespace

int main(int argc, char **argv) {
  // Installed before any command starts.
  builder::InstallSignalHandlers();
  // Without a command the hint is plain 'velmox-build --help', with status 2.
  if (argc < 2) return Usage("no command given");
  std::string cmd = argv[1];
  // One table drives dispatch, `help COMMAND`, and the names offered as suggestions.
  struct Command {
    const char *name;
    int (*run)(int, char **);
    const char *help;
  } commands[] = {{"build", Build, kBuildHelp},
                  {"list", List, kListHelp},
                  {"extract", Extract, kExtractHelp},
                  {"verify", Verify, kVerifyHelp},
                  {"keygen", Keygen, kKeygenHelp},
                  {"run", Run, kRunHelp}};
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    // Only `help` looks at a following command name, so `--help build` still prints the overview.
    if (argc > 2 && cmd == "help") {
      for (const Command &c : commands) {
        // The comma expression prints the help text and then returns 0.
        if (strcmp(argv[2], c.name) == 0) return fputs(c.help, stdout), 0;
      }
      // An unknown name after help is a usage error with status 2, and no suggestion is made.
      return Usage("no command " + std::string(argv[2]));
    }
    fputs(kOverview, stdout);
    return 0;
  }
  if (cmd == "--version") {
    // VELMOX_VERSION must expand to a C string, since %s reads it.
    printf("velmox-build %s\n", VELMOX_VERSION);
    return 0;
  }
  // Names that do not match are collected here. Because a match returns, all six names are the
  // candidates for Suggest once the loop ends.
  std::vector<std::string> names;
  for (const Command &c : commands) {
    if (cmd != c.name) {
      names.push_back(c.name);
      continue;
    }
    try {
      // The command sees only what follows its name: argv + 2 skips the program name and the
      // command name.
      return c.run(argc - 2, argv + 2);
    } catch (const std::bad_alloc &) {
      fputs("velmox-build: out of memory\n", stderr);
    } catch (const std::exception &e) {
      fprintf(stderr, "velmox-build: %s\n", e.what());
    }
    return 1;
  }
  // Suggest returns "" when no name is close enough, and then the message carries no guess.
  std::string guess = builder::Suggest(cmd, names);
  return Usage("unknown command " + cmd + (guess.empty() ? "" : " (did you mean " + guess + "?)"));
}
