// The Win32 registry functions over the machine's registry.
#include <cstring>

#include "platform/handles.h"
#include "platform/link.h"
#include "platform/machine.h"
#include "platform/osversion.h"
#include "platform/registry.h"
#include "platform/wintime.h"
#include "winbase.h"
#include "winreg.h"

namespace avplat::reg {
namespace {

// A program whose machine runs in another process asks the machine's registry.
#define AV_REG_ON_MACHINE(...) \
  if (Link()) return LONG(link::RemoteCall(__VA_ARGS__).value)
using link::Hnd;
using link::HOut;
using link::In;
using link::Io;
using link::Out;
using link::Str;

// The object behind an opened key's handle. Resolve and RegCloseKey recognise a registry handle by
// casting the looked-up object to this type, so a handle to another kind of object is turned away.
class RegKeyObject : public HandleObject {
 public:
  RegKeyObject(KeyRef k, REGSAM a) : key(std::move(k)), access(a) {}
  const char* TypeName() const override { return "Key"; }
  KeyRef key;
  REGSAM access;
};

// Null when there is no current machine. Resolve tests for that first, which is why callers use
// Reg() unchecked once Resolve has succeeded.
Registry* Reg() {
  Machine* m = Machine::Current();
  return m ? &m->Registry() : nullptr;
}

// Without a current machine this answers false, so the looser 9x rules apply.
bool NtRules() {
  Machine* m = Machine::Current();
  return m && IsNtFamily(m->Os());
}

// GrantFor refuses a request holding even one of these bits when the user may not change the key.
constexpr REGSAM kChangeRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC |
                                 WRITE_OWNER;

// Whether the current user may change `key`: on the NT family only an administrator may
// change HKEY_LOCAL_MACHINE.
bool MayChange(Registry* r, const KeyRef& key) {
  // The 9x family has no such limit, so everybody counts as allowed there.
  if (!NtRules() || IsAdministrator()) return true;
  // With a start position of 0, rfind matches only at the front of the path, so this is a prefix
  // test: a path starting with HKEY_CURRENT_USER gives npos, which is not 0, and the change is
  // allowed.
  return r->PathOf(key).rfind("HKEY_LOCAL_MACHINE", 0) != 0;
}

// Replaces the generic bits with the registry rights they stand for. This has to happen before a
// test against kChangeRights, because that mask holds no generic bits and a bare GENERIC_WRITE
// would slip past it.
REGSAM MapGeneric(REGSAM sam) {
  if (sam & GENERIC_ALL) sam |= KEY_ALL_ACCESS;
  if (sam & GENERIC_READ) sam |= KEY_READ;
  if (sam & GENERIC_WRITE) sam |= KEY_WRITE;
  if (sam & GENERIC_EXECUTE) sam |= KEY_EXECUTE;
  return sam & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE);
}

// The key behind `h` and the rights its handle carries.
LONG Resolve(HKEY h, KeyRef* key, REGSAM* access) {
  Registry* r = Reg();
  if (!r) return ERROR_INVALID_HANDLE;
  // Predefined keys are constants, not entries in the handle table, so they are matched by value
  // before any lookup.
  const char* root = nullptr;
  if (h == HKEY_CLASSES_ROOT)
    root = "HKEY_CLASSES_ROOT";
  else if (h == HKEY_CURRENT_USER)
    root = "HKEY_CURRENT_USER";
  else if (h == HKEY_LOCAL_MACHINE)
    root = "HKEY_LOCAL_MACHINE";
  else if (h == HKEY_USERS)
    root = "HKEY_USERS";
  // A predefined root carries full access for every user. Need therefore never stops a call on
  // one, and the writing functions call MayChange as well.
  if (root) {
    *key = r->Root(root);
    *access = KEY_ALL_ACCESS;
    return ERROR_SUCCESS;
  }
  // This key is an alias for a path under HKLM. It is created rather than opened, so it resolves
  // even if nothing has made that path yet.
  if (h == HKEY_CURRENT_CONFIG) {
    *access = KEY_ALL_ACCESS;
    return r->Create("HKLM\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current", key);
  }
  // An unknown handle and a handle to another type of object both end as a null pointer here.
  auto obj = std::dynamic_pointer_cast<RegKeyObject>(LookupHandle(h));
  if (!obj) return ERROR_INVALID_HANDLE;
  *key = obj->key;
  *access = obj->access;
  return ERROR_SUCCESS;
}

// On the NT family a handle does only what it was opened for.
LONG Need(REGSAM have, REGSAM need) { return (!NtRules() || (have & need) == need) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED; }

// A subkey path that starts with '\': refused on the NT family, ignored on the 9x family.
LONG CheckSubPath(LPCSTR sub) {
  // On the NT family "\Software" fails here while "Software" passes. A null path also passes, and
  // callers that need one test for it themselves.
  if (sub && sub[0] == '\\' && NtRules()) return ERROR_BAD_PATHNAME;
  return ERROR_SUCCESS;
}

// Works out the rights a new handle will carry. `granted` is written only on success.
LONG GrantFor(Registry* r, const KeyRef& key, REGSAM sam, REGSAM* granted) {
  const bool may = MayChange(r, key);
  // A request for the maximum cannot fail: it shrinks to KEY_READ where changes are not allowed.
  // Other bits in `sam` are then ignored.
  if (sam & MAXIMUM_ALLOWED) {
    *granted = may ? KEY_ALL_ACCESS : KEY_READ;
    return ERROR_SUCCESS;
  }
  sam = MapGeneric(sam);
  // For example, a non-administrator asking for GENERIC_WRITE on an HKEY_LOCAL_MACHINE key now has
  // KEY_WRITE, which includes KEY_SET_VALUE, and is refused; KEY_READ has no bit in the mask and
  // is granted as asked.
  if ((sam & kChangeRights) && !may) return ERROR_ACCESS_DENIED;
  *granted = sam;
  return ERROR_SUCCESS;
}

HKEY NewHandle(const KeyRef& key, REGSAM access) {
  return (HKEY)InsertHandle(std::make_shared<RegKeyObject>(key, access));
}

LONG OpenKey(HKEY h, LPCSTR sub, REGSAM sam, PHKEY out) {
  // With a link this line returns the remote result, and nothing below it runs in this process.
  AV_REG_ON_MACHINE(Op::RegOpenKeyExA, Hnd{h}, Str{sub}, uint64_t(sam), HOut{out, "Key"});
  if (!out) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  KeyRef base;
  REGSAM have;
  LONG e = Resolve(h, &base, &have);
  if (e != ERROR_SUCCESS) return e;
  if ((e = CheckSubPath(sub)) != ERROR_SUCCESS) return e;
  Registry* r = Reg();
  KeyRef key;
  // A null path is treated as an empty one. The rights of the parent handle are not consulted for
  // opening; GrantFor decides from the key found and the user.
  if ((e = r->Open(base, sub ? sub : "", &key)) != ERROR_SUCCESS) return e;
  REGSAM granted;
  if ((e = GrantFor(r, key, sam, &granted)) != ERROR_SUCCESS) return e;
  *out = NewHandle(key, granted);
  return ERROR_SUCCESS;
}

LONG CreateKey(HKEY h, LPCSTR sub, REGSAM sam, PHKEY out, LPDWORD disposition) {
  AV_REG_ON_MACHINE(Op::RegCreateKeyExA, Hnd{h}, Str{sub}, uint64_t(sam), HOut{out, "Key"}, Io{disposition});
  if (!out || !sub) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  KeyRef base;
  REGSAM have;
  LONG e = Resolve(h, &base, &have);
  if (e != ERROR_SUCCESS) return e;
  if ((e = CheckSubPath(sub)) != ERROR_SUCCESS) return e;
  Registry* r = Reg();
  KeyRef key;
  // Opening first tells an existing key from a new one, which settles both the checks below and
  // the disposition. Any failure to open counts as not existing.
  const bool exists = r->Open(base, sub, &key) == ERROR_SUCCESS;
  if (!exists) {
    // Only a new key needs the create right on the parent handle; an existing one can be opened
    // through a handle without it.
    if ((e = Need(have, KEY_CREATE_SUB_KEY)) != ERROR_SUCCESS) return e;
    // Need passes for a predefined root whoever the user is, so the user's own permission is
    // tested separately.
    if (!MayChange(r, base)) return ERROR_ACCESS_DENIED;
    bool created = false;
    if ((e = r->Create(base, sub, &key, &created)) != ERROR_SUCCESS) return e;
  }
  REGSAM granted;
  if ((e = GrantFor(r, key, sam, &granted)) != ERROR_SUCCESS) return e;
  if (disposition) *disposition = exists ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
  *out = NewHandle(key, granted);
  return ERROR_SUCCESS;
}

// Copies a name into a character buffer of *cch characters (with the terminator).
LONG CopyName(const std::string& name, LPSTR buf, LPDWORD cch) {
  if (!buf || !cch) return ERROR_INVALID_PARAMETER;
  // The buffer must also hold the terminator, but the count given back leaves it out. "Run" needs
  // *cch of at least 4; with 3 the buffer stays untouched and *cch is set to 3.
  if (*cch < name.size() + 1) {
    *cch = DWORD(name.size());
    return ERROR_MORE_DATA;
  }
  memcpy(buf, name.c_str(), name.size() + 1);
  *cch = DWORD(name.size());
  return ERROR_SUCCESS;
}

// Copies value data the way RegQueryValueExA does: the size alone without a buffer,
// ERROR_MORE_DATA with the size needed (and the buffer untouched) when it does not fit.
LONG CopyData(const Value& v, LPDWORD type, LPBYTE data, LPDWORD cb) {
  // The type is stored before the size checks, so a caller gets it even with ERROR_MORE_DATA.
  if (type) *type = v.type;
  // With neither buffer nor size the caller wants just the type, or only to know that the value
  // exists.
  if (!cb) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  const DWORD need = DWORD(v.data.size());
  if (!data) {
    *cb = need;
    return ERROR_SUCCESS;
  }
  // With 4 bytes of data and *cb of 2, *cb becomes 4 and nothing is copied, so the caller can
  // retry with the right size.
  if (*cb < need) {
    *cb = need;
    return ERROR_MORE_DATA;
  }
  // An empty vector may have a null data pointer, which must not reach memcpy.
  if (need) memcpy(data, v.data.data(), need);
  *cb = need;
  return ERROR_SUCCESS;
}

}  // namespace
}  // namespace avplat::reg

using namespace avplat;
using namespace avplat::reg;

extern "C" {

LONG WINAPI RegOpenKeyExA(HKEY h, LPCSTR sub, DWORD, REGSAM sam, PHKEY out) { return OpenKey(h, sub, sam, out); }

// Asking for the maximum lets a non-administrator open an HKEY_LOCAL_MACHINE key for reading
// instead of being refused.
LONG WINAPI RegOpenKeyA(HKEY h, LPCSTR sub, PHKEY out) { return OpenKey(h, sub, MAXIMUM_ALLOWED, out); }

// The reserved, class, options and security arguments are accepted but have no effect.
LONG WINAPI RegCreateKeyExA(HKEY h, LPCSTR sub, DWORD, LPSTR, DWORD, REGSAM sam, LPSECURITY_ATTRIBUTES, PHKEY out,
                            LPDWORD disposition) {
  return CreateKey(h, sub, sam, out, disposition);
}

LONG WINAPI RegCreateKeyA(HKEY h, LPCSTR sub, PHKEY out) {
  // CreateKey rejects a null path, so null is turned into an empty one here.
  return CreateKey(h, sub ? sub : "", MAXIMUM_ALLOWED, out, nullptr);
}

LONG WINAPI RegCloseKey(HKEY h) {
  // Remote handles are tested first because they are not RegKeyObjects and would fail the cast
  // below.
  if (AsRemote(h)) return RemoveHandle(h) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
  // Predefined keys own no table entry, so closing one succeeds and it stays usable.
  if (h == HKEY_CLASSES_ROOT || h == HKEY_CURRENT_USER || h == HKEY_LOCAL_MACHINE || h == HKEY_USERS ||
      h == HKEY_CURRENT_CONFIG)
    return ERROR_SUCCESS;
  // Checking the type first keeps this call from removing a handle that belongs to another kind of
  // object.
  if (!std::dynamic_pointer_cast<RegKeyObject>(LookupHandle(h))) return ERROR_INVALID_HANDLE;
  return RemoveHandle(h) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG WINAPI RegFlushKey(HKEY h) {
  AV_REG_ON_MACHINE(Op::RegFlushKey, Hnd{h});
  KeyRef k;
  REGSAM a;
  LONG e = Resolve(h, &k, &a);
  if (e != ERROR_SUCCESS) return e;
  return Reg()->Flush() ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
}

LONG WINAPI RegQueryValueExA(HKEY h, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD cb) {
  // This must come before the remote call, whose arguments read *cb whenever `data` is given.
  if (reserved || (data && !cb)) return ERROR_INVALID_PARAMETER;
  AV_REG_ON_MACHINE(Op::RegQueryValueExA, Hnd{h}, Str{name}, Io{type}, Out{data, data ? *cb : 0}, Io{cb});
  KeyRef k;
  REGSAM a;
  LONG e = Resolve(h, &k, &a);
  if (e != ERROR_SUCCESS) return e;
  if ((e = Need(a, KEY_QUERY_VALUE)) != ERROR_SUCCESS) return e;
  Value v;
  // A null name means the key's default value, stored under the empty name.
  if ((e = Reg()->Query(k, name ? name : "", &v)) != ERROR_SUCCESS) return e;
  return CopyData(v, type, data, cb);
}

LONG WINAPI RegQueryValueA(HKEY h, LPCSTR sub, LPSTR data, PLONG cb) {
  HKEY k = h;
  LONG e = ERROR_SUCCESS;
  // A subkey is opened through a temporary handle. Otherwise k stays equal to h, which later tells
  // whether there is a handle to close.
  if (sub && *sub && (e = OpenKey(h, sub, KEY_QUERY_VALUE, &k)) != ERROR_SUCCESS) return e;
  DWORD size = cb ? DWORD(*cb) : 0;
  DWORD type = 0;
  // The size goes through a DWORD copy because the caller's is a LONG. A null `cb` is passed on as
  // null, so a buffer without a size is rejected there.
  e = RegQueryValueExA(k, nullptr, nullptr, &type, (LPBYTE)data, cb ? &size : nullptr);
  if (e == ERROR_FILE_NOT_FOUND) {
    // A key without a default value answers an empty string.
    e = ERROR_SUCCESS;
    if (data && cb && *cb >= 1)
      data[0] = 0;
    else if (data && cb)
      e = ERROR_MORE_DATA;
    // The empty string still counts its terminator, so the size is 1 even when only the size was
    // asked for.
    size = 1;
  }
  if (cb) *cb = LONG(size);
  if (k != h) RegCloseKey(k);
  return e;
}

LONG WINAPI RegSetValueExA(HKEY h, LPCSTR name, DWORD, DWORD type, const BYTE* data, DWORD cb) {
  // Zero bytes with a null pointer are allowed and store an empty value.
  if (!data && cb) return ERROR_NOACCESS;
  AV_REG_ON_MACHINE(Op::RegSetValueExA, Hnd{h}, Str{name}, uint64_t(type), In{data, cb});
  KeyRef k;
  REGSAM a;
  LONG e = Resolve(h, &k, &a);
  if (e != ERROR_SUCCESS) return e;
  if ((e = Need(a, KEY_SET_VALUE)) != ERROR_SUCCESS) return e;
  // The handle's rights are not enough, since predefined roots carry all of them; this also holds
  // back a non-administrator on the NT family.
  if (!MayChange(Reg(), k)) return ERROR_ACCESS_DENIED;
  return Reg()->Set(k, name ? name : "", type, data, cb);
}

LONG WINAPI RegSetValueA(HKEY h, LPCSTR sub, DWORD type, LPCSTR data, DWORD) {
  if (type != REG_SZ || !data) return ERROR_INVALID_PARAMETER;
  HKEY k = h;
  LONG e = ERROR_SUCCESS;
  // The subkey is created if missing, and its temporary handle gets just the right needed for the
  // write below.
  if (sub && *sub && (e = CreateKey(h, sub, KEY_SET_VALUE, &k, nullptr)) != ERROR_SUCCESS) return e;
  // The length comes from the string itself, terminator included, and the caller's count is
  // ignored: "abc" is stored as 4 bytes under the default name.
  e = RegSetValueExA(k, nullptr, 0, REG_SZ, (const BYTE*)data, DWORD(strlen(data) + 1));
  if (k != h) RegCloseKey(k);
  return e;
}

LONG WINAPI RegDeleteValueA(HKEY h, LPCSTR name) {
  AV_REG_ON_MACHINE(Op::RegDeleteValueA, Hnd{h}, Str{name});
  KeyRef k;
  REGSAM a;
  LONG e = Resolve(h, &k, &a);
  if (e != ERROR_SUCCESS) return e;
  if ((e = Need(a, KEY_SET_VALUE)) != ERROR_SUCCESS) return e;
  if (!MayChange(Reg(), k)) return ERROR_ACCESS_DENIED;
  return Reg()->DeleteValue(k, name ? name : "");
}

LONG WINAPI RegDeleteKeyA(HKEY h, LPCSTR sub) {
  if (!sub) return ERROR_INVALID_PARAMETER;
  AV_REG_ON_MACHINE(Op::RegDeleteKeyA, Hnd{h}, Str{sub});
  KeyRef base;
  REGSAM a;
  LONG e = Resolve(h, &base, &a);
  if (e != ERROR_SUCCESS) return e;
  if ((e = CheckSubPath(sub)) != ERROR_SUCCESS) return e;
  KeyRef k;
  // The key is opened before the permission test because MayChange judges by the path of the key
  // to be deleted.
  if ((e = Reg()->Open(base, sub, &k)) != ERROR_SUCCESS) return e;
  if (!MayChange(Reg(), k)) return ERROR_ACCESS_DENIED;
  // The 9x family deletes the key with everything below it; the NT family only a leaf.
  return Reg()->DeleteKey(k, "", !NtRules());
}

LONG WINAPI RegEnumKeyExA(HKEY h, DWORD index, LPSTR name, LPDWORD cch, LPDWORD reserved, LPSTR cls,
                          LPDWORD cchClass, PFILETIME lastWrite) {
  if (reserved) return ERROR_INVALID_PARAMETER;
  AV_REG_ON_MACHINE(Op::RegEnumKeyExA, Hnd{h}, uint64_t(index), Out{name, name && cch ? *cch : 0}, Io{cch},
                    Out{cls, cls && cchClass ? *cchClass : 0}, Io{cchClass}, Out{lastWrite, sizeof(FILETIME)});
  KeyRef k;
  REGSAM a;
  LONG e = Resolve(h, &k, &a);
  if (e != ERROR_SUCCESS) return e;
  if ((e = Need(a, KEY_ENUMERATE_SUB_KEYS)) != ERROR_SUCCESS) return e;
  std::string sub;
  if ((e = Reg()->EnumKey(k, index, &sub)) != ERROR_SUCCESS) return e;
  // If the name does not fit, the call ends here with the class and time outputs untouched.
  if ((e = CopyName(sub, name, cch)) != ERROR_SUCCESS) return e;
  // The class is reported as an empty string of length 0, and the terminator is written only if
  // there is room for it.
  if (cls && cchClass && *cchClass) cls[0] = 0;
  if (cchClass) *cchClass = 0;
  if (lastWrite) *lastWrite = ToFileTime(NowAsFileTime());
  return ERROR_SUCCESS;
}

LONG WINAPI RegEnumKeyA(HKEY h, DWORD index, LPSTR name, DWORD cch) {
  // The count is passed by value, so the resulting length stays in this copy and the caller relies
  // on the terminator.
  DWORD n = cch;
  return RegEnumKeyExA(h, index, name, &n, nullptr, nullptr, nullptr, nullptr);
}

LONG WINAPI RegEnumValueA(HKEY h, DWORD index, LPSTR name, LPDWORD cchName, LPDWORD reserved, LPDWORD type,
                          LPBYTE data, LPDWORD cb) {
  if (reserved || (data && !cb)) return ERROR_INVALID_PARAMETER;
  AV_REG_ON_MACHINE(Op::RegEnumValueA, Hnd{h}, uint64_t(index), Out{name, name && cchName ? *cchName : 0},
                    Io{cchName}, Io{type}, Out{data, data ? *cb : 0}, Io{cb});
  KeyRef k;
  REGSAM a;
  LONG e = Resolve(h, &k, &a);
  if (e != ERROR_SUCCESS) return e;
  if ((e = Need(a, KEY_QUERY_VALUE)) != ERROR_SUCCESS) return e;
  Value v;
  if ((e = Reg()->EnumValue(k, index, &v)) != ERROR_SUCCESS) return e;
  LONG nameResult = CopyName(v.name, name, cchName);
  // A missing name buffer or count ends the call before any data output is written.
  if (nameResult == ERROR_INVALID_PARAMETER) return nameResult;
  LONG dataResult = CopyData(v, type, data, cb);
  // Name and data are both attempted, so one call reports both sizes. If the name is too long but
  // the data fits, the data is copied and ERROR_MORE_DATA is still returned.
  return nameResult != ERROR_SUCCESS ? nameResult : dataResult;
}

LONG WINAPI RegQueryInfoKeyA(HKEY h, LPSTR cls, LPDWORD cchClass, LPDWORD reserved, LPDWORD subKeys,
                             LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen,
                             LPDWORD maxValueLen, LPDWORD securityDescriptor, PFILETIME lastWrite) {
  if (reserved) return ERROR_INVALID_PARAMETER;
  AV_REG_ON_MACHINE(Op::RegQueryInfoKeyA, Hnd{h}, Out{cls, cls && cchClass ? *cchClass : 0}, Io{cchClass},
                    Io{subKeys}, Io{maxSubKeyLen}, Io{maxClassLen}, Io{values}, Io{maxValueNameLen}, Io{maxValueLen},
                    Io{securityDescriptor}, Out{lastWrite, sizeof(FILETIME)});
  KeyRef k;
  REGSAM a;
  LONG e = Resolve(h, &k, &a);
  if (e != ERROR_SUCCESS) return e;
  KeyInfo info;
  // Each output below is optional, so a caller passes null for whatever it does not need.
  if ((e = Reg()->Info(k, &info)) != ERROR_SUCCESS) return e;
  if (cls && cchClass && *cchClass) cls[0] = 0;
  if (cchClass) *cchClass = 0;
  if (subKeys) *subKeys = info.subKeys;
  if (maxSubKeyLen) *maxSubKeyLen = info.maxSubKeyLen;
  // Zero agrees with the empty class that RegEnumKeyExA reports for subkeys.
  if (maxClassLen) *maxClassLen = 0;
  if (values) *values = info.values;
  if (maxValueNameLen) *maxValueNameLen = info.maxValueNameLen;
  if (maxValueLen) *maxValueLen = info.maxValueLen;
  if (securityDescriptor) *securityDescriptor = 0;
  if (lastWrite) *lastWrite = ToFileTime(NowAsFileTime());
  return ERROR_SUCCESS;
}

}  // extern "C"
