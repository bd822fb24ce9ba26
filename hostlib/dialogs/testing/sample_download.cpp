// The sample recovery download of the dialog's tests and its demonstration.
#include "sample_download.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "AvMp3.h"
#include "srecimage/srecimage.h"

// The constructor runs the whole download on one driver connection and closes it before returning,
// so IsPlayerReady can open its own for each poll. A failure leaves success_ FALSE and
// g_dccPercent where it stopped.
std::string g_recoveryFile;

SampleDownload::SampleDownload() {
  if (!AvMp3OpenDriver(DEVICE_STATUS_RECOVERY)) return;
  std::ifstream f(g_recoveryFile, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (!text.empty()) {
    g_dccPercent = 5;
    std::vector<UCHAR> image(text.size() * 3);
    ULONG length = 0;
    if (BuildSRecordImage(SRECORD_BUILDER_RECOVERY_DOWNLOAD, text.data(), (ULONG)text.size(), nullptr, 0,
                          image.data(), (ULONG)image.size(), &length)) {
      g_dccPercent = 15;
      success_ = Write(image.data(), length);
      if (success_) g_dccPercent = 100;
    }
  }
  AvMp3CloseDriver();
}

// The function driver's names open for a player in recovery mode too: only the normal
// status counts.
BOOL SampleDownload::IsPlayerReady() {
  if (!AvMp3OpenDriver(DEVICE_STATUS_NORMAL)) return FALSE;
  bool normal = AvMp3GetDeviceStatus() == DEVICE_STATUS_NORMAL;
  AvMp3CloseDriver();
  return normal;
}

bool SampleDownload::Write(UCHAR* image, ULONG length) {
  ULONG n = (length + 4095) / 4096;
  // Needs g_dccPercent already at 15: six pieces give 85 / 6 = 14 each, ending at 99, so the
  // constructor sets 100 itself.
  int step = (100 - g_dccPercent) / (int)n;
  for (ULONG i = 0; i + 1 < n; ++i) {
    if (!AvMp3DDWrite(image + 4096 * i, 4096)) return false;
    Sleep(250);
    g_dccPercent += step;
  }
  // Adds to the loop's 250 ms; a single piece waits only these 500.
  Sleep(500);
  // The remainder, or a full 4096 when length divides evenly.
  if (!AvMp3DDWrite(image + 4096 * (n - 1), length - 4096 * (n - 1))) return false;
  g_dccPercent += step;
  return true;
}
