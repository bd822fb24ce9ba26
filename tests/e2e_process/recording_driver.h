// A kernel driver for the process tests: one device, "\\.\AvProcTest0", that counts its
// opens, cleanups and closes and holds every read until it is cancelled or its handle is
// cleaned up.
#pragma once

namespace avproctest {

struct DeviceCounts {
  int creates = 0;
  int cleanups = 0;
  int closes = 0;
  int readsHeld = 0;       // reads the device holds now
  int readsCancelled = 0;  // reads given back cancelled (by a cancel or a cleanup)
};

// Creates the driver and its device in the running kernel.
void LoadRecordingDriver();
void RemoveRecordingDevice();
DeviceCounts Counts();

}  // namespace avproctest
