// Command-line options of the builder's commands: "--name value",
// "--name=value", "-o value", "-oVALUE", flags, "--" before operands, and a
// suggestion for a misspelt option.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace builder {

struct OptionSpec {
  const char *name;    // long name, without the dashes
  char shortName;      // or 0
  bool takesValue;
};

struct ParsedArgs {
  std::vector<std::pair<std::string, std::string>> options;  // long name, value, in order
  std::vector<std::string> operands;
  bool help = false;  // -h or --help
};

// Parses argv[0..argc). Operands and options may mix until "--". With
// `stopAtOperand`, everything from the first operand on is an operand (for
// run, whose installer takes arguments of its own). False with a message
// for an unknown option or a missing value.
bool ParseArgs(int argc, char **argv, const std::vector<OptionSpec> &specs, bool stopAtOperand, ParsedArgs *out,
               std::string *error);

// The known word closest to `word` (a likely misspelling), or "".
std::string Suggest(const std::string &word, const std::vector<std::string> &known);

}  // namespace builder
