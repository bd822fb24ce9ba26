/*
 * Keeps the table of found player drives that a derived transport fills and callers query. A scan
 * resets m_found, checks each INQUIRY answer with IsPlayerIdentity and hands the matches to
 * AddEntry. The lookups read just the first m_found entries, so they find nothing until a scan has
 * run.
 */
#include "drives/DriveIo.h"

#include <strings.h>

#include <cctype>
#include <cstring>

CDriveIo::CDriveIo() {
  for (PlayerDriveEntry& e : m_entries) {
    e.letter = 0;
    e.hostAdapter = 0;
  }
}

BOOL CDriveIo::IsPlayerDrive(const char* letter) {
  if (!letter || !letter[0]) return FALSE;
  const int wanted = std::toupper(static_cast<unsigned char>(letter[0]));
  for (int i = 0; i < m_found && i < PLAYER_DRIVE_ENTRIES; ++i) {
    // An entry without a letter (an adapter the scan could not pair) matches nothing.
    if (m_entries[i].letter && std::toupper(static_cast<unsigned char>(m_entries[i].letter)) == wanted) return TRUE;
  }
  return FALSE;
}

BOOL CDriveIo::GetDriveEntry(char letter, PlayerDriveEntry* out) const {
  // Zero marks an entry without a letter and must not match one. The comparison below is exact:
  // with 'E' stored, 'e' fails here but succeeds in IsPlayerDrive.
  if (!letter) return FALSE;
  for (int i = 0; i < m_found && i < PLAYER_DRIVE_ENTRIES; ++i) {
    if (m_entries[i].letter == letter) {
      std::memcpy(out, &m_entries[i], sizeof *out);
      return TRUE;
    }
  }
  return FALSE;
}

BOOL CDriveIo::IsPlayerIdentity(const BYTE* inquiry) {
  const char* p = reinterpret_cast<const char*>(inquiry);
  // INQUIRY text fields are blank-padded without a terminator, hence the fixed lengths.
  return strncasecmp(p + 8, PLAYER_INQUIRY_VENDOR, 8) == 0 && strncasecmp(p + 16, PLAYER_INQUIRY_PRODUCT, 16) == 0;
}

BOOL CDriveIo::AddEntry(char letter, BYTE hostAdapter, const BYTE* inquiry) {
  if (m_found >= PLAYER_DRIVE_ENTRIES) return FALSE;
  PlayerDriveEntry& e = m_entries[m_found++];
  e.letter = letter;
  e.hostAdapter = hostAdapter;
  std::memcpy(e.vendorSpecific, inquiry + 36, 7);
  return TRUE;
}

int SpacesToUnderscores(char* buffer, int length) {
  for (int i = 0; i < length; ++i)
    if (buffer[i] == ' ') buffer[i] = '_';
  return length;
}
