// Registry and file calls from the kernel: Zw* over the machine's registry and drive C:,
// and the kernel's handle table for them.
#include <fstream>

#include "internal.h"
#include "regbackend.h"
#include "platform/machine.h"

using namespace avplat;
using namespace avplat::ntos;
using namespace avplat::ntos::detail;

namespace {

// Owns the objects behind kernel handles. The open and create calls turn a path into an object,
// insert it here and hand out a handle; later calls find the object again by handle and kind, and
// ZwClose removes it. Ids only count up, so a stale handle does not come to mean a newer object.
// The mutex guards both the map and the counter.
struct KHandles {
  std::mutex mu;
  std::unordered_map<uintptr_t, std::unique_ptr<KHandleObject>> table;
  uintptr_t next = 1;
};
KHandles& Kh() {
  // Allocated once and never deleted, so the table stays usable while other static objects are
  // being destroyed at exit.
  static auto* k = new KHandles();
  return *k;
}
// Marks a value as coming from this table. Bit 62 needs a 64-bit uintptr_t.
constexpr uintptr_t kKernelHandleBit = (uintptr_t)1 << 62;

// An open key is just its path: no backend handle is held, so each operation resolves the path
// again and fails if the key has gone in the meantime.
struct KeyObject : KHandleObject {
  std::string path;  // "HKEY_LOCAL_MACHINE\..."
  KHandleKind Kind() const override { return KHandleKind::Key; }
};

// An open file keeps its own position beside the stream, because reads and writes seek explicitly
// before each transfer. The host path is kept for size queries, which go to the file system and
// not to the stream.
struct FileObject_ : KHandleObject {
  std::fstream stream;
  std::filesystem::path host;
  uint64_t position = 0;
  KHandleKind Kind() const override { return KHandleKind::File; }
};

// "\Registry\Machine\X" → "HKEY_LOCAL_MACHINE\X"; relative names join their root key.
bool RegistryPath(POBJECT_ATTRIBUTES oa, std::string* out) {
  if (!oa || !oa->ObjectName) return false;
  std::string name = ToUtf8(oa->ObjectName);
  if (oa->RootDirectory) {
    // The root has to be an open key of this table; a file handle or a closed handle makes the
    // whole path invalid. An empty name then means the root key itself.
    auto* root = (KeyObject*)LookupKernelHandle(oa->RootDirectory, KHandleKind::Key);
    if (!root) return false;
    *out = name.empty() ? root->path : root->path + "\\" + name;
    return true;
  }
  // Prefixes are compared in upper case, but the rest of the path is cut from the original name
  // and so keeps its case.
  std::string up = Upper(name);
  for (auto [prefix, hive] : {std::pair<const char*, const char*>{"\\REGISTRY\\MACHINE", "HKEY_LOCAL_MACHINE"},
                              {"\\REGISTRY\\USER", "HKEY_USERS"}}) {
    std::string p = prefix;
    // The prefix must end at a separator or at the end of the name, so "\Registry\MachineX" does
    // not match. For "\Registry\Machine\Software\" the 17-character prefix is replaced and the
    // trailing backslash dropped, giving "HKEY_LOCAL_MACHINE\Software".
    if (up.compare(0, p.size(), p) == 0 && (up.size() == p.size() || up[p.size()] == '\\')) {
      *out = hive + name.substr(p.size());
      while (!out->empty() && out->back() == '\\') out->pop_back();
      return true;
    }
  }
  return false;
}

// Value data as the kernel sees it: strings in UTF-16.
std::vector<uint8_t> KernelData(const RegValue& v) {
  if (v.type != REG_SZ && v.type != REG_EXPAND_SZ && v.type != REG_MULTI_SZ) return v.data;
  std::vector<uint8_t> out;
  // Each stored byte becomes one UTF-16 unit with a zero high byte, so the size doubles and
  // terminators stay terminators: "A" with its NUL, 41 00, becomes 41 00 00 00.
  for (uint8_t c : v.data) {
    out.push_back(c);
    out.push_back(0);
  }
  return out;
}

// The reverse of KernelData, for data a driver writes: strings are narrowed for storage, other
// types are copied byte for byte.
RegValue UserData(ULONG type, const uint8_t* data, ULONG size) {
  RegValue v;
  v.type = type;
  if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
    // Takes whole 16-bit units, low byte first; an odd last byte is dropped, so 5 bytes give 2
    // characters.
    for (ULONG i = 0; i + 1 < size; i += 2) {
      WCHAR c = (WCHAR)(data[i] | (data[i + 1] << 8));
      // Only units below 0x100 fit in one byte: 0x00E9 is stored as E9, while 0x20AC becomes '?'.
      v.data.push_back(c < 0x100 ? (uint8_t)c : (uint8_t)'?');
    }
    // Drivers may pass a string without its terminator, but stored strings carry one, so it is
    // added when absent; an empty string becomes a single NUL. Multi-strings keep the terminators
    // they came with.
    if (type != REG_MULTI_SZ && (v.data.empty() || v.data.back() != 0)) v.data.push_back(0);
  } else {
    v.data.assign(data, data + size);
  }
  return v;
}

// The registry calls ignore the returned bool, so a false result does not change their status.
bool RegistryCallAllowed(const char* what) { return CheckIrql(PASSIVE_LEVEL, finding::kPassiveOnly, what); }

}  // namespace

namespace avplat::ntos::detail {

// Takes ownership and builds the handle from the id: id 1 gives 0x4000000000000004. The shift
// leaves the two low bits clear.
HANDLE InsertKernelHandle(std::unique_ptr<KHandleObject> obj) {
  std::lock_guard<std::mutex> g(Kh().mu);
  uintptr_t id = Kh().next++;
  Kh().table[id] = std::move(obj);
  return (HANDLE)(kKernelHandleBit | (id << 2));
}

// Returns a borrowed pointer that is valid only until the handle is closed; the table remains the
// owner. Null covers a foreign value, an unknown id and an object of another kind, which is what
// makes the callers' casts to KeyObject or FileObject_ correct.
KHandleObject* LookupKernelHandle(HANDLE h, KHandleKind kind) {
  uintptr_t v = (uintptr_t)h;
  if (!(v & kKernelHandleBit)) return nullptr;
  std::lock_guard<std::mutex> g(Kh().mu);
  // Undoes the encoding of InsertKernelHandle; the shift also discards whatever is in the two low
  // bits.
  auto it = Kh().table.find((v & ~kKernelHandleBit) >> 2);
  if (it == Kh().table.end() || it->second->Kind() != kind) return nullptr;
  return it->second.get();
}

bool CloseKernelHandle(HANDLE h) {
  uintptr_t v = (uintptr_t)h;
  if (!(v & kKernelHandleBit)) return false;
  // Declared outside the locked block so that the object is destroyed after the mutex is released;
  // for a file, that is when the stream is flushed and closed.
  std::unique_ptr<KHandleObject> obj;
  {
    std::lock_guard<std::mutex> g(Kh().mu);
    auto it = Kh().table.find((v & ~kKernelHandleBit) >> 2);
    if (it == Kh().table.end()) return false;
    obj = std::move(it->second);
    Kh().table.erase(it);
  }
  return true;
}

// Handles drivers never closed, at the end of a run.
void ReportKernelHandles() {
  // The count is taken together with the clearing, under one lock, and reported after the lock is
  // released. Clearing also closes files that were left open.
  size_t n;
  {
    std::lock_guard<std::mutex> g(Kh().mu);
    n = Kh().table.size();
    Kh().table.clear();
  }
  if (n) Report(finding::kObjectMisuse, Fmt("%zu kernel handle(s) (registry keys or files) never closed", n));
}

}  // namespace avplat::ntos::detail

extern "C" {

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
  RegistryCallAllowed("ZwOpenKey");
  *KeyHandle = nullptr;
  std::string path;
  if (!RegistryPath(ObjectAttributes, &path)) return STATUS_OBJECT_PATH_SYNTAX_BAD;
  // Opening never creates: a well-formed path to a missing key is told apart here from a path that
  // RegistryPath cannot translate.
  if (!RegistryBackend().KeyExists(path)) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto k = std::make_unique<KeyObject>();
  k->path = path;
  *KeyHandle = InsertKernelHandle(std::move(k));
  return STATUS_SUCCESS;
}

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
  RegistryCallAllowed("ZwCreateKey");
  *KeyHandle = nullptr;
  std::string path;
  if (!RegistryPath(ObjectAttributes, &path)) return STATUS_OBJECT_PATH_SYNTAX_BAD;
  // Has to be asked before CreateKey, since afterwards the key exists either way and the
  // disposition could not be told.
  bool existed = RegistryBackend().KeyExists(path);
  if (!existed && !RegistryBackend().CreateKey(path)) return STATUS_ACCESS_DENIED;
  if (Disposition) *Disposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
  auto k = std::make_unique<KeyObject>();
  k->path = path;
  *KeyHandle = InsertKernelHandle(std::move(k));
  return STATUS_SUCCESS;
}

// Works in two passes: the first switch computes the sizes for the class, the second fills the
// buffer. The full size goes to ResultLength before the buffer is checked, so a caller can probe
// with a small buffer and call again with the right one.
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, KEY_VALUE_INFORMATION_CLASS cls,
                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
  RegistryCallAllowed("ZwQueryValueKey");
  auto* k = (KeyObject*)LookupKernelHandle(KeyHandle, KHandleKind::Key);
  if (!k) return STATUS_INVALID_HANDLE;
  std::u16string wname = FromUnicode(ValueName);
  auto v = RegistryBackend().GetValue(k->path, ToUtf8(wname));
  if (!v) return STATUS_OBJECT_NAME_NOT_FOUND;
  // Sizes must come from the widened data, since that is what is copied out, not from the stored
  // narrow form.
  std::vector<uint8_t> data = KernelData(*v);
  ULONG nameBytes = (ULONG)(wname.size() * 2);
  ULONG fixed, need, dataOffset = 0;
  switch (cls) {
    case KeyValuePartialInformation:
      // The header is 12 bytes, so a REG_DWORD needs 16.
      fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
      need = fixed + (ULONG)data.size();
      break;
    case KeyValueFullInformation:
      fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
      // Data follows the name at the next multiple of 8. For "Start", 20 header bytes and 10 name
      // bytes make 30, so the data begin at 32 and a REG_DWORD needs 36 bytes in all.
      dataOffset = (fixed + nameBytes + 7) & ~7u;
      need = dataOffset + (ULONG)data.size();
      break;
    case KeyValueBasicInformation:
      fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
      need = fixed + nameBytes;
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  *ResultLength = need;
  // Below the fixed part nothing is written. Between fixed and need, the header is filled in and
  // STATUS_BUFFER_OVERFLOW returned: with a REG_DWORD and the partial class, 8 bytes are too
  // small, while 12 bytes yield the type and length without the data.
  if (Length < fixed) return STATUS_BUFFER_TOO_SMALL;
  auto* out = (uint8_t*)KeyValueInformation;
  switch (cls) {
    case KeyValuePartialInformation: {
      auto* p = (PKEY_VALUE_PARTIAL_INFORMATION)out;
      p->TitleIndex = 0;
      p->Type = v->type;
      p->DataLength = (ULONG)data.size();
      if (Length < need) return STATUS_BUFFER_OVERFLOW;
      memcpy(p->Data, data.data(), data.size());
      break;
    }
    case KeyValueFullInformation: {
      auto* p = (PKEY_VALUE_FULL_INFORMATION)out;
      p->TitleIndex = 0;
      p->Type = v->type;
      p->DataOffset = dataOffset;
      p->DataLength = (ULONG)data.size();
      p->NameLength = nameBytes;
      if (Length < need) {
        // As much of the name as fits is still delivered. Length is at least fixed here, so the
        // subtraction cannot wrap.
        memcpy(p->Name, wname.data(), std::min<ULONG>(nameBytes, Length - fixed));
        return STATUS_BUFFER_OVERFLOW;
      }
      memcpy(p->Name, wname.data(), nameBytes);
      memcpy(out + dataOffset, data.data(), data.size());
      break;
    }
    // Only KeyValueBasicInformation gets here, as the first switch has already turned away other
    // classes.
    default: {
      auto* p = (PKEY_VALUE_BASIC_INFORMATION)out;
      p->TitleIndex = 0;
      p->Type = v->type;
      p->NameLength = nameBytes;
      if (Length < need) return STATUS_BUFFER_OVERFLOW;
      memcpy(p->Name, wname.data(), nameBytes);
      break;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize) {
  RegistryCallAllowed("ZwSetValueKey");
  auto* k = (KeyObject*)LookupKernelHandle(KeyHandle, KHandleKind::Key);
  if (!k) return STATUS_INVALID_HANDLE;
  // The type decides in UserData whether the bytes are treated as UTF-16 text. Whatever the reason
  // for a failed write, the driver sees STATUS_ACCESS_DENIED.
  if (!RegistryBackend().SetValue(k->path, ToUtf8(FromUnicode(ValueName)), UserData(Type, (const uint8_t*)Data, DataSize)))
    return STATUS_ACCESS_DENIED;
  return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
  RegistryCallAllowed("ZwDeleteValueKey");
  auto* k = (KeyObject*)LookupKernelHandle(KeyHandle, KHandleKind::Key);
  if (!k) return STATUS_INVALID_HANDLE;
  return RegistryBackend().DeleteValue(k->path, ToUtf8(FromUnicode(ValueName))) ? STATUS_SUCCESS
                                                                                 : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                        ULONG Length, PULONG ResultLength) {
  RegistryCallAllowed("ZwEnumerateKey");
  auto* k = (KeyObject*)LookupKernelHandle(KeyHandle, KHandleKind::Key);
  if (!k) return STATUS_INVALID_HANDLE;
  if (KeyInformationClass != KeyBasicInformation) return STATUS_INVALID_PARAMETER;
  // The list is fetched anew for each index, so a driver that adds or removes subkeys while
  // enumerating may see the indexes shift. Counting up from 0 ends with STATUS_NO_MORE_ENTRIES,
  // which is also the first answer for a key without subkeys.
  auto subs = RegistryBackend().SubKeys(k->path);
  if (Index >= subs.size()) return STATUS_NO_MORE_ENTRIES;
  std::u16string w = ToU16(subs[Index]);
  ULONG fixed = offsetof(KEY_BASIC_INFORMATION, Name);
  // NameLength and this size count bytes, without a terminator: "Parameters" takes 20 bytes after
  // the 16-byte header, 36 in all.
  ULONG need = fixed + (ULONG)w.size() * 2;
  *ResultLength = need;
  if (Length < fixed) return STATUS_BUFFER_TOO_SMALL;
  auto* p = (PKEY_BASIC_INFORMATION)KeyInformation;
  // RegBackend offers no write times, so the field is zeroed.
  p->LastWriteTime.QuadPart = 0;
  p->TitleIndex = 0;
  p->NameLength = (ULONG)w.size() * 2;
  if (Length < need) return STATUS_BUFFER_OVERFLOW;
  memcpy(p->Name, w.data(), w.size() * 2);
  return STATUS_SUCCESS;
}

// Serves keys and files alike, because CloseKernelHandle does not ask for a kind. A second close
// of the same handle gives STATUS_INVALID_HANDLE.
NTSTATUS ZwClose(HANDLE Handle) {
  CheckIrql(PASSIVE_LEVEL, finding::kPassiveOnly, "ZwClose");
  return CloseKernelHandle(Handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DevInstRegKey) {
  return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                PVOID Environment) {
  RegistryCallAllowed("RtlQueryRegistryValues");
  std::u16string base;
  // Only the low byte selects the base path; higher bits are masked off.
  switch (RelativeTo & 0xff) {
    case RTL_REGISTRY_ABSOLUTE:
      base = u"";
      break;
    case RTL_REGISTRY_SERVICES:
      // The trailing backslash lets Path be appended directly.
      base = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
      break;
    case RTL_REGISTRY_CONTROL:
      base = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\";
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  std::u16string full = base + std::u16string(Path);
  UNICODE_STRING us;
  // Borrows the buffer of full, which must therefore outlive the ZwOpenKey call. The length is in
  // bytes and leaves out the terminator.
  us.Buffer = (PWSTR)full.c_str();
  us.Length = us.MaximumLength = (USHORT)(full.size() * 2);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE key;
  // Going through ZwOpenKey reuses its path translation and its check that the key exists.
  NTSTATUS st = ZwOpenKey(&key, KEY_READ, &oa);
  if (!NT_SUCCESS(st)) return st;
  std::string path = ((KeyObject*)LookupKernelHandle(key, KHandleKind::Key))->path;
  // The table has no count; it ends at the entry whose QueryRoutine and Name are both null.
  for (PRTL_QUERY_REGISTRY_TABLE e = QueryTable; e->QueryRoutine || e->Name; ++e) {
    if (!e->Name) continue;
    auto v = RegistryBackend().GetValue(path, ToUtf8(std::u16string(e->Name)));
    if (!v) {
      // A missing required value ends the query with an error; a missing optional one is passed
      // over and the loop goes on.
      if (e->Flags & RTL_QUERY_REGISTRY_REQUIRED) {
        st = STATUS_OBJECT_NAME_NOT_FOUND;
        break;
      }
      continue;
    }
    std::vector<uint8_t> data = KernelData(*v);
    // Direct entries have no callback: EntryContext is the destination itself, and its layout
    // depends on the type of the stored value.
    if (e->Flags & RTL_QUERY_REGISTRY_DIRECT) {
      if (v->type == REG_DWORD && data.size() >= 4) {
        memcpy(e->EntryContext, data.data(), 4);
      } else if (v->type == REG_SZ || v->type == REG_EXPAND_SZ) {
        auto* us2 = (PUNICODE_STRING)e->EntryContext;
        // Leaves the terminator out of the count: "abc" is 8 bytes in UTF-16, so 6 remain.
        size_t bytes = data.size() >= 2 ? data.size() - 2 : 0;
        // A null Buffer asks for one to be allocated, with room for the terminator. It comes from
        // paged pool and belongs to the driver, which has to free it.
        if (!us2->Buffer) {
          us2->Buffer = (PWSTR)ExAllocatePoolWithTag(PagedPool, bytes + 2, 0x67727453);
          if (!us2->Buffer) return STATUS_NO_MEMORY;
          us2->MaximumLength = (USHORT)(bytes + 2);
        }
        // A buffer supplied by the driver may be too short, and the text is then cut without an
        // error. With "abc" and a MaximumLength of 6, n is 4 and the driver gets "ab" with its
        // terminator.
        size_t n = std::min<size_t>(bytes, us2->MaximumLength >= 2 ? us2->MaximumLength - 2 : 0);
        memcpy(us2->Buffer, data.data(), n);
        us2->Buffer[n / 2] = 0;
        us2->Length = (USHORT)n;
      } else if (data.size() <= 4) {
        memcpy(e->EntryContext, data.data(), data.size());
      }
    } else if (e->QueryRoutine) {
      // The data pointer is good only during the callback, as the vector goes away with this
      // iteration. A failing status stops the walk and becomes the result of the query.
      st = e->QueryRoutine(e->Name, v->type, data.data(), (ULONG)data.size(), Context, e->EntryContext);
      if (!NT_SUCCESS(st)) break;
    }
  }
  // Left open, the key would be counted by ReportKernelHandles as one the driver forgot.
  ZwClose(key);
  return st;
}

// =========================================================================================
// Files: "\DosDevices\C:\...", "\??\C:\..." and "\SystemRoot\..." on the machine's drive.
NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength) {
  CheckIrql(PASSIVE_LEVEL, finding::kPassiveOnly, "ZwCreateFile");
  *FileHandle = nullptr;
  auto* m = Machine::Current();
  if (!m || !ObjectAttributes || !ObjectAttributes->ObjectName) return STATUS_OBJECT_PATH_SYNTAX_BAD;
  std::string name = ToUtf8(ObjectAttributes->ObjectName);
  std::string up = Upper(name);
  std::string dos;
  for (const char* prefix : {"\\DOSDEVICES\\", "\\??\\", "\\GLOBAL??\\"})
    if (up.rfind(prefix, 0) == 0) dos = name.substr(strlen(prefix));
  // 11 is the length of "\SystemRoot"; the backslash after it stays and joins the rest to the
  // Windows directory.
  if (up.rfind("\\SYSTEMROOT", 0) == 0) dos = m->WindowsDirectory() + name.substr(11);
  // Names with none of the known prefixes leave dos empty and are refused here, as are paths
  // without a drive letter and colon.
  if (dos.size() < 2 || dos[1] != ':') return STATUS_OBJECT_PATH_NOT_FOUND;
  std::filesystem::path host = m->MapDosPath(dos);
  if (host.empty()) return STATUS_OBJECT_PATH_NOT_FOUND;
  std::error_code ec;
  bool exists = std::filesystem::exists(host, ec);
  if (exists && std::filesystem::is_directory(host, ec)) return STATUS_FILE_IS_A_DIRECTORY;
  auto f = std::make_unique<FileObject_>();
  f->host = host;
  // Reading is included even for write-only access: an fstream opened with out alone would empty
  // an existing file, while in and out together keep its contents.
  std::ios::openmode mode = std::ios::binary | std::ios::in;
  bool wantWrite = DesiredAccess & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL);
  ULONG_PTR info = FILE_OPENED;
  switch (CreateDisposition) {
    case FILE_OPEN:
      if (!exists) return STATUS_OBJECT_NAME_NOT_FOUND;
      break;
    case FILE_CREATE:
      if (exists) return STATUS_OBJECT_NAME_COLLISION;
      // The trunc flag is what creates the file, since in and out without it fail on a missing
      // one.
      mode |= std::ios::out | std::ios::trunc;
      info = FILE_CREATED;
      break;
    case FILE_OPEN_IF:
      // An existing file is opened as it is; only a missing one gets the flags that create it.
      if (!exists) mode |= std::ios::out | std::ios::trunc, info = FILE_CREATED;
      break;
    case FILE_OVERWRITE:
      if (!exists) return STATUS_OBJECT_NAME_NOT_FOUND;
      mode |= std::ios::out | std::ios::trunc;
      info = FILE_OVERWRITTEN;
      break;
    case FILE_SUPERSEDE:
    case FILE_OVERWRITE_IF:
      mode |= std::ios::out | std::ios::trunc;
      info = exists ? FILE_OVERWRITTEN : FILE_CREATED;
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  // Adds write access for the dispositions that do not already imply it, without truncating.
  if (wantWrite) mode |= std::ios::out;
  f->stream.open(host, mode);
  // If the file was there, the host refused access; if not, it could not be created, for example
  // because its directory is missing.
  if (!f->stream.is_open()) return exists ? STATUS_ACCESS_DENIED : STATUS_OBJECT_PATH_NOT_FOUND;
  if (IoStatusBlock) {
    IoStatusBlock->Status = STATUS_SUCCESS;
    IoStatusBlock->Information = info;
  }
  *FileHandle = InsertKernelHandle(std::move(f));
  return STATUS_SUCCESS;
}

NTSTATUS ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                    PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions) {
  // FILE_OPEN makes this the variant that never creates or empties a file.
  return ZwCreateFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, nullptr, 0, ShareAccess, FILE_OPEN,
                      OpenOptions, nullptr, 0);
}

// Shared body of ZwReadFile and ZwWriteFile. The transfer is complete on return, and the count
// moved goes to Information.
static NTSTATUS FileIo(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length,
                       PLARGE_INTEGER ByteOffset, bool write) {
  CheckIrql(PASSIVE_LEVEL, finding::kPassiveOnly, write ? "ZwWriteFile" : "ZwReadFile");
  auto* f = (FileObject_*)LookupKernelHandle(FileHandle, KHandleKind::File);
  if (!f) return STATUS_INVALID_HANDLE;
  // A missing or negative offset continues at the stored position; an explicit one is used and
  // also moves that position for the next call.
  uint64_t pos = ByteOffset && ByteOffset->QuadPart >= 0 ? (uint64_t)ByteOffset->QuadPart : f->position;
  // A read that ran into the end leaves failbit set, and the seek and transfer below would then
  // fail even at a valid offset.
  f->stream.clear();
  size_t n = 0;
  if (write) {
    f->stream.seekp((std::streamoff)pos);
    f->stream.write((const char*)Buffer, Length);
    // A stream opened without write access ends up here; the position stays where it was.
    if (!f->stream) return STATUS_ACCESS_DENIED;
    n = Length;
  } else {
    f->stream.seekg((std::streamoff)pos);
    f->stream.read((char*)Buffer, Length);
    n = (size_t)f->stream.gcount();
    // A short read is a success and only an empty one reports the end. Reading a 10-byte file 8
    // bytes at a time gives 8, then 2, then STATUS_END_OF_FILE. A request for 0 bytes succeeds.
    if (n == 0 && Length > 0) {
      if (IoStatusBlock) IoStatusBlock->Status = STATUS_END_OF_FILE, IoStatusBlock->Information = 0;
      return STATUS_END_OF_FILE;
    }
  }
  f->position = pos + n;
  if (IoStatusBlock) {
    IoStatusBlock->Status = STATUS_SUCCESS;
    IoStatusBlock->Information = n;
  }
  return STATUS_SUCCESS;
}

NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key) {
  return FileIo(FileHandle, IoStatusBlock, Buffer, Length, ByteOffset, false);
}

NTSTATUS ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                     PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key) {
  return FileIo(FileHandle, IoStatusBlock, Buffer, Length, ByteOffset, true);
}

NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation, ULONG Length,
                                FILE_INFORMATION_CLASS FileInformationClass) {
  CheckIrql(PASSIVE_LEVEL, finding::kPassiveOnly, "ZwQueryInformationFile");
  auto* f = (FileObject_*)LookupKernelHandle(FileHandle, KHandleKind::File);
  if (!f) return STATUS_INVALID_HANDLE;
  std::error_code ec;
  uint64_t size = std::filesystem::file_size(f->host, ec);
  // A file of 5000 bytes reports an EndOfFile of 5000 and an AllocationSize of 8192, two clusters;
  // an empty file reports 0 for both.
  if (FileInformationClass == FileStandardInformation) {
    if (Length < sizeof(FILE_STANDARD_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    auto* p = (PFILE_STANDARD_INFORMATION)FileInformation;
    p->EndOfFile.QuadPart = (LONGLONG)size;
    // Files occupy whole clusters of 4 KiB.
    p->AllocationSize.QuadPart = (LONGLONG)((size + 4095) / 4096 * 4096);
    p->NumberOfLinks = 1;
    p->DeletePending = FALSE;
    p->Directory = FALSE;
    if (IoStatusBlock) IoStatusBlock->Status = STATUS_SUCCESS, IoStatusBlock->Information = sizeof(*p);
    return STATUS_SUCCESS;
  }
  if (FileInformationClass == FilePositionInformation) {
    // The length is checked before anything is written, so a buffer that is too short is left
    // untouched.
    if (Length < sizeof(FILE_POSITION_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    ((PFILE_POSITION_INFORMATION)FileInformation)->CurrentByteOffset.QuadPart = (LONGLONG)f->position;
    if (IoStatusBlock) IoStatusBlock->Status = STATUS_SUCCESS, IoStatusBlock->Information = sizeof(FILE_POSITION_INFORMATION);
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_INFO_CLASS;
}

}  // extern "C"
