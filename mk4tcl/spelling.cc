#include "spelling.h"

#include <mutex>
#include <unordered_map>

namespace mk4tcl {

namespace {

// Shared by every interpreter and thread of the process. It holds each
// distinct name once (keyed by its lower-case form), so it grows only with
// the names that layouts define.
std::mutex spellingMutex;
std::unordered_map<std::string, std::string> &Spellings() {
  // Never destroyed: threads may still list names while the process exits.
  static auto *table = new std::unordered_map<std::string, std::string>;
  return *table;
}

void NoteLocked(std::string_view name) {
  std::string key = mk::nameKey(name);
  Spellings().emplace(std::move(key), std::string(name));
}

void NoteAllLocked(const mk::Layout &layout, int depth) {
  // Layouts nest no deeper than the engine allows; the guard only bounds
  // the walk on a layout built some other way.
  if (depth > mk::kMaxDepth) return;
  for (const mk::Property &p : layout.props) {
    NoteLocked(p.name);
    if (p.type == mk::Type::kView && p.sub && !p.recursive) NoteAllLocked(*p.sub, depth + 1);
  }
}

}  // namespace

void NoteSpelling(std::string_view name) {
  std::lock_guard<std::mutex> lock(spellingMutex);
  NoteLocked(name);
}

void NoteSpellings(const mk::Layout &layout) {
  std::lock_guard<std::mutex> lock(spellingMutex);
  NoteAllLocked(layout, 0);
}

std::string Spelling(const std::string &name) {
  std::lock_guard<std::mutex> lock(spellingMutex);
  auto it = Spellings().find(mk::nameKey(name));
  return it == Spellings().end() ? name : it->second;
}

}  // namespace mk4tcl
