/*
 * Opens a drive letter as a raw volume and drives it with file-system and storage control codes,
 * most helpers passing back the answer of one DeviceIoControl call. EjectDriveNT runs them on a
 * single handle: lock, dismount, optionally eject, unlock, close. The handle carries the lock
 * throughout, so the steps cannot be spread over separate opens.
 */
#include "drives/VolumeLock.h"

#include <winioctl.h>

#include <ntdddisk.h>
#include <ntddstor.h>

#include <cstdio>

namespace {

// A lock refused every time costs 10 x 100 ms = 1000 ms, as the sleep also follows the last try.
constexpr int kLockTries = 10;
constexpr DWORD kLockRetryMs = 100;

BOOL Control(HANDLE volume, DWORD code, void* in = nullptr, DWORD inSize = 0) {
  DWORD returned = 0;
  return DeviceIoControl(volume, code, in, inSize, nullptr, 0, &returned, nullptr);
}

}  // namespace

void PrintError(const char* text) { std::printf("Error %lu: %s\n", (unsigned long)GetLastError(), text); }

HANDLE OpenVolume(char letter) {
  char root[8];
  std::snprintf(root, sizeof root, "%c:\\", letter);
  DWORD access;
  switch (GetDriveTypeA(root)) {
    case DRIVE_REMOVABLE:
      access = GENERIC_READ | GENERIC_WRITE;
      break;
    case DRIVE_CDROM:
      access = GENERIC_READ;
      break;
    default:
      std::printf("Cannot eject.  Drive type is incorrect.\n");
      return INVALID_HANDLE_VALUE;
  }
  char path[8];
  // "\\.\D:" takes 7 of the 8 bytes with its terminator. A trailing backslash would name the root
  // directory instead of the volume.
  std::snprintf(path, sizeof path, "\\\\.\\%c:", letter);
  HANDLE h = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) PrintError("CreateFile");
  return h;
}

BOOL CloseVolume(HANDLE volume) { return CloseHandle(volume); }

BOOL LockVolume(HANDLE volume, BOOL lock) {
  for (int i = 0; i < kLockTries; ++i) {
    if (Control(volume, lock ? FSCTL_LOCK_VOLUME : FSCTL_UNLOCK_VOLUME)) return TRUE;
    Sleep(kLockRetryMs);
  }
  return FALSE;
}

BOOL DismountVolume(HANDLE volume) { return Control(volume, FSCTL_DISMOUNT_VOLUME); }

BOOL PreventMediaRemoval(HANDLE volume, BOOL prevent) {
  PREVENT_MEDIA_REMOVAL pmr{};
  pmr.PreventMediaRemoval = prevent ? TRUE : FALSE;
  return Control(volume, IOCTL_STORAGE_MEDIA_REMOVAL, &pmr, sizeof pmr);
}

BOOL EjectMedia(HANDLE volume) { return Control(volume, IOCTL_STORAGE_EJECT_MEDIA); }

BOOL EjectDriveNT(char letter, BOOL eject) {
  HANDLE volume = OpenVolume(letter);
  if (volume == INVALID_HANDLE_VALUE) return FALSE;
  BOOL result = LockVolume(volume, TRUE);
  if (result) {
    // Dismounted under the lock: the file system reads the volume afresh at its next use,
    // and no other open can slip in before the dismount.
    DismountVolume(volume);
    // Removal is allowed first because a device told to prevent it can refuse the eject; if that
    // call fails, the eject is not sent.
    if (eject) result = PreventMediaRemoval(volume, FALSE) && EjectMedia(volume);
    LockVolume(volume, FALSE);
  }
  const BOOL closed = CloseVolume(volume);
  return result && closed;
}
