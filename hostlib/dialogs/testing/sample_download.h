// A recovery download for the dialog's tests and its demonstration, as the recovery
// firmware download module performs it: the image built from a recovery S-record file,
// pieces of 4096 bytes 250 ms apart, the last 750 ms after its predecessor, the progress
// from 15 in equal steps.
#pragma once
#include <string>

#include "dialogs/DccDlg.h"

extern std::string g_recoveryFile;  // the recovery S-record file the download sends

class SampleDownload : public DccDownload {
 public:
  SampleDownload();
  BOOL Succeeded() const override { return success_; }
  BOOL IsPlayerReady() override;

 private:
  bool Write(UCHAR* image, ULONG length);
  BOOL success_ = FALSE;
};
