// The library's one device connection: device naming and opening, the drivers' control
// calls, and the overlapped bulk transfer that carries every command and reply.
//
// Transfers run one at a time on the process-wide connection. Each is started with
// ReadFileEx/WriteFileEx; its completion routine runs as an APC in the calling thread
// while that thread waits alertably here, for at most 1000 ms.
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "avmp3_internal.h"

namespace avmp3 {
namespace {

constexpr DWORD kTransferTimeoutMs = 1000;
// After a time-out the cancelled request still completes (with a cancellation error); we
// wait this long for that completion before giving the request up as stray.
constexpr DWORD kCancelGraceMs = 5000;
// The most one transfer moves (the driver's limit); also the size of the library's own
// transfer buffer, through which every read and write goes.
constexpr ULONG kTransferBytes = 0x4200;
constexpr ULONG kPacketBytes = 64;
constexpr ULONG kPaddedReadMax = 4096;
constexpr int kLastScanUnit = 99;
constexpr DWORD kReconfigureAttempts = 11;
constexpr DWORD kReconfigureDelayMs = 250;
constexpr ULONG kChipIdWhenUnknown = 0xA7C37310;

// The transfer machinery of one connection. The completion routine finds this record from
// the OVERLAPPED it is handed (its first member) and reports into it; `done` is the only
// proof that the routine has run for the current request. A request is `outstanding` from
// its start until its completion has been collected; a connection closed while one is still
// out leaves its record (event and buffer included) to that late completion.
struct Transport {
  OVERLAPPED ov;
  DWORD expected;
  bool done;
  bool ok;
  bool outstanding;
  HANDLE event;
  BYTE* buffer;
};

HANDLE g_hDevice = INVALID_HANDLE_VALUE;
Transport* g_transport = NULL;
// Records of closed connections whose last request never came back; kept so that its late
// completion lands in live memory, released once it has. Never destroyed: a completion may
// come as late as process exit.
std::vector<Transport*>& Abandoned() {
  static auto* records = new std::vector<Transport*>();
  return *records;
}

VOID CALLBACK IoCompletionRoutine(DWORD errorCode, DWORD transferred, LPOVERLAPPED ov) {
  Transport* t = reinterpret_cast<Transport*>(ov);
  t->ok = errorCode == 0 && transferred == t->expected;
  t->done = true;
  SetEvent(t->event);
}

// Waits alertably, so that the completion routine can run in this thread, until it has run
// for the current request or `timeoutMs` of machine time have passed. Whatever else ends
// a wait (another APC of this thread, a stale signal) only starts the next round.
bool AwaitCompletion(Transport* t, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  for (;;) {
    if (t->done) return true;
    const DWORD elapsed = GetTickCount() - start;
    if (elapsed >= timeoutMs) return false;
    const DWORD r = WaitForSingleObjectEx(t->event, timeoutMs - elapsed, TRUE);
    if (r == WAIT_OBJECT_0 && !t->done) {
      ResetEvent(t->event);
    } else if (r == WAIT_FAILED) {
      SleepEx(timeoutMs - elapsed, TRUE);
    }
  }
}

// A request still out from an earlier transfer: its completion may be queued to this
// thread by now, so an alertable zero wait collects it. True while it is still out.
bool StillOutstanding(Transport* t) {
  if (!t->outstanding) return false;
  if (!t->done) SleepEx(0, TRUE);
  if (t->done) t->outstanding = false;
  return t->outstanding;
}

Transport* NewTransport() {
  Transport* t = new (std::nothrow) Transport();
  if (t == NULL) return NULL;
  t->event = CreateEventA(NULL, TRUE, FALSE, NULL);
  t->buffer = static_cast<BYTE*>(VirtualAlloc(NULL, kTransferBytes, MEM_COMMIT, PAGE_READWRITE));
  if (t->event == NULL || t->buffer == NULL) {
    if (t->event != NULL) CloseHandle(t->event);
    if (t->buffer != NULL) VirtualFree(t->buffer, 0, MEM_RELEASE);
    delete t;
    return NULL;
  }
  return t;
}

void FreeTransport(Transport* t) {
  CloseHandle(t->event);
  VirtualFree(t->buffer, 0, MEM_RELEASE);
  delete t;
}

// Releases the records of closed connections whose late completions have come back.
void CollectAbandoned() {
  std::vector<Transport*>& abandoned = Abandoned();
  for (size_t i = 0; i < abandoned.size();) {
    if (!StillOutstanding(abandoned[i])) {
      FreeTransport(abandoned[i]);
      abandoned.erase(abandoned.begin() + (long)i);
    } else {
      ++i;
    }
  }
}

// One transfer through the library's own buffer: writes are copied in before the request
// starts, reads are copied out only when the request succeeded, so a request that outlives
// its call never touches the caller's memory. Runs inside the library lock, so a close on
// another thread waits for it.
int RunTransfer(bool write, BYTE* buffer, ULONG length) {
  LibraryLockGuard lock;
  Transport* t = g_transport;
  if (g_hDevice == INVALID_HANDLE_VALUE || t == NULL) return 0;
  if (buffer == NULL && length != 0) return 0;
  if (StillOutstanding(t)) return 0;

  // The device answers in whole 64-byte packets: a read takes the next multiple of 64.
  const DWORD count = write || length % kPacketBytes == 0 ? length : (length / kPacketBytes + 1) * kPacketBytes;
  // A padded read fits the 4096 bytes the design gives its bounce buffer; nothing moves more
  // than one transfer can carry.
  if (count > kTransferBytes || (count != length && count > kPaddedReadMax)) return 0;
  if (write && length != 0) std::memcpy(t->buffer, buffer, length);

  std::memset(&t->ov, 0, sizeof t->ov);
  t->expected = count;
  t->done = false;
  t->ok = false;
  ResetEvent(t->event);
  const BOOL started = write ? WriteFileEx(g_hDevice, t->buffer, count, &t->ov, IoCompletionRoutine)
                             : ReadFileEx(g_hDevice, t->buffer, count, &t->ov, IoCompletionRoutine);
  if (!started) return 0;
  t->outstanding = true;

  if (!AwaitCompletion(t, kTransferTimeoutMs)) {
    // Time-out: cancel, and collect the cancelled request's completion before returning,
    // so that it is never taken for a later request's. If it does not come back, it stays
    // outstanding: the next transfer collects it, and no transfer starts before.
    CancelIo(g_hDevice);
    if (AwaitCompletion(t, kCancelGraceMs)) t->outstanding = false;
    return 0;
  }
  t->outstanding = false;
  if (!t->ok) return 0;
  if (!write && length != 0) std::memcpy(buffer, t->buffer, length);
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
  LibraryLockGuard lock;
  // One connection per process: a new open replaces the old one (releasing its host lock).
  if (g_hDevice != INVALID_HANDLE_VALUE) AvMp3DDCloseDriver();
  CollectAbandoned();

  HANDLE device = OpenDeviceHandle(index, scan, status);
  if (device == INVALID_HANDLE_VALUE) return 0;
  Transport* t = NewTransport();
  if (t == NULL) {
    CloseHandle(device);
    return 0;
  }
  g_hDevice = device;
  g_transport = t;

  if (setHostLock) {
    // Hold off the driver's SCSI disks while the program works. The recovery-mode device
    // need not take the record, so the open does not depend on the answer.
    USER_DATA userData = {1, 0, 1, 0};
    Control(IOCTL_PLAYUSB_SET_USER_DATA, &userData, sizeof userData, NULL, 0, NULL);
  }
  return 1;
}

int OpenExport(char index, unsigned char scan, DEVICE_STATUS status, bool setHostLock) {
  LibraryLockGuard lock;  // exists from the first use on, for the life of the process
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
  return TransactData(command, commandLength, reply, replyLength, false);
}

int TransactData(const BYTE* command, ULONG commandLength, BYTE* data, ULONG dataLength, bool toDevice) {
  // Command and data phase in one hold of the lock: another thread's command never comes
  // between them.
  LibraryLockGuard lock;
  if (!AvMp3DDWrite(const_cast<BYTE*>(command), commandLength)) return 0;
  return toDevice ? AvMp3DDWrite(data, dataLength) : AvMp3DDRead(data, dataLength);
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
  LibraryLockGuard lock;  // a transfer of another thread finishes first
  if (g_hDevice == INVALID_HANDLE_VALUE) return 0;
  USER_DATA userData = {};
  if (Control(IOCTL_PLAYUSB_GET_USER_DATA, NULL, 0, &userData, sizeof userData, NULL) && userData.HostLock != 0) {
    userData.HostLock = 0;
    Control(IOCTL_PLAYUSB_SET_USER_DATA, &userData, sizeof userData, NULL, 0, NULL);
  }
  // A request still out is cancelled and collected before anything is released; one that
  // does not come back keeps its record, where its completion will land.
  Transport* t = g_transport;
  if (t != NULL && StillOutstanding(t)) {
    CancelIo(g_hDevice);
    if (AwaitCompletion(t, kTransferTimeoutMs)) t->outstanding = false;
  }
  const BOOL closed = CloseHandle(g_hDevice);
  g_hDevice = INVALID_HANDLE_VALUE;
  g_transport = NULL;
  if (t != NULL) {
    if (t->outstanding)
      Abandoned().push_back(t);
    else
      FreeTransport(t);
  }
  CollectAbandoned();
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
