// Transports for a player that shows itself to Windows as a USB mass-storage disk (SCSI
// identity vendor "Aldrevon", product "Audio Player    "): finding its drive letters, the few
// SCSI commands the programs send, and sector reads and writes. CDriveIoNT uses SCSI
// pass-through requests on the drive's volume ("\\.\X:").
//
// Slots 2 to 13 take a handle first (the drive's volume handle for the pass-through
// transport) and the drive's identifier second (unused by the pass-through transport).
// Results: 0 success; 1 when the device answered with a nonzero SCSI status (INQUIRY also
// when no device is at the LUN); otherwise a Win32 error code.
#pragma once
#include <windows.h>

#include <ntstatus.h>

inline constexpr int PLAYER_DRIVE_ENTRIES = 10;
inline constexpr DWORD INQUIRY_BYTES = 96;
inline constexpr DWORD MAX_SECTORS_PER_TRANSFER = 65535;  // the 16-bit count of READ(10)/WRITE(10)
inline constexpr DWORD DRIVE_IO_NOT_IMPLEMENTED = (DWORD)STATUS_NOT_IMPLEMENTED;
inline constexpr char PLAYER_INQUIRY_VENDOR[] = "Aldrevon";
inline constexpr char PLAYER_INQUIRY_PRODUCT[] = "Audio Player    ";

#pragma pack(push, 1)
struct PlayerDriveEntry {
  char letter;               // 0 when unset
  BYTE hostAdapter;          // ASPI transport only
  BYTE vendorSpecific[20];   // the first 7: INQUIRY bytes 36 to 42 (41 and 42 exchanged)
};
#pragma pack(pop)
static_assert(sizeof(PlayerDriveEntry) == 22);

class CDriveIo {
 public:
  CDriveIo();
  virtual ~CDriveIo() = default;  // frees nothing

  // TRUE when a found entry has the letter of `letter` ("E", "e:"), case-insensitively.
  virtual BOOL IsPlayerDrive(const char* letter);
  // Rebuilds the entries.
  virtual void ScanDrives() = 0;
  // 96 bytes; bytes 41 and 42 of the answer are exchanged.
  virtual DWORD Inquiry(HANDLE h, BYTE id, BYTE* out) = 0;
  virtual DWORD TestUnitReady(HANDLE h, BYTE id) = 0;
  // Mode 0 start, 2 load, 3 eject, any other stop.
  virtual DWORD StartStopUnit(HANDLE h, BYTE id, int mode) = 0;
  virtual DWORD PreventAllowRemoval(HANDLE h, BYTE id, BOOL prevent) = 0;
  virtual DWORD RezeroUnit(HANDLE h, BYTE id) = 0;
  // The last logical block address and the block length.
  virtual DWORD ReadCapacity(HANDLE h, BYTE id, DWORD* lastLba, DWORD* blockLength) = 0;
  // `count` sectors of `sectorSize` bytes from `first`. A transfer shorter than asked is a
  // failure; more than MAX_SECTORS_PER_TRANSFER sectors are refused.
  virtual DWORD ReadSectors(HANDLE h, BYTE id, DWORD first, DWORD count, DWORD sectorSize, BYTE* buffer) = 0;
  virtual DWORD WriteSectors(HANDLE h, BYTE id, DWORD first, DWORD count, DWORD sectorSize, const BYTE* buffer) = 0;
  // *writable 1 on success, 0 on failure.
  virtual DWORD IsWritable(HANDLE h, BYTE id, BYTE* writable) = 0;
  virtual DWORD SetMediaChangeNotification(HANDLE h, BYTE id, BYTE enable) = 0;
  virtual DWORD LockLogicalVolume(HANDLE h, BYTE id, BYTE level, WORD permissions) = 0;
  virtual DWORD UnlockLogicalVolume(HANDLE h, BYTE id) = 0;

  // Copies the entry whose letter is exactly `letter`.
  BOOL GetDriveEntry(char letter, PlayerDriveEntry* out) const;
  BYTE FoundCount() const { return m_found; }
  const PlayerDriveEntry& Entry(int i) const { return m_entries[i]; }
  int Kind() const { return m_kind; }

 protected:
  // The player's identity in a 96-byte INQUIRY answer.
  static BOOL IsPlayerIdentity(const BYTE* inquiry);
  // Fills the next entry from an INQUIRY answer; FALSE when all are used.
  BOOL AddEntry(char letter, BYTE hostAdapter, const BYTE* inquiry);

  int m_kind = 0;  // 1 pass-through, 0 ASPI
  BYTE m_found = 0;
  PlayerDriveEntry m_entries[PLAYER_DRIVE_ENTRIES];
};

class CDriveIoNT : public CDriveIo {
 public:
  CDriveIoNT() { m_kind = 1; }
  void ScanDrives() override;
  DWORD Inquiry(HANDLE h, BYTE id, BYTE* out) override;
  DWORD TestUnitReady(HANDLE h, BYTE id) override;
  DWORD StartStopUnit(HANDLE h, BYTE id, int mode) override;
  DWORD PreventAllowRemoval(HANDLE h, BYTE id, BOOL prevent) override;
  DWORD RezeroUnit(HANDLE h, BYTE id) override;
  DWORD ReadCapacity(HANDLE h, BYTE id, DWORD* lastLba, DWORD* blockLength) override;
  DWORD ReadSectors(HANDLE h, BYTE id, DWORD first, DWORD count, DWORD sectorSize, BYTE* buffer) override;
  DWORD WriteSectors(HANDLE h, BYTE id, DWORD first, DWORD count, DWORD sectorSize, const BYTE* buffer) override;
  DWORD IsWritable(HANDLE h, BYTE id, BYTE* writable) override;
  DWORD SetMediaChangeNotification(HANDLE h, BYTE id, BYTE enable) override;
  DWORD LockLogicalVolume(HANDLE, BYTE, BYTE, WORD) override { return 0; }
  DWORD UnlockLogicalVolume(HANDLE, BYTE) override { return 0; }
};

// Replaces every blank in the first `length` bytes by '_'; answers `length`.
int SpacesToUnderscores(char* buffer, int length);
