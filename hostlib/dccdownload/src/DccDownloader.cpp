#include "dccdownload/DccDownloader.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "AvMp3.h"
#include "srecimage/srecimage.h"
#include "sysinfo/SysInfo.h"

std::atomic<int> g_dccPercent{0};

namespace {

// The wait cursor from construction to the end of the scope, also when leaving early.
class WaitCursor {
 public:
  WaitCursor() : m_previous(SetCursor(LoadCursorA(NULL, IDC_WAIT))) {}
  ~WaitCursor() { SetCursor(m_previous); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;

 private:
  HCURSOR m_previous;
};

BYTE* AllocPages(DWORD size) {
  return static_cast<BYTE*>(VirtualAlloc(NULL, size, MEM_COMMIT, PAGE_READWRITE));
}
void FreePages(BYTE* p) {
  if (p) VirtualFree(p, 0, MEM_RELEASE);
}

}  // namespace

CDccDownloader::CDccDownloader() {
  WaitCursor wait;
  if (!AvMp3OpenDriver(DEVICE_STATUS_RECOVERY)) return;
  m_chipValue = AvMp3GetChipId(0);
  if (BuildImage()) {
    // Success is what the writer answered; the progress stays where it stopped, so a
    // partial image is never shown as a finished download.
    m_success = WriteImage() ? 1 : 0;
    FreeImage();
    if (m_success) g_dccPercent = 100;
  }
  AvMp3CloseDriver();
}

CDccDownloader::~CDccDownloader() { FreeImage(); }

BOOL CDccDownloader::IsPlayerReady() {
  if (!AvMp3OpenDriver(DEVICE_STATUS_NORMAL)) return FALSE;
  // The function driver's names open for a player still in recovery mode too; only the
  // normal status means the downloaded firmware runs.
  const BOOL normal = AvMp3GetDeviceStatus() == DEVICE_STATUS_NORMAL;
  AvMp3CloseDriver();
  return normal;
}

int CDccDownloader::LoadFile(const char* path, BYTE** buffer, DWORD* size) {
  *buffer = nullptr;
  *size = 0;
  HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (h == INVALID_HANDLE_VALUE) return LOAD_CANNOT_READ;
  DWORD high = 0;
  const DWORD length = GetFileSize(h, &high);
  // The S-record scan needs two characters at least; a huge file would overflow the work
  // buffer's size.
  if (length == INVALID_FILE_SIZE || high != 0 || length < 2 || length > DCC_MAX_FILE_BYTES) {
    CloseHandle(h);
    return LOAD_CANNOT_READ;
  }
  BYTE* data = AllocPages(length);
  if (!data) {
    CloseHandle(h);
    return LOAD_NO_MEMORY;
  }
  DWORD got = 0;
  const BOOL ok = ReadFile(h, data, length, &got, NULL);
  CloseHandle(h);
  if (!ok || got != length) {
    FreePages(data);
    return LOAD_CANNOT_READ;
  }
  *buffer = data;
  *size = length;
  return LOAD_OK;
}

BOOL CDccDownloader::BuildImage() {
  // The chip value is the USB identity, never the decimal 7310: the "7300" set (or its
  // built-in default) names the recovery file for every player.
  _BinaryFilesInformation info;
  std::memset(&info, 0, sizeof info);
  LoadBinaryFilesInformation(m_chipValue, &info);

  char folder[260];
  if (!GetInstallFolder(folder, sizeof folder)) return FALSE;
  DWORD files = info.NumberOfBinaryFiles;
  if (files > MAX_BINARY_FILES) files = MAX_BINARY_FILES;
  const DWORD number = info.RecoveryFileNumber;
  if (number < 1 || number > files) return FALSE;
  char name[sizeof info.FileName[0]];
  std::memcpy(name, info.FileName[number - 1], sizeof name);
  name[sizeof name - 1] = '\0';
  char path[sizeof folder + 1 + sizeof name];
  const int n = std::snprintf(path, sizeof path, "%s\\%s", folder, name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return FALSE;

  BYTE* text = nullptr;
  DWORD textSize = 0;
  if (LoadFile(path, &text, &textSize) != LOAD_OK) return FALSE;
  g_dccPercent = 5;

  BOOL built = FALSE;
  const uint64_t capacity64 = 3ull * textSize;  // within 32 bits: the file size is bounded
  const DWORD capacity = static_cast<DWORD>(capacity64);
  BYTE* work = capacity64 <= 0xFFFFFFFFull ? AllocPages(capacity) : nullptr;
  if (work) {
    // The recovery builder's work buffer holds the character '0' where the sections do not
    // write, so each section header's last byte is 0x30.
    std::memset(work, '0', capacity);
    ULONG length = 0;
    if (ParseSRecords(reinterpret_cast<const CHAR*>(text), textSize, work, &length, capacity)) {
      g_dccPercent = 10;
      if (static_cast<uint64_t>(length) + SRECORD_TERMINATOR_BYTES + SRECORD_FINISH_BYTES <= capacity) {
        std::memcpy(work + length, SRECORD_TERMINATOR, SRECORD_TERMINATOR_BYTES);
        length += SRECORD_TERMINATOR_BYTES;
        if (FinishSRecordImage(work, &length, capacity)) {
          g_dccPercent = 15;
          BYTE* image = AllocPages(length);
          if (image) {
            std::memcpy(image, work, length);
            FreeImage();
            m_image = image;
            m_imageSize = length;
            built = TRUE;
          }
        }
      }
    }
  }
  FreePages(work);
  FreePages(text);
  return built;
}

BOOL CDccDownloader::WriteImage() {
  if (!m_image || m_imageSize == 0) return FALSE;
  const DWORD pieces = (m_imageSize + DCC_PIECE_BYTES - 1) / DCC_PIECE_BYTES;
  const DWORD last = m_imageSize - DCC_PIECE_BYTES * (pieces - 1);
  const int step = (100 - g_dccPercent) / static_cast<int>(pieces);
  for (DWORD i = 0; i + 1 < pieces; ++i) {
    if (!AvMp3DDWrite(m_image + DCC_PIECE_BYTES * i, DCC_PIECE_BYTES)) return FALSE;
    Sleep(250);
    g_dccPercent += step;
  }
  Sleep(500);
  if (!AvMp3DDWrite(m_image + DCC_PIECE_BYTES * (pieces - 1), last)) return FALSE;
  g_dccPercent += step;
  return TRUE;
}

void CDccDownloader::FreeImage() {
  FreePages(m_image);
  m_image = nullptr;
  m_imageSize = 0;
}
