// A module's resources, read from the binary resource file (.res) that windres compiles
// from the module's resource script and that the build embeds in the program: the
// directory of types, names and languages, string tables, dialog templates and icons.
#include <cstring>
#include <map>
#include <mutex>

#include "winsta.h"

namespace avuser::detail {

namespace {

// A type or name: an ordinal, or a string compared without regard to case.
struct ResId {
  bool isOrdinal = true;
  WORD ordinal = 0;
  std::string name;  // upper case
  // Compares only the field that isOrdinal selects. A plain string comparison is enough because
  // IdFrom and ReadId both store names in upper case.
  bool operator==(const ResId& o) const {
    return isOrdinal == o.isOrdinal && (isOrdinal ? ordinal == o.ordinal : name == o.name);
  }
};

ResId IdFrom(LPCSTR s) {
  ResId r;
  // Must come before s is read: an ordinal is a small number carried in the pointer itself, not an
  // address.
  if (IS_INTRESOURCE(s)) {
    r.ordinal = (WORD)(ULONG_PTR)s;
    return r;
  }
  if (s[0] == '#') {  // "#123" names the ordinal 123
    // Text that is not a number gives 0, and only the low 16 bits are kept, so "#65537" names
    // ordinal 1.
    r.ordinal = (WORD)atoi(s + 1);
    return r;
  }
  r.isOrdinal = false;
  for (const char* p = s; *p; ++p) r.name += (char)toupper((unsigned char)*p);
  return r;
}

struct Entry {
  ResId type, name;
  WORD language = 0;
  std::vector<uint8_t> data;
};

struct Module {
  // Held by pointer so that an Entry keeps its address when the vector grows or the Module is
  // moved into the registry; HRSRC handles are these addresses.
  std::vector<std::unique_ptr<Entry>> entries;
};

// Holds the parsed resources of each module and the icon handles given out so far. mu guards all
// of it, and FindEntry does not take it, so callers must already hold it.
struct Registry {
  std::mutex mu;
  std::map<HMODULE, Module> modules;
  std::map<HICON, std::pair<HMODULE, std::string>> icons;
  uintptr_t nextIcon = 0x7F000;
};

Registry& Reg() {
  static Registry* r = new Registry();
  return *r;
}

// Assembles little-endian values byte by byte, so the data needs no alignment.
uint16_t Rd16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t Rd32(const uint8_t* p) { return (uint32_t)(p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24); }

// Reads an ordinal-or-string field of a resource header; false past the end.
bool ReadId(const uint8_t* base, size_t end, size_t* at, ResId* out) {
  if (*at + 2 > end) return false;
  // 0xFFFF marks an ordinal: the bytes FF FF 06 00 give ordinal 6 and advance the position by 4.
  // Anything else starts a UTF-16 string that must end with a zero unit before end.
  if (Rd16(base + *at) == 0xFFFF) {
    if (*at + 4 > end) return false;
    out->isOrdinal = true;
    out->ordinal = Rd16(base + *at + 2);
    *at += 4;
    return true;
  }
  out->isOrdinal = false;
  out->name.clear();
  for (;;) {
    if (*at + 2 > end) return false;
    uint16_t c = Rd16(base + *at);
    *at += 2;
    if (!c) break;
    out->name += (char)toupper(c < 256 ? c : '?');
  }
  return true;
}

HMODULE Normalize(HMODULE m) { return m ? m : GetModuleHandleA(nullptr); }

// Languages are not compared; if several entries share type and name, the first in file order
// wins.
const Entry* FindEntry(HMODULE m, const ResId& type, const ResId& name) {
  auto it = Reg().modules.find(Normalize(m));
  if (it == Reg().modules.end()) return nullptr;
  for (auto& e : it->second.entries)
    if (e->type == type && e->name == name) return e.get();
  return nullptr;
}

}  // namespace

std::string ResourceNameText(LPCSTR name) {
  if (!name) return "";
  if (IS_INTRESOURCE(name)) return "#" + std::to_string((ULONG_PTR)name);
  return name;
}

// A dialog template by name, as bytes that stay valid for the process's lifetime.
const std::vector<uint8_t>* FindDialogTemplate(HMODULE m, LPCSTR name) {
  std::lock_guard<std::mutex> g(Reg().mu);
  const Entry* e = FindEntry(m, IdFrom(RT_DIALOG), IdFrom(name));
  return e ? &e->data : nullptr;
}

// The icon a module's resource names, or null.
HICON IconFor(HMODULE m, LPCSTR name) {
  std::lock_guard<std::mutex> g(Reg().mu);
  std::string key = ResourceNameText(name);
  m = m ? m : nullptr;
  HMODULE mod = m ? Normalize(m) : nullptr;
  if (mod) {
    ResId id = IdFrom(name);
    // Either a group or a single icon of that name will do. With a null module this check is
    // skipped.
    if (!FindEntry(mod, IdFrom(RT_GROUP_ICON), id) && !FindEntry(mod, IdFrom(RT_ICON), id)) return nullptr;
  }
  for (auto& [h, what] : Reg().icons)
    if (what.first == mod && what.second == key) return h;
  // Handles are plain numbers, not pointers, starting at 0x7F004 and rising by 4. The search above
  // gives the same module and name the same handle each time.
  HICON h = (HICON)(Reg().nextIcon += 4);
  Reg().icons[h] = {mod, key};
  return h;
}

std::string IconName(HICON icon) {
  std::lock_guard<std::mutex> g(Reg().mu);
  auto it = Reg().icons.find(icon);
  return it == Reg().icons.end() ? "" : it->second.second;
}

}  // namespace avuser::detail

using namespace avuser::detail;

namespace avuser {

void RegisterResources(HMODULE module, const void* resFile, size_t size) {
  auto* base = (const uint8_t*)resFile;
  Module mod;
  size_t at = 0;
  // Each record starts with its data size and header size. The first malformed record ends the
  // loop, and the entries read before it are kept.
  while (at + 8 <= size) {
    uint32_t dataSize = Rd32(base + at), headerSize = Rd32(base + at + 4);
    // The order of the tests matters: the header is known to fit before its size is subtracted, so
    // the unsigned subtraction cannot wrap.
    if (headerSize < 16 || at + headerSize > size || dataSize > size - at - headerSize) break;
    size_t p = at + 8, hend = at + headerSize;
    auto e = std::make_unique<Entry>();
    if (!ReadId(base, hend, &p, &e->type) || !ReadId(base, hend, &p, &e->name)) break;
    // The fixed fields start at the next multiple of 4, so an offset of 14 becomes 16. The
    // language is 6 bytes into them.
    p = (p + 3) & ~(size_t)3;
    if (p + 16 <= hend) e->language = Rd16(base + p + 6);
    e->data.assign(base + at + headerSize, base + at + headerSize + dataSize);
    // Leaves out records of type 0, such as the empty one that opens a 32-bit .res file.
    if (!(e->type.isOrdinal && e->type.ordinal == 0)) mod.entries.push_back(std::move(e));
    // Records are padded to 4 bytes: a 32-byte header with 5 bytes of data at offset 0 puts the
    // next record at 40.
    at = (at + headerSize + dataSize + 3) & ~(size_t)3;
  }
  std::lock_guard<std::mutex> g(Reg().mu);
  // Parsing is finished by now, so the lock is held only while the result replaces the module's
  // earlier set.
  Reg().modules[Normalize(module)] = std::move(mod);
}

HMODULE ProgramModule() { return GetModuleHandleA(nullptr); }

}  // namespace avuser

extern "C" {

HRSRC WINAPI FindResourceA(HMODULE m, LPCSTR name, LPCSTR type) {
  if (!name || !type) {
    SetErr(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(Reg().mu);
  const Entry* e = FindEntry(m, IdFrom(type), IdFrom(name));
  if (!e) {
    auto it = Reg().modules.find(Normalize(m));
    // Tells a module with no registered resources apart from one that lacks this type and name.
    SetErr(it == Reg().modules.end() ? ERROR_RESOURCE_DATA_NOT_FOUND : ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  return (HRSRC)e;
}

HGLOBAL WINAPI LoadResource(HMODULE, HRSRC r) {
  if (!r) {
    SetErr(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Points straight into the entry's data without copying, which is why LockResource just returns
  // its argument.
  return (HGLOBAL)((const Entry*)r)->data.data();
}

LPVOID WINAPI LockResource(HGLOBAL h) { return h; }

DWORD WINAPI SizeofResource(HMODULE, HRSRC r) { return r ? (DWORD)((const Entry*)r)->data.size() : 0; }

// There is nothing to free, and FALSE is this function's success value in Win32.
BOOL WINAPI FreeResource(HGLOBAL) { return FALSE; }

int WINAPI LoadStringA(HINSTANCE inst, UINT id, LPSTR buf, int max) {
  if (!buf || max <= 0) {
    SetErr(ERROR_INVALID_PARAMETER);
    return 0;
  }
  buf[0] = 0;
  std::lock_guard<std::mutex> g(Reg().mu);
  // Strings are stored in blocks of 16, numbered from 1: ID 37 is in block 3 (37 / 16 + 1), at
  // position 5.
  const Entry* e = FindEntry(inst, IdFrom(RT_STRING), IdFrom(MAKEINTRESOURCE((id >> 4) + 1)));
  if (!e) {
    SetErr(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  // A block holds 16 counted UTF-16 strings; the string is the (id % 16)-th.
  const auto& d = e->data;
  size_t at = 0;
  for (UINT i = 0; i < (id & 15); ++i) {
    if (at + 2 > d.size()) return 0;
    // Skips one string: 2 bytes of length and 2 for each UTF-16 unit.
    at += 2 + 2 * (size_t)Rd16(d.data() + at);
  }
  if (at + 2 > d.size()) return 0;
  size_t len = Rd16(d.data() + at);
  // A string cut off by the end of the block is shortened to the units that are there.
  if (at + 2 + 2 * len > d.size()) len = (d.size() - at - 2) / 2;
  // Unused positions in a block have length 0, so an empty string counts as not found.
  if (len == 0) {
    SetErr(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  // Leaves room for the terminator: with max 4, a string of 10 characters is cut to 3 and the
  // result is 3.
  size_t n = std::min(len, (size_t)max - 1);
  for (size_t i = 0; i < n; ++i) {
    uint16_t c = Rd16(d.data() + at + 2 + 2 * i);
    buf[i] = (char)(c < 256 ? c : '?');
  }
  buf[n] = 0;
  return (int)n;
}

HICON WINAPI LoadIconA(HINSTANCE inst, LPCSTR name) {
  if (!name) return nullptr;
  if (!inst) {
    ULONG_PTR id = (ULONG_PTR)name;
    // Without a module only predefined icon IDs in this range are accepted, since IconFor does not
    // check names when the module is null.
    if (!IS_INTRESOURCE(name) || id < 32512 || id > 32517) {
      SetErr(ERROR_RESOURCE_NAME_NOT_FOUND);
      return nullptr;
    }
    return IconFor(nullptr, name);
  }
  HICON h = IconFor(inst, name);
  if (!h) SetErr(ERROR_RESOURCE_NAME_NOT_FOUND);
  return h;
}

HCURSOR WINAPI LoadCursorA(HINSTANCE, LPCSTR name) { return name ? (HCURSOR)IconFor(nullptr, name) : nullptr; }

HANDLE WINAPI LoadImageA(HINSTANCE inst, LPCSTR name, UINT type, int, int, UINT) {
  if (type == IMAGE_ICON || type == IMAGE_CURSOR) return LoadIconA(inst, name);
  SetErr(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return nullptr;
}

// Handles are shared by all users of the same icon and stay in the registry, so nothing is
// released.
BOOL WINAPI DestroyIcon(HICON) { return TRUE; }

}  // extern "C"
