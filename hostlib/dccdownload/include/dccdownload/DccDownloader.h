// The recovery firmware download: a player whose firmware is damaged waits in recovery mode
// for a recovery image on its bulk pipe, reachable as "\\.\AvMp3RecDevice<n>". Constructing a
// CDccDownloader performs the whole download: the recovery S-record file of the firmware file
// set is built into an image and written to the device in 4096-byte pieces. The recovery
// dialog's worker creates the object, reads Succeeded() and then asks IsPlayerReady() once a
// second until the player is back in normal mode.
//
// Neither the constructor nor IsPlayerReady may run while another device library connection
// of the process is open: the library holds one connection per process.
#pragma once
#include <windows.h>

#include <atomic>

// The download's progress, 0 to 100, read by the dialog's timer. The dialog sets it to 0
// before its worker starts; the download only raises it.
extern std::atomic<int> g_dccPercent;

// Size of the pieces the recovery ROM takes.
inline constexpr DWORD DCC_PIECE_BYTES = 4096;
// Largest recovery file that is loaded: its work buffer is three times as large.
inline constexpr DWORD DCC_MAX_FILE_BYTES = 4u << 20;

class CDccDownloader {
 public:
  // Performs the whole download.
  CDccDownloader();
  ~CDccDownloader();
  CDccDownloader(const CDccDownloader&) = delete;
  CDccDownloader& operator=(const CDccDownloader&) = delete;

  // 1 when the image was built and every piece of it was written.
  BOOL Succeeded() const { return m_success; }
  // TRUE when the player opens as a normal player (a blocking open, closed again at once).
  BOOL IsPlayerReady();

  // LoadFile's answers.
  enum : int { LOAD_OK = 0, LOAD_NO_MEMORY = -1, LOAD_CANNOT_READ = -2 };
  // The whole file `path` into committed memory from the page allocator (release with
  // VirtualFree). LOAD_CANNOT_READ also for a file shorter than 2 bytes, longer than
  // DCC_MAX_FILE_BYTES, or one that reads short.
  static int LoadFile(const char* path, BYTE** buffer, DWORD* size);

 private:
  BOOL BuildImage();
  BOOL WriteImage();
  void FreeImage();

  BYTE m_success = 0;
  BYTE* m_image = nullptr;
  DWORD m_imageSize = 0;
  DWORD m_chipValue = 0;  // the device's USB identity, (idVendor << 16) | idProduct
};
