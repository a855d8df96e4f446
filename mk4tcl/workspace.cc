// The storages of each interpreter, and the registry of -shared ones.
#include "workspace.h"

#include <memory>
#include <mutex>

#include "storage.h"

namespace mk4tcl {

namespace {

// Key under which an interpreter's Workspace is kept as associated data; Get both reads and
// creates under it.
const char kAssocKey[] = "mk4tcl";

// Storages opened with -shared, by tag, for every interpreter.
std::mutex sharedMutex;
// Created on the first -shared Add and kept for the process; std::less<> lets Find look a tag up
// as a string_view without building a std::string.
std::map<std::string, EntryPtr, std::less<>> *sharedRegistry = nullptr;
// Ensures ExitShared is registered once per process; only read or set under sharedMutex.
bool sharedExitHandler = false;

void DeleteWorkspace(ClientData cd, Tcl_Interp *) {
  auto *ws = static_cast<Workspace *>(cd);
  delete ws;
}

void ExitWorkspace(ClientData cd) { static_cast<Workspace *>(cd)->CloseAll(); }

// Swaps the registry out under the lock, so the lock is not held while each storage commits.
void ExitShared(ClientData) {
  std::map<std::string, EntryPtr, std::less<>> all;
  {
    std::lock_guard<std::mutex> lock(sharedMutex);
    if (sharedRegistry) all.swap(*sharedRegistry);
  }
  for (auto &kv : all) {
    AutoCommit(nullptr, kv.second.get());
    // Marks it closed so any interpreter whose slots still hold it skips it from now on.
    kv.second->closed = true;
  }
}

}  // namespace

// The deletion callback and the exit handler both point at this one object; the destructor removes
// the exit handler so it never runs on a freed Workspace.
Workspace *Workspace::Get(Tcl_Interp *interp) {
  auto *ws = static_cast<Workspace *>(Tcl_GetAssocData(interp, kAssocKey, nullptr));
  if (!ws) {
    ws = new Workspace(interp);
    Tcl_SetAssocData(interp, kAssocKey, DeleteWorkspace, ws);
    Tcl_CreateExitHandler(ExitWorkspace, ws);
  }
  return ws;
}

Workspace::~Workspace() {
  Tcl_DeleteExitHandler(ExitWorkspace, this);
  CloseAll();
}

// Own open slots are searched first, so a local tag hides a -shared storage under the same tag.
Entry *Workspace::Find(std::string_view tag) {
  for (auto &e : slots_) {
    if (e && !e->closed && e->tag == tag) return e.get();
  }
  std::lock_guard<std::mutex> lock(sharedMutex);
  if (sharedRegistry) {
    auto it = sharedRegistry->find(tag);
    if (it != sharedRegistry->end()) return it->second.get();
  }
  return nullptr;
}

// A -shared entry replaces any registry entry with the same tag; the registry copies the pointer
// before the move below. Slots [A, null, B] put e at index 1.
void Workspace::Add(EntryPtr e) {
  if (e->shared) {
    std::lock_guard<std::mutex> lock(sharedMutex);
    if (!sharedRegistry) sharedRegistry = new std::map<std::string, EntryPtr, std::less<>>;
    (*sharedRegistry)[e->tag] = e;
    if (!sharedExitHandler) {
      sharedExitHandler = true;
      Tcl_CreateExitHandler(ExitShared, nullptr);
    }
  }
  for (auto &slot : slots_) {
    if (!slot || slot->closed) {
      slot = std::move(e);
      return;
    }
  }
  slots_.push_back(std::move(e));
}

void Workspace::Remove(Entry *e) {
  // Closed first, so other interpreters holding this shared entry see it as gone.
  e->closed = true;
  if (e->shared) {
    std::lock_guard<std::mutex> lock(sharedMutex);
    if (sharedRegistry) {
      auto it = sharedRegistry->find(e->tag);
      // Erased only if the registry holds this very entry, so a newer storage that took the tag
      // stays.
      if (it != sharedRegistry->end() && it->second.get() == e) sharedRegistry->erase(it);
    }
  }
  for (auto &slot : slots_) {
    // This may drop the last owner; e must not be used afterwards.
    if (slot.get() == e) slot.reset();
  }
}

Tcl_Obj *Workspace::List() {
  Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
  for (auto &e : slots_) {
    if (!e || e->closed) continue;
    Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(e->tag.c_str(), -1));
    Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(e->fileName.c_str(), -1));
  }
  return list;
}

long Workspace::NewTemp() {
  // Ids start at 1 and only grow, so one is never reused, even after CloseAll clears temps_.
  long id = nextTemp_++;
  mk::View &v = temps_[id];
  v.insertRows(0, 1);
  return id;
}

mk::View *Workspace::Temp(long id) {
  auto it = temps_.find(id);
  return it == temps_.end() ? nullptr : &it->second;
}

void Workspace::CloseAll() {
  std::vector<EntryPtr> all;
  // Swapping empties slots_ before any commit runs.
  all.swap(slots_);
  for (auto &e : all) {
    // A -shared storage outlives the interpreter that opened it.
    if (!e || e->closed || e->shared) continue;
    AutoCommit(nullptr, e.get());
    e->closed = true;
  }
  temps_.clear();
}

}  // namespace mk4tcl
