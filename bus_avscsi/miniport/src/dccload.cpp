// The recovery firmware loader. Every path frees what it allocated and closes what it opened;
// the file path is joined with bounded formatting and refused when it does not fit; the file
// size is capped before its three-fold text buffer is sized.
#include "avscsi/dcc.h"

#include <srecimage/srecimage.h>

#include "avscsi/lower.h"

using namespace avscsi;

namespace {

constexpr ULONG kValueBuffer = 4096;
constexpr ULONG kPathBuffer = 4096;

PVOID Alloc(POOL_TYPE type, SIZE_T bytes) {
  PVOID p = ExAllocatePoolWithTag(type, bytes, kMiniportPoolTag);
  if (p) RtlZeroMemory(p, bytes);
  return p;
}
void Free(PVOID p) {
  if (p) ExFreePoolWithTag(p, kMiniportPoolTag);
}

HANDLE OpenKey(const WCHAR* path) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path);
  OBJECT_ATTRIBUTES attrs;
  InitializeObjectAttributes(&attrs, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE key = nullptr;
  return NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attrs)) ? key : nullptr;
}

// Reads a value whole into a zero-filled buffer of full value information; the data, or null.
// The caller frees `*buffer`.
const UCHAR* QueryValue(HANDLE key, const WCHAR* valueName, ULONG type, PVOID* buffer, ULONG* dataLength) {
  *buffer = Alloc(PagedPool, kValueBuffer);
  if (!*buffer) return nullptr;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, valueName);
  ULONG got = 0;
  auto* info = static_cast<PKEY_VALUE_FULL_INFORMATION>(*buffer);
  if (!NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValueFullInformation, info, kValueBuffer, &got)) ||
      info->Type != type || info->DataOffset >= kValueBuffer || info->DataLength > kValueBuffer - info->DataOffset)
    return nullptr;
  *dataLength = info->DataLength;
  return static_cast<const UCHAR*>(*buffer) + info->DataOffset;
}

bool ReadDword(HANDLE key, const WCHAR* name, ULONG* value) {
  PVOID buffer = nullptr;
  ULONG length = 0;
  const UCHAR* data = QueryValue(key, name, REG_DWORD, &buffer, &length);
  bool ok = data && length >= sizeof(ULONG);
  if (ok) RtlCopyMemory(value, data, sizeof(ULONG));
  Free(buffer);
  return ok;
}

// A string value up to its NUL, into `out` (capacity in characters); false when missing or
// when it does not fit.
bool ReadString(HANDLE key, const WCHAR* name, WCHAR* out, ULONG capacity) {
  PVOID buffer = nullptr;
  ULONG length = 0;
  const UCHAR* data = QueryValue(key, name, REG_SZ, &buffer, &length);
  bool ok = false;
  if (data) {
    ULONG chars = length / sizeof(WCHAR);
    ULONG n = 0;
    const auto* text = reinterpret_cast<const WCHAR*>(data);
    while (n < chars && text[n]) ++n;
    if (n > 0 && n < capacity) {
      RtlCopyMemory(out, text, n * sizeof(WCHAR));
      out[n] = 0;
      ok = true;
    }
  }
  Free(buffer);
  return ok;
}

// The recovery file's path for the chip; false when the joined path does not fit.
bool RecoveryPath(const WCHAR* folder, ULONG chipId, WCHAR* path, ULONG pathBytes) {
  bool model7310 = chipId == 7310;
  if (!NT_SUCCESS(RtlStringCbPrintfW(path, pathBytes, model7310 ? u"\\DosDevices\\%ws\\dcc_7310.s" : u"\\DosDevices\\%ws\\dcc.s",
                                     folder)))
    return false;
  auto* subkeyPath = static_cast<WCHAR*>(Alloc(PagedPool, kPathBuffer));
  if (!subkeyPath) return true;  // the registry choice is skipped
  if (NT_SUCCESS(RtlStringCbPrintfW(subkeyPath, kPathBuffer, u"%ws\\%ws", kParamsKey, model7310 ? u"7310" : u"7300"))) {
    if (HANDLE subkey = OpenKey(subkeyPath)) {
      ULONG number = 0;
      WCHAR valueName[32];
      auto* fileName = static_cast<WCHAR*>(Alloc(PagedPool, kPathBuffer));
      if (fileName && ReadDword(subkey, u"RecoveryFileNumber", &number) &&
          NT_SUCCESS(RtlStringCbPrintfW(valueName, sizeof(valueName), u"File%d_Name", (int)number)) &&
          ReadString(subkey, valueName, fileName, kPathBuffer / sizeof(WCHAR))) {
        // The registry's name, or no file at all when folder and name do not fit together.
        if (!NT_SUCCESS(RtlStringCbPrintfW(path, pathBytes, u"\\DosDevices\\%ws\\%ws", folder, fileName))) {
          Free(fileName);
          ZwClose(subkey);
          Free(subkeyPath);
          return false;
        }
      }
      Free(fileName);
      ZwClose(subkey);
    }
  }
  Free(subkeyPath);
  return true;
}

// The file's text: a zero-filled buffer of three times its allocated size holding what was
// read from its start. The caller frees `*text`.
bool ReadRecoveryFile(const WCHAR* path, PCHAR* text, ULONG* textLength, ULONG* size) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path);
  OBJECT_ATTRIBUTES attrs;
  InitializeObjectAttributes(&attrs, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK iosb{};
  HANDLE file = nullptr;
  if (!NT_SUCCESS(ZwCreateFile(&file, GENERIC_READ | SYNCHRONIZE, &attrs, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL,
                               FILE_SHARE_READ, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0)))
    return false;
  bool ok = false;
  FILE_STANDARD_INFORMATION standard{};
  if (NT_SUCCESS(ZwQueryInformationFile(file, &iosb, &standard, sizeof(standard), FileStandardInformation))) {
    ULONG allocated = standard.AllocationSize.LowPart;
    if (standard.AllocationSize.HighPart == 0 && allocated > 0 && allocated <= kMaxRecoveryFile) {
      *size = allocated;
      ULONGLONG textBytes = 3ull * allocated;  // within 48 MB by the cap
      *text = static_cast<PCHAR>(Alloc(PagedPool, (SIZE_T)textBytes));
      if (*text) {
        LARGE_INTEGER offset{};
        NTSTATUS st = ZwReadFile(file, nullptr, nullptr, nullptr, &iosb, *text, allocated, &offset, nullptr);
        if (NT_SUCCESS(st) && iosb.Information <= allocated) {
          *textLength = (ULONG)iosb.Information;
          ok = true;
        }
      }
    }
  }
  ZwClose(file);
  return ok;
}

}  // namespace

ULONG GetReservedBlocks(USHORT pageDataBytes, USHORT pagesPerBlock) {
  ULONGLONG blockBytes = (ULONGLONG)pageDataBytes * pagesPerBlock;
  if (blockBytes == 0) return 0;
  HANDLE key = OpenKey(kParamsKey);
  if (!key) return 0;
  ULONG kilobytes = 0;
  bool found = ReadDword(key, u"TotalKiloBytesReserved", &kilobytes);
  ZwClose(key);
  if (!found || kilobytes == 0) return 0;
  ULONGLONG bytes = (ULONGLONG)kilobytes * 1024;
  return (ULONG)((bytes + blockBytes - 1) / blockBytes);
}

BOOLEAN LoadDccImage(PUCHAR* image, PULONG length, ULONG chipId) {
  *image = nullptr;
  *length = 0;
  HANDLE key = OpenKey(kParamsKey);
  if (!key) return FALSE;
  auto* folder = static_cast<WCHAR*>(Alloc(PagedPool, kPathBuffer));
  bool haveFolder = folder && ReadString(key, u"Install Folder", folder, kPathBuffer / sizeof(WCHAR));
  ZwClose(key);
  auto* path = haveFolder ? static_cast<WCHAR*>(Alloc(NonPagedPool, kPathBuffer)) : nullptr;
  PCHAR text = nullptr;
  PUCHAR work = nullptr;
  ULONG textLength = 0, size = 0, built = 0;
  BOOLEAN ok = FALSE;
  if (path && RecoveryPath(folder, chipId, path, kPathBuffer) && ReadRecoveryFile(path, &text, &textLength, &size)) {
    // The image is built in a zero-filled work buffer of the file's size; an image that
    // would not fit it, terminator and finish step included, is refused.
    work = static_cast<PUCHAR>(Alloc(PagedPool, size));
    if (work && BuildSRecordImage(SRECORD_BUILDER_MINIPORT, text, textLength, nullptr, 0, work, size, &built) &&
        built > 0) {
      *image = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, built, kMiniportPoolTag));
      if (*image) {
        RtlCopyMemory(*image, work, built);
        *length = built;
        ok = TRUE;
      }
    }
  }
  Free(work);
  Free(text);
  Free(path);
  Free(folder);
  return ok;
}

VOID FreeDccImage(PUCHAR image) { Free(image); }

BOOLEAN DownloadDcc(PLowerLink link, PUCHAR image, ULONG length) {
  ULONG offset = 0;
  while (offset < length) {
    ULONG piece = length - offset < kDownloadChunk ? length - offset : kDownloadChunk;
    NTSTATUS st;
    if (!LowerWrite(link, image + offset, piece, TRUE, &st)) break;
    offset += piece;
  }
  LARGE_INTEGER pause;
  pause.QuadPart = -5000000;  // 500 ms
  KeDelayExecutionThread(KernelMode, FALSE, &pause);
  return FALSE;
}
