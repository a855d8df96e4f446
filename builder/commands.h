// The builder's commands. Each returns the process exit status and writes
// its messages itself.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace builder {

struct BuildOptions {
  std::string folder;
  std::string output;
  std::string arch;         // empty: that of the runtime, or this program's
  std::string runtime;      // empty: the one installed or built beside this program
  std::string tail;         // file whose bytes follow the marker, or empty
  std::string boot;         // replacement boot record, or empty
  std::string tclLibrary;   // Tcl's library scripts; empty: the ones beside the runtimes
  std::string vfsScripts;   // tclvfs's script files; likewise
  std::string encodings;    // multi-byte encodings to carry: "all" or a comma list
  int level = 6;
  std::vector<std::pair<std::string, int>> fileLevels;  // glob, level; last match wins
  std::vector<std::string> excludes;                    // --exclude patterns
  bool defaultExcludes = true;  // leave out version control folders and editor backups
  bool tclCheck = true;         // check that every *.tcl is complete
  bool interactive = false;
  bool tk = false;              // carry Tk: the module beside the runtime, its scripts beside Tcl's
  bool force = false;           // replace an existing file that is not an installer
  unsigned threads = 0;         // 0: one per processor
  // Files longer than this are kept outside the archive, between the
  // runtime and the archive; UINT64_MAX: none.
  uint64_t outsideThreshold = uint64_t(1) << 20;
  std::string signKey;          // secret key file to sign with, or empty
  bool requireSignature = false;  // the installer checks its signature at start
};

int BuildInstaller(const BuildOptions &o);
int ListInstaller(const std::string &installer, bool longFormat);
int ExtractInstaller(const std::string &installer, const std::string &folder);
// `publicKey`: a public key file that must have signed it, or empty;
// `start`: also start it far enough to prove that its boot works.
int VerifyInstaller(const std::string &installer, const std::string &publicKey, bool start);
// Writes a new key pair: `path` (secret, mode 0600) and path.pub.
int MakeKeyPair(const std::string &path);
// Runs an installer with INITDEBUG set (and VELMOX_SHELL with `shell`).
int RunInstaller(const std::string &installer, const std::vector<std::string> &args, bool shell);

}  // namespace builder
