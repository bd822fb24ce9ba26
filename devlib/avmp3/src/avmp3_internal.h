// What the library's modules share inside AvMp3: the library lock, the process-wide
// connection's transfer helpers and the firmware's command-set versions.
#pragma once

#include <windows.h>

#include "AvMp3.h"

namespace avmp3 {

// The library lock: one critical section for the life of the process. The exports that
// must not overlap other device work of the process hold it from start to end.
CRITICAL_SECTION* LibraryLock();

class LibraryLockGuard {
 public:
  LibraryLockGuard() { EnterCriticalSection(LibraryLock()); }
  ~LibraryLockGuard() { LeaveCriticalSection(LibraryLock()); }
  LibraryLockGuard(const LibraryLockGuard&) = delete;
  LibraryLockGuard& operator=(const LibraryLockGuard&) = delete;
};

// The flash command-set version the firmware reported at the last open with
// DEVICE_STATUS_NORMAL (0 at load and when the query failed). Flash command builders read
// it for the direction byte.
ULONG SmartMediaVersion();

// Reads the flash command-set version afresh (0 when the query fails) and traces it to the
// debugger. Called by the opens with DEVICE_STATUS_NORMAL.
void QueryDccVersion();

// Sends SYSOP_GET_VERSIONS and reads its 64-byte reply. 1 when both transfers succeeded.
int QueryVersions(BYTE reply[64]);
// QueryVersions, then stores the value of each version tag into the outputs given
// (outputs of absent tags are untouched). 1 when the query succeeded.
int GetVersions(ULONG* system, ULONG* smartMedia, ULONG* mmc);
// Sends one command and reads its reply of `replyLength` bytes (padded to a packet).
// 0 when the write fails, else the read's result.
int Transact(const BYTE* command, ULONG commandLength, BYTE* reply, ULONG replyLength);
// Sends one command and moves its data phase of `dataLength` bytes (to the device when
// `toDevice`), holding the library lock for both. 0 when the write fails, else the data
// transfer's result.
int TransactData(const BYTE* command, ULONG commandLength, BYTE* data, ULONG dataLength, bool toDevice);

}  // namespace avmp3
