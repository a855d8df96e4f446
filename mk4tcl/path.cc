#include "path.h"

#include <climits>

#include "spelling.h"

namespace mk4tcl {

namespace {

inline bool IsNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '%' || c == ':' || c >= 0x80;
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

size_t ScanName(std::string_view t, size_t pos) {
  while (pos < t.size() && IsNameChar(static_cast<unsigned char>(t[pos]))) ++pos;
  return pos;
}

// Reads decimal digits from pos; very long numbers saturate.
size_t ScanNumber(std::string_view t, size_t pos, long *value) {
  long v = 0;
  while (pos < t.size() && IsDigit(t[pos])) {
    int d = t[pos] - '0';
    v = v > (LONG_MAX - d) / 10 ? LONG_MAX : v * 10 + d;
    ++pos;
  }
  *value = v;
  return pos;
}

void Detach(Path *p) {
  p->entry = nullptr;
  p->temp = 0;
  p->steps.clear();
  p->scratch = std::make_unique<mk::View>();
  p->view = p->scratch.get();
}

// The top-level view `name`, created empty when missing; its column.
size_t TopLevel(mk::Storage &s, std::string_view name) {
  int c = s.root.find(name);
  if (c >= 0) return static_cast<size_t>(c);
  auto layout = std::make_shared<mk::Layout>(*s.root.layout());
  NoteSpelling(name);
  mk::Property p;
  p.name.assign(name);
  p.type = mk::Type::kView;
  p.sub = std::make_shared<mk::Layout>();
  layout->props.push_back(std::move(p));
  s.root.restructure(layout);
  return layout->props.size() - 1;
}

}  // namespace

std::string_view LeadingName(std::string_view text) { return text.substr(0, ScanName(text, 0)); }

std::string Path::Cursor(long r) const {
  std::string s = text.substr(0, used);
  if (r >= 0) {
    s += '!';
    s += std::to_string(r);
  }
  return s;
}

Tcl_Obj *Path::CursorObj(long r) const {
  std::string s = Cursor(r);
  return Tcl_NewStringObj(s.data(), static_cast<int>(s.size()));
}

void Resolve(Workspace *ws, std::string_view t, Path *out) {
  out->text.assign(t);
  out->row = -1;
  out->entry = nullptr;
  out->temp = 0;
  out->steps.clear();
  out->topLevelOnly = false;
  out->scratch.reset();
  out->view = nullptr;

  size_t n = t.size();
  size_t pos = ScanName(t, 0);
  out->used = pos;
  if (pos == 0) {
    // Temporary rows live under the empty tag: "._!N._".
    long id = 0;
    size_t q = (t.substr(0, 3) == "._!") ? ScanNumber(t, 3, &id) : 0;
    mk::View *v = (q > 3 && t.substr(q, 2) == "._" && ScanName(t, q + 2) == q + 2) ? ws->Temp(id) : nullptr;
    if (!v) {
      Detach(out);
      return;
    }
    out->temp = id;
    out->view = v;
    pos = out->used = q + 2;
  } else {
    out->entry = ws->Find(t.substr(0, pos));
    if (!out->entry) {
      Detach(out);
    } else {
      out->view = &out->entry->storage.root;
    }
    if (pos < n) ++pos;  // one separator, whatever it is
    size_t end = ScanName(t, pos);
    if (end == pos) return;  // the root view
    out->topLevelOnly = end == n && t[pos - 1] == '.';
    if (out->entry) {
      size_t c = TopLevel(out->entry->storage, t.substr(pos, end - pos));
      out->steps.emplace_back(c, 0);
      out->view = &out->entry->storage.root.subview(0, c);
    }
    out->used = pos = end;
  }

  while (pos < n && t[pos] == '!') {
    if (pos + 1 >= n || !IsDigit(t[pos + 1])) {
      Detach(out);  // "!-1", "!+0": nothing is reachable
      return;
    }
    long r;
    size_t end = ScanNumber(t, pos + 1, &r);
    if (end < n && t[end] == '.') {
      size_t nameEnd = ScanName(t, end + 1);
      int c = nameEnd > end + 1 ? out->view->find(t.substr(end + 1, nameEnd - end - 1)) : -1;
      if (c >= 0 && out->view->layout()->props[c].type == mk::Type::kView) {
        if (out->HasRow(r)) {
          out->steps.emplace_back(static_cast<size_t>(c), static_cast<size_t>(r));
          out->view = &out->view->subview(static_cast<size_t>(r), static_cast<size_t>(c));
        } else {
          Detach(out);  // a subview of a row that does not exist
        }
        out->used = pos = nameEnd;
        continue;
      }
    }
    out->row = r;
    return;
  }
}

namespace {

// The value type of cursors at a negative row: the row in longValue, the
// bare path as the string. Copies share the row; nothing needs freeing.
const Tcl_ObjType cursorType = {"mkcursor", nullptr, nullptr, nullptr, nullptr};

}  // namespace

Tcl_Obj *NewCursorObj(const Path &p, long r) {
  Tcl_Obj *obj = p.CursorObj(r);
  if (r < 0) {
    obj->internalRep.longValue = r;
    obj->typePtr = &cursorType;
  }
  return obj;
}

void Resolve(Workspace *ws, Tcl_Obj *obj, Path *out) {
  int len;
  const char *s = Tcl_GetStringFromObj(obj, &len);
  Resolve(ws, std::string_view(s, len), out);
  if (obj->typePtr == &cursorType && out->row < 0) out->row = obj->internalRep.longValue;
}

void Rewalk(Path *p) {
  if (!p->entry) return;
  mk::View *v = &p->entry->storage.root;
  for (auto &s : p->steps) {
    if (s.first >= v->layout()->props.size() || s.second >= v->rows()) {
      Detach(p);
      return;
    }
    v = &v->subview(s.second, s.first);
  }
  p->view = v;
}

void ChangeLayout(Path *p, mk::LayoutPtr layout) {
  if (!p->entry) {
    p->view->restructure(std::move(layout));
    return;
  }
  mk::LayoutPtr nl = std::move(layout);
  for (size_t i = p->steps.size(); i > 0; --i) {
    mk::View *parent = &p->entry->storage.root;
    for (size_t k = 0; k + 1 < i; ++k) parent = &parent->subview(p->steps[k].second, p->steps[k].first);
    auto copy = std::make_shared<mk::Layout>(*parent->layout());
    mk::Property &pp = copy->props[p->steps[i - 1].first];
    // A recursive subview has the layout that holds it: nl is already the
    // parent's new layout.
    if (pp.recursive) continue;
    pp.sub = nl;
    nl = copy;
  }
  p->entry->storage.root.restructure(nl);
  Rewalk(p);
}

int FindOrAddProperty(Path *p, const PropDecl &decl) {
  int c = p->view->find(decl.name);
  if (c >= 0) return c;
  NoteSpelling(decl.name);
  auto layout = std::make_shared<mk::Layout>(*p->view->layout());
  mk::Property prop;
  prop.name = decl.name;
  prop.type = decl.type;
  prop.letter = decl.letter;
  if (decl.type == mk::Type::kView) prop.sub = decl.sub ? decl.sub : std::make_shared<mk::Layout>();
  // Temporary rows are never committed; their properties need no marking.
  prop.transient = p->entry != nullptr;
  layout->props.push_back(std::move(prop));
  int col = static_cast<int>(layout->props.size()) - 1;
  if (p->steps.size() > 1) {
    // A run-time property of a subview belongs to that one subview, not to
    // its siblings: the view gets a layout of its own.
    p->view->restructure(layout);
    if (p->entry) p->entry->runtimeInSubviews = true;
  } else {
    ChangeLayout(p, layout);
  }
  return col;
}

}  // namespace mk4tcl
