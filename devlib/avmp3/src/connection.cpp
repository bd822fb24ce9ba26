// The library's one device connection: device naming and opening, the drivers' control
// calls, and the overlapped bulk transfer that carries every command and reply.
//
// Transfers run one at a time on the process-wide connection. Each is started with
// ReadFileEx/WriteFileEx; its completion routine runs as an APC in the calling thread
// while that thread waits alertably here, for at most 1000 ms.
#include <cstdio>
#include <cstring>

#include "avmp3_internal.h"

namespace avmp3 {
namespace {

constexpr DWORD kTransferTimeoutMs = 1000;
// After a time-out the cancelled request still completes (with a cancellation error); we
// wait this long for that completion before giving the request up as stray.
constexpr DWORD kCancelGraceMs = 5000;
constexpr ULONG kBounceBytes = 4096;
constexpr ULONG kPacketBytes = 64;
constexpr int kLastScanUnit = 99;
constexpr DWORD kReconfigureAttempts = 11;
constexpr DWORD kReconfigureDelayMs = 250;
constexpr ULONG kChipIdWhenUnknown = 0xA7C37310;

// The request in flight. The completion routine finds this record from the OVERLAPPED it is
// handed (its first member) and reports into it; `done` is the only proof that the routine
// has run for the current request.
struct TransferRecord {
  OVERLAPPED ov;
  DWORD expected;
  bool done;
  bool ok;
};

HANDLE g_hDevice = INVALID_HANDLE_VALUE;
HANDLE g_hCompletionEvent = NULL;
BYTE* g_pBounce = NULL;
TransferRecord g_transfer;
// A cancelled request whose completion has not come back within the grace time. While it
// is out, no new request is started (the record and the buffers are still its own).
bool g_strayRequest = false;

VOID CALLBACK IoCompletionRoutine(DWORD errorCode, DWORD transferred, LPOVERLAPPED ov) {
  TransferRecord* record = reinterpret_cast<TransferRecord*>(ov);
  record->ok = errorCode == 0 && transferred == record->expected;
  record->done = true;
  if (g_hCompletionEvent != NULL) SetEvent(g_hCompletionEvent);
}

// Waits alertably, so that the completion routine can run in this thread, until it has run
// for the current request or `timeoutMs` of machine time have passed. Whatever else ends
// a wait (another APC of this thread, a stale signal) only starts the next round.
bool AwaitCompletion(DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  for (;;) {
    if (g_transfer.done) return true;
    const DWORD elapsed = GetTickCount() - start;
    if (elapsed >= timeoutMs) return false;
    const DWORD left = timeoutMs - elapsed;
    if (g_hCompletionEvent == NULL) {
      SleepEx(left, TRUE);
      continue;
    }
    const DWORD r = WaitForSingleObjectEx(g_hCompletionEvent, left, TRUE);
    if (r == WAIT_OBJECT_0 && !g_transfer.done) {
      ResetEvent(g_hCompletionEvent);
    } else if (r == WAIT_FAILED) {
      SleepEx(left, TRUE);
    }
  }
}

// A stray request may have completed since; collect its routine if it is queued.
bool StrayStillOut(DWORD graceMs) {
  if (!g_strayRequest) return false;
  if (g_transfer.done || AwaitCompletion(graceMs)) g_strayRequest = false;
  return g_strayRequest;
}

int RunTransfer(bool write, BYTE* buffer, ULONG length) {
  if (g_hDevice == INVALID_HANDLE_VALUE || g_hCompletionEvent == NULL || g_pBounce == NULL) return 0;
  if (buffer == NULL && length != 0) return 0;
  if (StrayStillOut(0)) return 0;

  BYTE* target = buffer;
  DWORD count = length;
  bool throughBounce = false;
  if (!write && length % kPacketBytes != 0) {
    // The device answers in whole 64-byte packets: read the next multiple of 64.
    count = (length / kPacketBytes + 1) * kPacketBytes;
    if (count > kBounceBytes) return 0;
    target = g_pBounce;
    throughBounce = true;
  }

  std::memset(&g_transfer, 0, sizeof g_transfer);
  g_transfer.expected = count;
  ResetEvent(g_hCompletionEvent);
  const BOOL started = write ? WriteFileEx(g_hDevice, target, count, &g_transfer.ov, IoCompletionRoutine)
                             : ReadFileEx(g_hDevice, target, count, &g_transfer.ov, IoCompletionRoutine);
  if (!started) return 0;

  if (!AwaitCompletion(kTransferTimeoutMs)) {
    // Time-out: cancel, and collect the cancelled request's completion before returning,
    // so that it is never taken for a later request's and never lands in a buffer the
    // caller has reused.
    CancelIo(g_hDevice);
    if (!AwaitCompletion(kCancelGraceMs)) g_strayRequest = true;
    return 0;
  }
  if (!g_transfer.ok) return 0;
  if (throughBounce) std::memcpy(buffer, g_pBounce, length);
  return 1;
}

// The NT family, and Windows Me, reach the player through AvMscDrv; Windows 95 and 98
// through PlayUsb.
bool IsNtFamilyOrMe() {
  OSVERSIONINFOA vi;
  std::memset(&vi, 0, sizeof vi);
  vi.dwOSVersionInfoSize = sizeof vi;
  GetVersionExA(&vi);
  return vi.dwPlatformId == VER_PLATFORM_WIN32_NT || (vi.dwMajorVersion == 4 && vi.dwMinorVersion >= 90);
}

HANDLE OpenDeviceHandle(char index, unsigned char scan, DEVICE_STATUS status) {
  const char* baseName = IsNtFamilyOrMe() ? "QRV5170r" : "QRV5170u";
  const int first = scan ? 0 : index;
  const int last = scan ? kLastScanUnit : index;
  for (int unit = first; unit <= last; ++unit) {
    char path[64];
    if (status == DEVICE_STATUS_RECOVERY)
      std::snprintf(path, sizeof path, "\\\\.\\AvMp3RecDevice%d", unit);
    else
      std::snprintf(path, sizeof path, "\\\\.\\%s%d", baseName, unit);
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, NULL);
    if (h != INVALID_HANDLE_VALUE) return h;
  }
  return INVALID_HANDLE_VALUE;
}

BOOL Control(DWORD code, void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned) {
  DWORD ignored = 0;
  if (g_hDevice == INVALID_HANDLE_VALUE) return FALSE;
  return DeviceIoControl(g_hDevice, code, in, inLength, out, outLength, returned ? returned : &ignored, NULL);
}

int OpenConnection(char index, unsigned char scan, DEVICE_STATUS status, bool setHostLock) {
  // One connection per process: a new open replaces the old one (releasing its host lock).
  if (g_hDevice != INVALID_HANDLE_VALUE) AvMp3DDCloseDriver();

  HANDLE device = OpenDeviceHandle(index, scan, status);
  if (device == INVALID_HANDLE_VALUE) return 0;
  HANDLE event = CreateEventA(NULL, TRUE, FALSE, NULL);
  if (event == NULL) {
    CloseHandle(device);
    return 0;
  }
  void* bounce = VirtualAlloc(NULL, kBounceBytes, MEM_COMMIT, PAGE_READWRITE);
  if (bounce == NULL) {
    CloseHandle(event);
    CloseHandle(device);
    return 0;
  }
  g_hDevice = device;
  g_hCompletionEvent = event;
  g_pBounce = static_cast<BYTE*>(bounce);

  if (setHostLock) {
    // Hold off the driver's SCSI disks while the program works. The recovery-mode device
    // need not take the record, so the open does not depend on the answer.
    USER_DATA userData = {1, 0, 1, 0};
    Control(IOCTL_PLAYUSB_SET_USER_DATA, &userData, sizeof userData, NULL, 0, NULL);
  }
  return 1;
}

int OpenExport(char index, unsigned char scan, DEVICE_STATUS status, bool setHostLock) {
  LibraryLock();  // exists from the first open on, for the life of the process
  const int opened = setHostLock ? AvMp3DDOpenDriver(index, scan, status) : AvMp3DDOpenDriverNoBlock(index, scan, status);
  if (!opened) return 0;
  if (status == DEVICE_STATUS_NORMAL) QueryDccVersion();
  return 1;
}

}  // namespace

CRITICAL_SECTION* LibraryLock() {
  // Never deleted: an export that takes it while no connection is open must still find a
  // live lock.
  struct Holder {
    CRITICAL_SECTION cs;
    Holder() { InitializeCriticalSection(&cs); }
  };
  static Holder holder;
  return &holder.cs;
}

int Transact(const BYTE* command, ULONG commandLength, BYTE* reply, ULONG replyLength) {
  if (!AvMp3DDWrite(const_cast<BYTE*>(command), commandLength)) return 0;
  return AvMp3DDRead(reply, replyLength);
}

}  // namespace avmp3

using namespace avmp3;

// ---------------------------------------------------------------------------------------
// Raw transfers and driver calls
// ---------------------------------------------------------------------------------------

int AvMp3DDOpenDriver(char index, unsigned char scan, DEVICE_STATUS status) {
  return OpenConnection(index, scan, status, true);
}

int AvMp3DDOpenDriverNoBlock(char index, unsigned char scan, DEVICE_STATUS status) {
  return OpenConnection(index, scan, status, false);
}

int AvMp3DDCloseDriver(void) {
  if (g_hDevice == INVALID_HANDLE_VALUE) return 0;
  USER_DATA userData = {};
  if (Control(IOCTL_PLAYUSB_GET_USER_DATA, NULL, 0, &userData, sizeof userData, NULL) && userData.HostLock != 0) {
    userData.HostLock = 0;
    Control(IOCTL_PLAYUSB_SET_USER_DATA, &userData, sizeof userData, NULL, 0, NULL);
  }
  const BOOL closed = CloseHandle(g_hDevice);
  g_hDevice = INVALID_HANDLE_VALUE;
  // Closing cancels what is still pending on the handle; a stray request's completion
  // can come back now. Until it has, its bounce buffer stays allocated.
  if (!StrayStillOut(kTransferTimeoutMs) && g_pBounce != NULL) VirtualFree(g_pBounce, 0, MEM_RELEASE);
  g_pBounce = NULL;
  if (g_hCompletionEvent != NULL) CloseHandle(g_hCompletionEvent);
  g_hCompletionEvent = NULL;
  return closed ? 1 : 0;
}

int AvMp3DDGetStatus(_USER_DATA* userData) {
  if (userData == NULL) return 0;
  return Control(IOCTL_PLAYUSB_GET_USER_DATA, NULL, 0, userData, sizeof *userData, NULL) ? 1 : 0;
}

int AvMp3DDSetStatus(_USER_DATA* userData) {
  if (userData == NULL) return 0;
  return Control(IOCTL_PLAYUSB_SET_USER_DATA, userData, sizeof *userData, NULL, 0, NULL) ? 1 : 0;
}

ULONG AvMp3DDGetDeviceStatus(void) {
  DWORD subclass = 0;
  DWORD returned = 0;
  if (!Control(IOCTL_PLAYUSB_GET_DEVICE_STATUS, NULL, 0, &subclass, sizeof subclass, &returned))
    return DEVICE_STATUS_FAILED;
  if (returned == 0) return DEVICE_STATUS_UNKNOWN;
  return subclass == PLAYUSB_SUBCLASS_NORMAL ? DEVICE_STATUS_NORMAL : DEVICE_STATUS_RECOVERY;
}

int AvMp3DDSetFormatStatus(int value) {
  USER_DATA userData = {};
  if (!Control(IOCTL_PLAYUSB_GET_USER_DATA, NULL, 0, &userData, sizeof userData, NULL)) return 0;
  userData.HostLock = 1;
  userData.FormatStatus = static_cast<ULONG>(value);
  return Control(IOCTL_PLAYUSB_SET_USER_DATA, &userData, sizeof userData, NULL, 0, NULL) ? 1 : 0;
}

unsigned char AvMp3DDGetDeviceVersion(ULONG* version) {
  ULONG value = 0;
  if (!Control(IOCTL_PLAYUSB_GET_DEVICE_VERSION, NULL, 0, &value, sizeof value, NULL)) return 0;
  if (version != NULL) *version = value;
  return 1;
}

int AvMp3DDReconfigure(void) {
  for (DWORD attempt = 0; attempt < kReconfigureAttempts; ++attempt) {
    Sleep(kReconfigureDelayMs);
    if (Control(IOCTL_PLAYUSB_RECONFIGURE, NULL, 0, NULL, 0, NULL)) return 1;
  }
  return 0;
}

ULONG AvMp3DDGetChipId(void) {
  ULONG id = 0;
  if (!Control(IOCTL_PLAYUSB_GET_CHIP_ID, NULL, 0, &id, sizeof id, NULL)) return kChipIdWhenUnknown;
  return id;
}

int AvMp3DDWrite(unsigned char* buffer, ULONG length) { return RunTransfer(true, buffer, length); }

int AvMp3DDRead(unsigned char* buffer, ULONG length) { return RunTransfer(false, buffer, length); }

// ---------------------------------------------------------------------------------------
// Connection and status
// ---------------------------------------------------------------------------------------

int AvMp3OpenDriver(DEVICE_STATUS status) { return OpenExport(0, 1, status, true); }

int AvMp3OpenDriverEx(char index, DEVICE_STATUS status) { return OpenExport(index, 0, status, true); }

int AvMp3OpenDriverNoBlock(char index, DEVICE_STATUS status) { return OpenExport(index, 0, status, false); }

int AvMp3OpenDriverNoBlockEx(DEVICE_STATUS status) { return OpenExport(0, 1, status, false); }

int AvMp3CloseDriver(void) { return AvMp3DDCloseDriver() ? 1 : 0; }

int AvMp3GetStatus(_USER_DATA* userData) {
  LibraryLockGuard lock;
  return AvMp3DDGetStatus(userData);
}

int AvMp3SetStatus(_USER_DATA* userData) {
  LibraryLockGuard lock;
  return AvMp3DDSetStatus(userData);
}

DEVICE_STATUS AvMp3GetDeviceStatus(void) {
  LibraryLockGuard lock;
  return static_cast<DEVICE_STATUS>(AvMp3DDGetDeviceStatus());
}

int AvMp3GetDeviceVersion(ULONG* version) {
  LibraryLockGuard lock;
  return AvMp3DDGetDeviceVersion(version);
}
