// The pass-through transport: one zero-filled request buffer per command, laid out at the
// 32-bit offsets (the 44-byte record, the buffer's length, 18 bytes of sense, the data).
#include <winioctl.h>

#include <ntdddisk.h>
#include <ntddscsi.h>
#include <ntddstor.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "drives/DriveIo.h"

namespace {

// The offsets follow from one another: the length field takes 4 bytes at 44, sense starts at 48,
// and 48 + 18 puts the data at 66. Changing one size means moving everything behind it.
constexpr DWORD kLengthOffset = 44;
constexpr DWORD kSenseOffset = 48;
constexpr DWORD kSenseBytes = 18;
constexpr DWORD kDataOffset = 66;
constexpr ULONG kTimeOutSeconds = 20;

struct Command {
  BYTE cdb[16] = {};
  UCHAR cdbLength = 6;
  UCHAR direction = SCSI_IOCTL_DATA_UNSPECIFIED;
  DWORD dataLength = 0;
};

// Sends `c` on `h`. `in` receives the data of a data-in command (copied only on success),
// `out` is the data of a data-out command. A transfer shorter than asked fails.
DWORD PassThrough(HANDLE h, const Command& c, BYTE* in, const BYTE* out, BYTE* status = nullptr) {
  // Keeps the 32-bit sum below from wrapping: a dataLength of 0xFFFFFFF0 plus 66 would give a
  // total of 50 and a buffer far too small for the data.
  if (c.dataLength > 0xFFFFFFFFu - kDataOffset) return ERROR_INVALID_PARAMETER;
  const DWORD total = kDataOffset + c.dataLength;
  BYTE* buffer = static_cast<BYTE*>(LocalAlloc(LPTR, total));
  if (!buffer) return GetLastError() ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
  auto* spt = reinterpret_cast<SCSI_PASS_THROUGH*>(buffer);
  spt->Length = sizeof(SCSI_PASS_THROUGH);
  spt->CdbLength = c.cdbLength;
  spt->SenseInfoLength = kSenseBytes;
  spt->DataIn = c.direction;
  spt->DataTransferLength = c.dataLength;
  spt->TimeOutValue = kTimeOutSeconds;
  spt->DataBufferOffset = kDataOffset;
  spt->SenseInfoOffset = kSenseOffset;
  std::memcpy(spt->Cdb, c.cdb, sizeof spt->Cdb);
  std::memcpy(buffer + kLengthOffset, &total, sizeof total);
  if (out && c.dataLength) std::memcpy(buffer + kDataOffset, out, c.dataLength);

  DWORD returned = 0;
  DWORD result = 0;
  // The checks run from the outside in: the SCSI status means something only once the request
  // itself got through, and the length only once the device reported success. If 4096 bytes were
  // asked for and 3584 arrived, a read ends as ERROR_READ_FAULT and the caller's buffer stays
  // untouched.
  if (!DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, buffer, total, buffer, total, &returned, nullptr)) {
    result = GetLastError();
    // Zero means success to the callers, so a failure without an error code still needs a nonzero
    // result.
    if (result == 0) result = ERROR_GEN_FAILURE;
  } else if (spt->ScsiStatus != 0) {
    result = 1;
  } else if (spt->DataTransferLength != c.dataLength) {
    // The zero-filled tail of a short read is no data, and a short write lost data.
    result = c.direction == SCSI_IOCTL_DATA_OUT ? ERROR_WRITE_FAULT : ERROR_READ_FAULT;
  } else if (in && c.dataLength) {
    std::memcpy(in, buffer + kDataOffset, c.dataLength);
  }
  // Has to come before LocalFree, because spt points into the buffer.
  if (status) *status = spt->ScsiStatus;
  LocalFree(buffer);
  return result;
}

// The defaults of Command supply the rest: a 6-byte command that moves no data. Commands with an
// answer set direction and dataLength afterwards.
Command Cdb6(BYTE op, BYTE byte4 = 0) {
  Command c;
  c.cdb[0] = op;
  c.cdb[4] = byte4;
  return c;
}

// SCSI command fields are big-endian: block 0x00012345 is stored as 00 01 23 45.
void PutBig32(BYTE* p, DWORD v) {
  p[0] = BYTE(v >> 24);
  p[1] = BYTE(v >> 16);
  p[2] = BYTE(v >> 8);
  p[3] = BYTE(v);
}
DWORD GetBig32(const BYTE* p) { return DWORD(p[0]) << 24 | DWORD(p[1]) << 16 | DWORD(p[2]) << 8 | p[3]; }

// READ(10) / WRITE(10); FALSE when the count does not fit the command or the buffer size
// does not fit 32 bits.
BOOL SectorCommand(BYTE op, DWORD first, DWORD count, DWORD sectorSize, UCHAR direction, Command* c) {
  // The product is formed in 64 bits because 32768 sectors of 131072 bytes would come out as 0 in
  // 32 bits and pass the check.
  const uint64_t bytes = uint64_t(count) * sectorSize;
  if (count > MAX_SECTORS_PER_TRANSFER || bytes > 0xFFFFFFFFu - kDataOffset) return FALSE;
  c->cdb[0] = op;
  PutBig32(c->cdb + 2, first);
  // The count is big-endian too: 300 sectors (0x012C) give 0x01 here and 0x2C in the next byte.
  c->cdb[7] = BYTE(count >> 8);
  c->cdb[8] = BYTE(count);
  c->cdbLength = 10;
  c->direction = direction;
  c->dataLength = DWORD(bytes);
  return TRUE;
}

}  // namespace

DWORD CDriveIoNT::Inquiry(HANDLE h, BYTE, BYTE* out) {
  Command c = Cdb6(0x12, INQUIRY_BYTES);
  c.direction = SCSI_IOCTL_DATA_IN;
  c.dataLength = INQUIRY_BYTES;
  // The answer goes to a local buffer first, so out is unchanged when the command fails or no
  // device answers.
  BYTE data[INQUIRY_BYTES];
  DWORD r = PassThrough(h, c, data, nullptr);
  if (r != 0) return r;
  // The upper three bits of byte 0 are the peripheral qualifier; a value of 32 or more means at
  // least one of them is set.
  if (data[0] >= 32) return 1;  // no device at this LUN
  const BYTE b41 = data[41];
  data[41] = data[42];
  data[42] = b41;
  std::memcpy(out, data, INQUIRY_BYTES);
  return 0;
}

DWORD CDriveIoNT::TestUnitReady(HANDLE h, BYTE) {
  std::printf("Sending Test Unit Ready\n");
  return PassThrough(h, Cdb6(0x00), nullptr, nullptr);
}

DWORD CDriveIoNT::StartStopUnit(HANDLE h, BYTE, int mode) {
  // Bit 0 is start and bit 1 is load/eject, so load sets both (0x03), eject sets bit 1 alone
  // (0x02), and a mode such as 1 clears both.
  const BYTE start = mode == 0 ? 0x01 : mode == 2 ? 0x03 : mode == 3 ? 0x02 : 0x00;
  return PassThrough(h, Cdb6(0x1B, start), nullptr, nullptr);
}

DWORD CDriveIoNT::PreventAllowRemoval(HANDLE h, BYTE, BOOL prevent) {
  return PassThrough(h, Cdb6(0x1E, prevent ? 1 : 0), nullptr, nullptr);
}

DWORD CDriveIoNT::RezeroUnit(HANDLE h, BYTE) {
  std::printf("Sending Rezero Unit\n");
  return PassThrough(h, Cdb6(0x01), nullptr, nullptr);
}

// The device reports the last address, not the number of blocks: 127999 with 512-byte blocks means
// 128000 blocks, or 65,536,000 bytes. Both outputs keep their old values on failure.
DWORD CDriveIoNT::ReadCapacity(HANDLE h, BYTE, DWORD* lastLba, DWORD* blockLength) {
  std::printf("Sending Read Capacity\n");
  Command c;
  c.cdb[0] = 0x25;
  c.cdbLength = 10;
  c.direction = SCSI_IOCTL_DATA_IN;
  c.dataLength = 8;
  BYTE data[8];
  DWORD r = PassThrough(h, c, data, nullptr);
  if (r == 0) {
    *lastLba = GetBig32(data);
    *blockLength = GetBig32(data + 4);
  }
  return r;
}

DWORD CDriveIoNT::ReadSectors(HANDLE h, BYTE, DWORD first, DWORD count, DWORD sectorSize, BYTE* buffer) {
  Command c;
  if (!SectorCommand(0x28, first, count, sectorSize, SCSI_IOCTL_DATA_IN, &c)) return ERROR_INVALID_PARAMETER;
  return PassThrough(h, c, buffer, nullptr);
}

DWORD CDriveIoNT::WriteSectors(HANDLE h, BYTE, DWORD first, DWORD count, DWORD sectorSize, const BYTE* buffer) {
  Command c;
  if (!SectorCommand(0x2A, first, count, sectorSize, SCSI_IOCTL_DATA_OUT, &c)) return ERROR_INVALID_PARAMETER;
  return PassThrough(h, c, nullptr, buffer);
}

// A refusal and a failed request look alike here: both clear the flag and return the error code,
// which tells them apart.
DWORD CDriveIoNT::IsWritable(HANDLE h, BYTE, BYTE* writable) {
  DWORD returned = 0;
  if (DeviceIoControl(h, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0, &returned, nullptr)) {
    *writable = 1;
    return 0;
  }
  *writable = 0;
  const DWORD e = GetLastError();
  return e ? e : ERROR_GEN_FAILURE;
}

DWORD CDriveIoNT::SetMediaChangeNotification(HANDLE h, BYTE, BYTE enable) {
  DWORD returned = 0;
  if (DeviceIoControl(h, IOCTL_STORAGE_MCN_CONTROL, &enable, 1, nullptr, 0, &returned, nullptr)) return 0;
  const DWORD e = GetLastError();
  return e ? e : ERROR_GEN_FAILURE;
}

// Tries the volumes D: to Z: in order and records those whose INQUIRY answer carries the player's
// identity, stopping early once the table is full. Entries are stored with upper-case letters,
// which GetDriveEntry's exact match relies on.
void CDriveIoNT::ScanDrives() {
  // Resetting the count is enough to drop the previous scan's entries, since lookups stop at
  // m_found and AddEntry overwrites from the start.
  m_found = 0;
  for (char letter = 'D'; letter <= 'Z' && m_found < PLAYER_DRIVE_ENTRIES; ++letter) {
    char path[8];
    std::snprintf(path, sizeof path, "\\\\.\\%c:", letter);
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    // A letter that cannot be opened, such as one with no volume, is logged and skipped so that
    // the scan reaches the later ones.
    if (h == INVALID_HANDLE_VALUE) {
      char text[64];
      std::snprintf(text, sizeof text, "CreateFile failed with error: %lu\n", (unsigned long)GetLastError());
      OutputDebugStringA(text);
      continue;
    }
    BYTE inquiry[INQUIRY_BYTES] = {};
    // Inquiry has already exchanged bytes 41 and 42, so the entry stores them in that order.
    if (Inquiry(h, 0, inquiry) == 0 && IsPlayerIdentity(inquiry)) AddEntry(letter, 0, inquiry);
    // The entry keeps the letter but no handle; callers pass a volume handle of their own to the
    // commands.
    CloseHandle(h);
  }
}
