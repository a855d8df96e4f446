/*
 * Splits a command's arguments into options, kept in their given order, and operands, following a
 * list of option specs. When a long option is unknown, ParseArgs calls Suggest, which ranks the
 * known names by Distance, an edit distance.
 */
#include "builder/options.h"

#include <algorithm>

namespace builder {
namespace {

// Levenshtein distance kept in one row: row[j] is the cost of a's first i characters against b's
// first j, and diag holds the previous row's row[j-1]. For example, 'lsit' to 'list' is 2.
size_t Distance(const std::string &a, const std::string &b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string Suggest(const std::string &word, const std::vector<std::string> &known) {
  std::string best;
  // Only distances up to max(2, size/3) are accepted, so 'lsit' allows 2 and gets 'list'. The
  // strict < keeps the first of equal candidates.
  size_t bestDistance = std::max<size_t>(2, word.size() / 3) + 1;
  for (const std::string &k : known) {
    size_t d = Distance(word, k);
    // A prefix of a known word is most likely that word.
    if (word.size() >= 3 && k.compare(0, word.size(), word) == 0) d = 1;
    if (d < bestDistance) {
      bestDistance = d;
      best = k;
    }
  }
  return best;
}

bool ParseArgs(int argc, char **argv, const std::vector<OptionSpec> &specs, bool stopAtOperand, ParsedArgs *out,
               std::string *error) {
  bool operandsOnly = false;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    // A lone '-' is an operand. So is every argument after `--`, or with stopAtOperand after the
    // first operand, so a later `--` or `-h` passes through as an operand.
    if (operandsOnly || a.size() < 2 || a[0] != '-') {
      out->operands.push_back(a);
      if (stopAtOperand) operandsOnly = true;
      continue;
    }
    if (a == "--") {
      operandsOnly = true;
      continue;
    }
    if (a == "-h" || a == "--help") {
      out->help = true;
      continue;
    }
    const OptionSpec *spec = nullptr;
    std::string value;
    bool hasValue = false;
    if (a[1] == '-') {
      std::string name = a.substr(2);
      size_t eq = name.find('=');
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.erase(eq);
        hasValue = true;
      }
      for (const OptionSpec &s : specs)
        if (name == s.name) spec = &s;
      if (spec == nullptr) {
        std::vector<std::string> known;
        for (const OptionSpec &s : specs) known.push_back(s.name);
        std::string guess = Suggest(name, known);
        *error = "unknown option --" + name + (guess.empty() ? "" : " (did you mean --" + guess + "?)");
        return false;
      }
      if (hasValue && !spec->takesValue) {
        *error = "--" + name + " takes no value";
        return false;
      }
    } else {
      for (const OptionSpec &s : specs)
        if (s.shortName == a[1]) spec = &s;
      if (spec == nullptr) {
        *error = "unknown option " + a.substr(0, 2);
        return false;
      }
      // Flags cannot be bundled: '-lx' is refused whole, while an option taking a value takes the
      // rest of the word, as in -oPATH.
      if (a.size() > 2) {
        if (!spec->takesValue) {
          *error = "unknown option " + a;
          return false;
        }
        value = a.substr(2);
        hasValue = true;
      }
    }
    // A missing inline value is taken from the next argument whatever it is, so '-o --force' makes
    // '--force' the path.
    if (spec->takesValue && !hasValue) {
      if (i + 1 >= argc) {
        *error = std::string(spec->shortName && a[1] != '-' ? "-" + std::string(1, spec->shortName)
                                                              : "--" + std::string(spec->name)) +
                 " needs a value";
        return false;
      }
      value = argv[++i];
    }
    out->options.emplace_back(spec->name, value);
  }
  return true;
}

}  // namespace builder
