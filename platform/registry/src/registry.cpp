/*
 * Holds the registry as two trees of shared key nodes, HKLM and HKU, and turns them into text and
 * back. Path-based calls split off the root, walk to the node through WalkLocked and then use the
 * KeyRef-based calls, so the checks for null and deleted keys sit in one layer. One non-recursive
 * mutex guards the trees and the read faults: helpers ending in Locked expect it to be held, and a
 * method that calls another public method must not hold it. HKCR and HKCU are not trees of their
 * own but references to nodes inside the two, which Clear and DeleteKey take care to keep
 * available.
 */
#include "platform/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "winerror.h"
#include "winnt.h"

namespace avplat::reg {

// Parents own their children through subkeys, while parent is a plain back pointer, so the tree
// has no ownership cycle. A KeyRef held by a caller can outlive the key's removal from the tree;
// the deleted flag is how later calls notice that.
struct Key {
  std::string name;
  Key* parent = nullptr;
  bool root = false;
  bool deleted = false;
  std::vector<KeyRef> subkeys;  // kept in case-insensitive order
  std::vector<Value> values;    // in the order first set
};

namespace {

// Folds ASCII letters only, independent of locale: 'a' (97) becomes 'A' (65), and bytes above 0x7F
// stay as they are. Key order and name comparison both rest on this.
char Fold(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }
std::string Upper(std::string s) {
  for (char& c : s) c = Fold(c);
  return s;
}

// Empty components vanish here, so "\A\\B\" gives A and B, and an empty path gives no components
// at all.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : path) {
    if (c == '\\') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

KeyRef FindSubRef(Key* k, const std::string& name) {
  std::string u = Upper(name);
  for (auto& s : k->subkeys)
    if (Upper(s->name) == u) return s;
  return nullptr;
}

// Inserts without looking for a duplicate, so the caller must know that the name is absent, as
// WalkLocked does after a failed FindSubRef. The binary search works only while each insertion
// keeps the folded order: "apps" goes between "ALPHA" and "Beta".
KeyRef AddSub(Key* k, const std::string& name) {
  auto s = std::make_shared<Key>();
  s->name = name;
  s->parent = k;
  std::string u = Upper(name);
  auto it = std::lower_bound(k->subkeys.begin(), k->subkeys.end(), u,
                             [](const KeyRef& a, const std::string& b) { return Upper(a->name) < b; });
  k->subkeys.insert(it, s);
  return s;
}

// The pointer goes into the key's value vector, so it holds only until a value is added or erased,
// and only under the lock.
Value* FindValue(Key* k, const std::string& name) {
  std::string u = Upper(name);
  for (auto& v : k->values)
    if (Upper(v.name) == u) return &v;
  return nullptr;
}

// Marks the whole subtree, because a caller may hold a KeyRef to a descendant that is no longer
// reachable from a root.
void MarkDeleted(Key* k) {
  k->deleted = true;
  for (auto& s : k->subkeys) MarkDeleted(s.get());
}

// Counts descendants and leaves out k itself, so a key with one child and one grandchild gives 2.
size_t CountKeys(const Key* k) {
  size_t n = 0;
  for (auto& s : k->subkeys) n += 1 + CountKeys(s.get());
  return n;
}

// ---- text form ----

std::string EscapeString(const std::string& s) {
  std::string out;
  // The unsigned type matters: with a signed char, byte 0xE9 would be negative, pass the range
  // test as a small number and print as more than two hex digits. As it is, it becomes \xE9, four
  // characters plus the terminator in b.
  for (unsigned char c : s) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char b[5];
      snprintf(b, sizeof(b), "\\x%02X", c);
      out += b;
    } else {
      out += char(c);
    }
  }
  return out;
}

// Key lines have no quotes, so quotes and backslashes need no escape here. The percent sign itself
// does, as %25, or a name such as "a%41" would come back as "aA".
std::string EscapeKeyName(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '%' || c < 0x20 || c >= 0x7F) {
      char b[4];
      snprintf(b, sizeof(b), "%%%02X", c);
      out += b;
    } else {
      out += char(c);
    }
  }
  return out;
}

// Returns -1 for a character that is no hex digit, which callers test before they combine two
// digits. Lower case is accepted though the writer emits upper case.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Fold(c);
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool UnescapeKeyName(const std::string& s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      *out += s[i];
      continue;
    }
    // Both digits must exist and be valid: "%41" gives 'A', while "%4" at the end of the name
    // fails the whole line.
    if (i + 2 >= s.size() + 0 || HexDigit(s[i + 1]) < 0 || HexDigit(s[i + 2]) < 0) return false;
    *out += char(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
    i += 2;
  }
  return true;
}

// Reads a quoted string at s[*pos]; advances past the closing quote.
bool ReadQuoted(const std::string& s, size_t* pos, std::string* out) {
  // On failure *pos keeps its old value but *out may hold a partial string, so callers drop the
  // result.
  out->clear();
  size_t i = *pos;
  if (i >= s.size() || s[i] != '"') return false;
  for (++i; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      *pos = i + 1;
      return true;
    }
    if (c != '\\') {
      *out += c;
      continue;
    }
    if (++i >= s.size()) return false;
    if (s[i] == '\\' || s[i] == '"') {
      *out += s[i];
    } else if (s[i] == 'x' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      *out += char(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      // For \x41 the index stands on 'x'; two steps put it on the '1', and the loop's own
      // increment moves past it.
      i += 2;
    } else {
      return false;
    }
  }
  return false;
}

// True when the single zero byte is the last one. {41 00} and the empty string {00} qualify; {41
// 00 00} and {41} do not, and FormatValue writes those as hex so that no byte is lost.
bool IsPlainString(const std::vector<uint8_t>& d) {
  if (d.empty() || d.back() != 0) return false;
  return std::find(d.begin(), d.end() - 1, 0) == d.end() - 1;
}

// Each item gets a terminator and the list gets one more: "a","b" becomes 61 00 62 00 00. An empty
// list is a single zero byte.
std::vector<uint8_t> MultiBytes(const std::vector<std::string>& items) {
  std::vector<uint8_t> d;
  for (auto& s : items) {
    d.insert(d.end(), s.begin(), s.end());
    d.push_back(0);
  }
  d.push_back(0);
  return d;
}

// The items of well-formed REG_MULTI_SZ data (no empty item, final double terminator).
bool SplitMulti(const std::vector<uint8_t>& d, std::vector<std::string>* items) {
  items->clear();
  if (d.empty() || d.back() != 0) return false;
  std::string cur;
  // The loop stops before the last byte, which is the list's own terminator. For 61 00 00 it
  // yields "a" and ends with cur empty; for 61 00 it ends with "a" still in cur, so the data is
  // refused.
  for (size_t i = 0; i + 1 < d.size(); ++i) {
    if (d[i] == 0) {
      if (cur.empty()) return false;
      items->push_back(cur);
      cur.clear();
    } else {
      cur += char(d[i]);
    }
  }
  // Only data that MultiBytes would rebuild byte for byte counts as well formed, since the text
  // form has no other way to restore it.
  return cur.empty() && MultiBytes(*items) == d;
}

// Picks a readable form only when ParseValueLine can rebuild the exact bytes from it; everything
// else falls through to hex. The type test alone is not enough: REG_SZ data 41 42 without a
// terminator becomes hex(1):41,42.
std::string FormatValue(const Value& v) {
  std::string line = v.name.empty() ? "@" : "\"" + EscapeString(v.name) + "\"";
  line += '=';
  std::vector<std::string> items;
  if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ) && IsPlainString(v.data)) {
    line += v.type == REG_SZ ? "sz:\"" : "expand_sz:\"";
    line += EscapeString(std::string(v.data.begin(), v.data.end() - 1)) + "\"";
  } else if (v.type == REG_DWORD && v.data.size() == 4) {
    DWORD x;
    memcpy(&x, v.data.data(), 4);
    char b[16];
    snprintf(b, sizeof(b), "dword:%08X", x);
    line += b;
  } else if (v.type == REG_MULTI_SZ && SplitMulti(v.data, &items)) {
    line += "multi_sz:";
    for (size_t i = 0; i < items.size(); ++i) line += (i ? ",\"" : "\"") + EscapeString(items[i]) + "\"";
  } else {
    char b[24];
    // Binary data needs no type number. For other types the number goes in the brackets in hex,
    // which is also how the parser reads it.
    if (v.type == REG_BINARY)
      snprintf(b, sizeof(b), "hex:");
    else
      snprintf(b, sizeof(b), "hex(%X):", v.type);
    line += b;
    for (size_t i = 0; i < v.data.size(); ++i) {
      snprintf(b, sizeof(b), i ? ",%02X" : "%02X", v.data[i]);
      line += b;
    }
  }
  return line;
}

// Accepts an empty string as no bytes. Otherwise it wants two-digit pairs with single commas
// between them: "41,42" passes, "4142" and a trailing comma as in "41," do not.
bool ParseHexBytes(const std::string& s, std::vector<uint8_t>* out) {
  out->clear();
  size_t i = 0;
  while (i < s.size()) {
    if (i + 1 >= s.size() || HexDigit(s[i]) < 0 || HexDigit(s[i + 1]) < 0) return false;
    out->push_back(uint8_t(HexDigit(s[i]) * 16 + HexDigit(s[i + 1])));
    i += 2;
    if (i < s.size()) {
      if (s[i] != ',') return false;
      ++i;
      if (i == s.size()) return false;
    }
  }
  return true;
}

// Parses `"name"=data` or `@=data` into v; false on any fault.
bool ParseValueLine(const std::string& line, Value* v) {
  // The line must not be empty, since its first character is read at once; Parse skips empty lines
  // before it calls this. After a failure v may be half filled.
  size_t pos = 0;
  if (line[0] == '@') {
    v->name.clear();
    pos = 1;
  } else if (!ReadQuoted(line, &pos, &v->name)) {
    return false;
  }
  if (pos >= line.size() || line[pos] != '=') return false;
  std::string rest = line.substr(pos + 1);
  auto starts = [&](const char* p) { return rest.compare(0, strlen(p), p) == 0; };
  if (starts("sz:") || starts("expand_sz:")) {
    v->type = starts("sz:") ? REG_SZ : REG_EXPAND_SZ;
    // Moves to the opening quote just after the colon, index 3 for sz: and 10 for expand_sz:.
    size_t p = rest.find(':') + 1;
    std::string s;
    // The closing quote must end the line, so text after it makes the line unreadable instead of
    // being dropped silently.
    if (!ReadQuoted(rest, &p, &s) || p != rest.size()) return false;
    v->data.assign(s.begin(), s.end());
    // The text form leaves out the terminator, so it is put back here.
    v->data.push_back(0);
    return true;
  }
  if (starts("dword:")) {
    std::string h = rest.substr(6);
    // Exactly eight digits, as FormatValue writes them, so x cannot overflow its 32 bits.
    if (h.size() != 8) return false;
    DWORD x = 0;
    for (char c : h) {
      if (HexDigit(c) < 0) return false;
      x = x * 16 + DWORD(HexDigit(c));
    }
    v->type = REG_DWORD;
    v->data.resize(4);
    memcpy(v->data.data(), &x, 4);
    return true;
  }
  if (starts("multi_sz:")) {
    // Starts just past "multi_sz:", which is nine characters. With nothing after it the loop does
    // not run and the value is an empty list.
    size_t p = 9;
    std::vector<std::string> items;
    while (p < rest.size()) {
      std::string s;
      // An empty item is refused because its lone terminator would look like the end of the list.
      if (!ReadQuoted(rest, &p, &s) || s.empty()) return false;
      items.push_back(s);
      if (p < rest.size()) {
        if (rest[p] != ',') return false;
        ++p;
        if (p == rest.size()) return false;
      }
    }
    v->type = REG_MULTI_SZ;
    v->data = MultiBytes(items);
    return true;
  }
  if (starts("hex:")) {
    v->type = REG_BINARY;
    return ParseHexBytes(rest.substr(4), &v->data);
  }
  if (starts("hex(")) {
    size_t close = rest.find("):");
    // The digits run from index 4 up to close, so close == 4 means there are none and close == 12
    // means eight, the most that fit a 32-bit type.
    if (close == std::string::npos || close == 4 || close > 12) return false;
    DWORD t = 0;
    for (size_t i = 4; i < close; ++i) {
      if (HexDigit(rest[i]) < 0) return false;
      t = t * 16 + DWORD(HexDigit(rest[i]));
    }
    v->type = t;
    return ParseHexBytes(rest.substr(close + 2), &v->data);
  }
  return false;
}

}  // namespace

Registry::Registry() {
  hklm_ = std::make_shared<Key>();
  hklm_->name = "HKEY_LOCAL_MACHINE";
  hklm_->root = true;
  hku_ = std::make_shared<Key>();
  hku_->name = "HKEY_USERS";
  hku_->root = true;
  // Needs both roots in place, because it hangs the view keys under them.
  Clear();
}

Registry::~Registry() = default;

// Empties the roots but keeps the root nodes themselves, so a KeyRef to HKLM stays valid while
// KeyRefs to keys below it, the former view keys included, answer ERROR_KEY_DELETED. Read faults
// and the backing file are left alone.
void Registry::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  for (auto* r : {hklm_.get(), hku_.get()}) {
    for (auto& s : r->subkeys) MarkDeleted(s.get());
    r->subkeys.clear();
    r->values.clear();
  }
  // The views need their keys: they are created again, and are never deleted.
  KeyRef software = AddSub(hklm_.get(), "SOFTWARE");
  classes_ = AddSub(software.get(), "Classes");
  // The root flag makes DeleteKey refuse the key. Unlike HKLM it still has a parent, so PathOf
  // spells it out as HKEY_LOCAL_MACHINE\SOFTWARE\Classes.
  classes_->root = true;
  defaultUser_ = AddSub(hku_.get(), ".DEFAULT");
  defaultUser_->root = true;
}

KeyRef Registry::RootLocked(const std::string& rootName) {
  std::string r = Upper(rootName);
  // "MACHINE" and "USER" are what remains of the kernel-style paths once SplitRoot has dropped
  // their "Registry" component.
  if (r == "HKEY_LOCAL_MACHINE" || r == "HKLM" || r == "MACHINE") return hklm_;
  if (r == "HKEY_USERS" || r == "HKU" || r == "USER") return hku_;
  if (r == "HKEY_CURRENT_USER" || r == "HKCU") return defaultUser_;
  if (r == "HKEY_CLASSES_ROOT" || r == "HKCR") return classes_;
  return nullptr;
}

KeyRef Registry::Root(const std::string& rootName) {
  std::lock_guard<std::mutex> g(mu_);
  return RootLocked(rootName);
}

// An empty subPath yields base itself. On an error *out is left unset. A deleted base is refused
// up front, so nothing can be created below a detached key.
LONG Registry::WalkLocked(const KeyRef& base, const std::string& subPath, bool create, KeyRef* out, bool* created) {
  if (created) *created = false;
  if (!base) return ERROR_INVALID_HANDLE;
  if (base->deleted) return ERROR_KEY_DELETED;
  KeyRef cur = base;
  for (auto& part : Split(subPath)) {
    KeyRef next = FindSubRef(cur.get(), part);
    if (!next) {
      if (!create) return ERROR_FILE_NOT_FOUND;
      next = AddSub(cur.get(), part);
      // A new key has no subkeys, so once one component is created the ones after it are new too,
      // and the flag ends up describing the last. Creating A\B where only A exists gives true;
      // repeating it gives false.
      if (created) *created = true;
    } else if (created) {
      *created = false;
    }
    cur = next;
  }
  if (out) *out = cur;
  return ERROR_SUCCESS;
}

// "\Registry\Machine\X" and "HKLM\X" both name HKLM\X.
static bool SplitRoot(const std::string& path, std::string* root, std::string* rest) {
  auto parts = Split(path);
  size_t skip = 0;
  // The leading backslash is required: "Registry\Machine" without it keeps "Registry" as its root
  // name, which RootLocked does not know.
  if (!parts.empty() && Upper(parts[0]) == "REGISTRY" && path.size() && path[0] == '\\') skip = 1;
  if (parts.size() <= skip) return false;
  *root = parts[skip];
  rest->clear();
  // The trailing backslash this leaves, as in "A\B\" for HKLM\A\B, does no harm because Split
  // drops it again.
  for (size_t i = skip + 1; i < parts.size(); ++i) *rest += parts[i] + "\\";
  return true;
}

LONG Registry::Open(const std::string& path, KeyRef* out) {
  std::string root, rest;
  std::lock_guard<std::mutex> g(mu_);
  if (!SplitRoot(path, &root, &rest)) return ERROR_FILE_NOT_FOUND;
  KeyRef r = RootLocked(root);
  if (!r) return ERROR_FILE_NOT_FOUND;
  return WalkLocked(r, rest, false, out, nullptr);
}

LONG Registry::Open(const KeyRef& base, const std::string& subPath, KeyRef* out) {
  std::lock_guard<std::mutex> g(mu_);
  return WalkLocked(base, subPath, false, out, nullptr);
}

// A path with no root or an unknown one gives ERROR_INVALID_PARAMETER here, while Open answers
// ERROR_FILE_NOT_FOUND for the same path.
LONG Registry::Create(const std::string& path, KeyRef* out, bool* created) {
  std::string root, rest;
  std::lock_guard<std::mutex> g(mu_);
  if (!SplitRoot(path, &root, &rest)) return ERROR_INVALID_PARAMETER;
  KeyRef r = RootLocked(root);
  if (!r) return ERROR_INVALID_PARAMETER;
  return WalkLocked(r, rest, true, out, created);
}

LONG Registry::Create(const KeyRef& base, const std::string& subPath, KeyRef* out, bool* created) {
  std::lock_guard<std::mutex> g(mu_);
  return WalkLocked(base, subPath, true, out, created);
}

// Every refusal comes before the first change, so a failed call leaves the tree as it was.
LONG Registry::DeleteKey(const KeyRef& base, const std::string& subPath, bool withSubkeys) {
  std::lock_guard<std::mutex> g(mu_);
  KeyRef k;
  LONG e = WalkLocked(base, subPath, false, &k, nullptr);
  if (e != ERROR_SUCCESS) return e;
  if (k->root || !k->parent) return ERROR_ACCESS_DENIED;
  // The keys behind HKCR and HKCU stay, whatever is deleted around them.
  for (const Key* view : {classes_.get(), defaultUser_.get()})
    for (const Key* up = view; up; up = up->parent)
      if (up == k.get()) return ERROR_ACCESS_DENIED;
  // A key that holds only values may go without withSubkeys; the flag concerns subkeys alone.
  if (!k->subkeys.empty() && !withSubkeys) return ERROR_ACCESS_DENIED;
  // The parent is saved first because k->parent is cleared at the end. The local k keeps the node
  // alive after the parent's list lets go of it.
  Key* parent = k->parent;
  MarkDeleted(k.get());
  std::erase_if(parent->subkeys, [&](const KeyRef& s) { return s == k; });
  k->parent = nullptr;
  return ERROR_SUCCESS;
}

// Open and the second call each take the lock. If another thread deletes the key between them, the
// result is ERROR_KEY_DELETED.
LONG Registry::DeleteKey(const std::string& path, bool withSubkeys) {
  KeyRef k;
  LONG e = Open(path, &k);
  if (e != ERROR_SUCCESS) return e;
  return DeleteKey(k, "", withSubkeys);
}

// The index is a position in the current order, so creating or deleting a subkey between calls
// shifts it. After deleting entry 0, the former entry 1 is found at 0; SubKeys gives a snapshot
// instead.
LONG Registry::EnumKey(const KeyRef& key, DWORD index, std::string* name) {
  std::lock_guard<std::mutex> g(mu_);
  if (!key) return ERROR_INVALID_HANDLE;
  if (key->deleted) return ERROR_KEY_DELETED;
  if (index >= key->subkeys.size()) return ERROR_NO_MORE_ITEMS;
  *name = key->subkeys[index]->name;
  return ERROR_SUCCESS;
}

std::vector<std::string> Registry::SubKeys(const KeyRef& key) {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  if (key && !key->deleted)
    for (auto& s : key->subkeys) out.push_back(s->name);
  return out;
}

// Name lengths exclude a terminator, but maxValueLen counts stored bytes: "abc" written through
// SetString counts as 4.
LONG Registry::Info(const KeyRef& key, KeyInfo* out) {
  std::lock_guard<std::mutex> g(mu_);
  if (!key) return ERROR_INVALID_HANDLE;
  if (key->deleted) return ERROR_KEY_DELETED;
  *out = KeyInfo();
  out->subKeys = DWORD(key->subkeys.size());
  for (auto& s : key->subkeys) out->maxSubKeyLen = std::max(out->maxSubKeyLen, DWORD(s->name.size()));
  out->values = DWORD(key->values.size());
  for (auto& v : key->values) {
    out->maxValueNameLen = std::max(out->maxValueNameLen, DWORD(v.name.size()));
    out->maxValueLen = std::max(out->maxValueLen, DWORD(v.data.size()));
  }
  return ERROR_SUCCESS;
}

bool Registry::KeyExists(const std::string& path) {
  KeyRef k;
  return Open(path, &k) == ERROR_SUCCESS;
}

// Walks upward and puts each name in front, so the root comes last and is the only one without a
// backslash.
std::string Registry::PathOfLocked(const Key* key) {
  std::string p;
  for (const Key* k = key; k; k = k->parent) p = k->parent ? "\\" + k->name + p : k->name + p;
  return p;
}

std::string Registry::PathOf(const KeyRef& key) {
  std::lock_guard<std::mutex> g(mu_);
  return key ? PathOfLocked(key.get()) : std::string();
}

bool Registry::IsRoot(const KeyRef& key) { return key && key->root; }

size_t Registry::KeyCount() {
  std::lock_guard<std::mutex> g(mu_);
  // The views are nodes inside these two trees, so counting HKCR or HKCU as well would count them
  // twice. Right after Clear the result is 3: SOFTWARE, Classes and .DEFAULT.
  return CountKeys(hklm_.get()) + CountKeys(hku_.get());
}

LONG Registry::Query(const KeyRef& key, const std::string& name, Value* out) {
  std::lock_guard<std::mutex> g(mu_);
  if (!key) return ERROR_INVALID_HANDLE;
  if (key->deleted) return ERROR_KEY_DELETED;
  if (!readFaults_.empty()) {
    // The fault is looked up before the value, so it answers even for a value that does not exist;
    // the key itself must. EnumValue, Values and Serialize do not consult faults.
    auto it = readFaults_.find(Upper(PathOfLocked(key.get()) + "\\" + name));
    if (it != readFaults_.end()) return it->second;
  }
  Value* v = FindValue(key.get(), name);
  if (!v) return ERROR_FILE_NOT_FOUND;
  *out = *v;
  return ERROR_SUCCESS;
}

LONG Registry::Set(const KeyRef& key, const std::string& name, DWORD type, const void* data, size_t size) {
  std::lock_guard<std::mutex> g(mu_);
  if (!key) return ERROR_INVALID_HANDLE;
  if (key->deleted) return ERROR_KEY_DELETED;
  if (!data && size) return ERROR_INVALID_PARAMETER;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // An existing value keeps its place in the order and the case of its first name; only type and
  // data change. Null data with size 0 stores an empty value.
  Value* v = FindValue(key.get(), name);
  if (!v) {
    key->values.push_back(Value{name, type, {}});
    v = &key->values.back();
  }
  v->type = type;
  v->data.assign(p, p + size);
  return ERROR_SUCCESS;
}

LONG Registry::DeleteValue(const KeyRef& key, const std::string& name) {
  std::lock_guard<std::mutex> g(mu_);
  if (!key) return ERROR_INVALID_HANDLE;
  if (key->deleted) return ERROR_KEY_DELETED;
  std::string u = Upper(name);
  auto it = std::find_if(key->values.begin(), key->values.end(), [&](const Value& v) { return Upper(v.name) == u; });
  if (it == key->values.end()) return ERROR_FILE_NOT_FOUND;
  key->values.erase(it);
  return ERROR_SUCCESS;
}

LONG Registry::EnumValue(const KeyRef& key, DWORD index, Value* out) {
  std::lock_guard<std::mutex> g(mu_);
  if (!key) return ERROR_INVALID_HANDLE;
  if (key->deleted) return ERROR_KEY_DELETED;
  if (index >= key->values.size()) return ERROR_NO_MORE_ITEMS;
  *out = key->values[index];
  return ERROR_SUCCESS;
}

std::vector<Value> Registry::Values(const KeyRef& key) {
  std::lock_guard<std::mutex> g(mu_);
  return key && !key->deleted ? key->values : std::vector<Value>();
}

LONG Registry::QueryValue(const std::string& keyPath, const std::string& name, Value* out) {
  KeyRef k;
  LONG e = Open(keyPath, &k);
  return e == ERROR_SUCCESS ? Query(k, name, out) : e;
}

// Create and Set lock separately, so a key deleted in between gives ERROR_KEY_DELETED and not a
// write into a detached node.
LONG Registry::SetValue(const std::string& keyPath, const std::string& name, DWORD type, const void* data,
                        size_t size) {
  KeyRef k;
  LONG e = Create(keyPath, &k);
  return e == ERROR_SUCCESS ? Set(k, name, type, data, size) : e;
}

LONG Registry::SetString(const std::string& keyPath, const std::string& name, const std::string& text, DWORD type) {
  return SetValue(keyPath, name, type, text.c_str(), text.size() + 1);
}

LONG Registry::SetDword(const std::string& keyPath, const std::string& name, DWORD value) {
  return SetValue(keyPath, name, REG_DWORD, &value, 4);
}

LONG Registry::SetBinary(const std::string& keyPath, const std::string& name, const std::vector<uint8_t>& data) {
  return SetValue(keyPath, name, REG_BINARY, data.data(), data.size());
}

LONG Registry::SetMultiString(const std::string& keyPath, const std::string& name,
                              const std::vector<std::string>& items) {
  auto d = MultiBytes(items);
  return SetValue(keyPath, name, REG_MULTI_SZ, d.data(), d.size());
}

LONG Registry::DeleteValue(const std::string& keyPath, const std::string& name) {
  KeyRef k;
  LONG e = Open(keyPath, &k);
  return e == ERROR_SUCCESS ? DeleteValue(k, name) : e;
}

std::optional<std::string> Registry::GetString(const std::string& keyPath, const std::string& name) {
  Value v;
  if (QueryValue(keyPath, name, &v) != ERROR_SUCCESS) return std::nullopt;
  if (v.type != REG_SZ && v.type != REG_EXPAND_SZ) return std::nullopt;
  std::string s(v.data.begin(), v.data.end());
  // Cuts at the first zero byte, wherever it is; data stored without a terminator is returned
  // whole.
  auto z = s.find('\0');
  if (z != std::string::npos) s.resize(z);
  return s;
}

std::optional<DWORD> Registry::GetDword(const std::string& keyPath, const std::string& name) {
  Value v;
  // Only the size is checked, so four bytes of REG_BINARY are read as a DWORD too.
  if (QueryValue(keyPath, name, &v) != ERROR_SUCCESS || v.data.size() != 4) return std::nullopt;
  DWORD x;
  memcpy(&x, v.data.data(), 4);
  return x;
}

// Brings a path to the spelling Query builds with PathOfLocked, so HKCU\Soft becomes
// HKEY_USERS\.DEFAULT\SOFT. The key need not exist yet, which is why the path is put together from
// text and not walked.
std::string Registry::CanonicalFaultKey(const std::string& keyPath) {
  std::string root, rest;
  if (!SplitRoot(keyPath, &root, &rest)) return Upper(keyPath);
  KeyRef r;
  {
    // The lock ends with this block because PathOf below takes it again.
    std::lock_guard<std::mutex> g(mu_);
    r = RootLocked(root);
  }
  std::string base = r ? PathOf(r) : root;
  for (auto& p : Split(rest)) base += "\\" + p;
  return Upper(base);
}

void Registry::SetReadFault(const std::string& keyPath, const std::string& valueName, LONG error) {
  // Computed before the lock is taken, since CanonicalFaultKey locks by itself.
  std::string k = CanonicalFaultKey(keyPath) + "\\" + Upper(valueName);
  std::lock_guard<std::mutex> g(mu_);
  readFaults_[k] = error;
}

void Registry::ClearReadFaults() {
  std::lock_guard<std::mutex> g(mu_);
  readFaults_.clear();
}

std::string Registry::Serialize() {
  std::lock_guard<std::mutex> g(mu_);
  std::ostringstream os;
  os << "AvRegistry 1\n";
  std::function<void(const Key*, const std::string&)> walk = [&](const Key* k, const std::string& path) {
    // A root gets a section only when it has values; any other key gets one even when empty.
    if (k->parent || !k->values.empty()) {
      os << "\n[" << path << "]\n";
      for (auto& v : k->values) os << FormatValue(v) << "\n";
    }
    // Names are escaped one at a time as the path grows, so the backslashes between them stay
    // plain separators. Parents come out before their children.
    for (auto& s : k->subkeys) walk(s.get(), path + "\\" + EscapeKeyName(s->name));
  };
  walk(hklm_.get(), hklm_->name);
  walk(hku_.get(), hku_->name);
  return os.str();
}

// Merges into what is there: a value in the text replaces one of the same name, and the rest
// stays. Each Create and Set locks on its own, so other threads can see a partly loaded registry.
bool Registry::Parse(const std::string& text, std::vector<std::string>* problems) {
  std::istringstream is(text);
  std::string line;
  int n = 0;
  auto problem = [&](const std::string& what) {
    if (problems) problems->push_back("line " + std::to_string(n) + ": " + what);
  };
  bool header = false;
  KeyRef cur;
  while (std::getline(is, line)) {
    ++n;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!header) {
      if (line.rfind("AvRegistry ", 0) != 0) {
        problem("not a registry file");
        return false;
      }
      header = true;
      continue;
    }
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // Dropped before the line is read, so after a bad key line the values below it are reported
      // as outside a key and do not land in the previous one.
      cur.reset();
      std::string path;
      if (line.back() != ']' || !UnescapeKeyName(line.substr(1, line.size() - 2), &path)) {
        problem("unreadable key line");
        continue;
      }
      if (Create(path, &cur) != ERROR_SUCCESS) {
        problem("unknown root in " + path);
        cur.reset();
      }
      continue;
    }
    Value v;
    if (!ParseValueLine(line, &v)) {
      problem("unreadable value line");
      continue;
    }
    if (!cur) {
      problem("value outside a key");
      continue;
    }
    Set(cur, v.name, v.type, v.data.data(), v.data.size());
  }
  // Reached without a header only when the text has no lines, because a wrong first line has
  // already returned.
  if (!header) problem("empty file");
  return header;
}

bool Registry::Save(const std::filesystem::path& file) {
  // The lock is released once the text is built, so the file work below does not hold up other
  // callers.
  std::string text = Serialize();
  // The text goes to a neighbouring file that then takes the old one's name, so a write that is
  // seen to fail leaves the previous file intact.
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  {
    std::ofstream os(tmp, std::ios::binary | std::ios::trunc);
    if (!os) return false;
    os << text;
    if (!os.good()) return false;
  }
  // With an error code the rename reports failure through the return value and does not throw.
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  return !ec;
}

bool Registry::Load(const std::filesystem::path& file, std::vector<std::string>* problems) {
  // Binary mode hands over the bytes unchanged; Parse strips the carriage return of CRLF lines
  // itself.
  std::ifstream is(file, std::ios::binary);
  if (!is) return false;
  std::stringstream ss;
  ss << is.rdbuf();
  return Parse(ss.str(), problems);
}

}  // namespace avplat::reg
