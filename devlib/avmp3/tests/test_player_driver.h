// A small kernel driver for the transport tests: it creates named devices, each with a
// \DosDevices link, that answer the USB drivers' control codes and take bulk reads and
// writes the way a player's driver does, from a script the test writes.
//
// Only basic types here, so that both the user-mode tests and the kernel-mode driver
// source include it.
#pragma once

#include <platform/wintypes.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "PlayUsbIoctl.h"

namespace avmp3test {

// How the driver answers one read request.
struct ScriptedRead {
  enum Kind {
    Immediate,   // complete at once with `data` (fewer bytes than asked: a short read)
    Late,        // complete after `delayMs` with `data`, ignoring a cancel
    Withhold,    // keep the request until it is cancelled
  };
  Kind kind = Immediate;
  std::vector<BYTE> data;
  ULONG delayMs = 0;
  // Withhold: the cancelled request completes this long after the cancel (0: at once).
  ULONG cancelDelayMs = 0;
};

// One device of the test driver and everything the test can set or see.
struct TestDevice {
  std::string name;  // the name under \Device and \DosDevices
  std::mutex mu;

  // Control codes.
  USER_DATA userData = {0, 0, 1, 0};
  ULONG subclass = 1;
  bool statusAnswersNoBytes = false;
  ULONG deviceVersion = 0x0100;
  ULONG chipId = 0xA7C37300;
  std::vector<ULONG> failingCodes;  // answered with STATUS_UNSUCCESSFUL
  std::vector<ULONG> codesReceived;
  std::vector<USER_DATA> userDataWritten;

  // Bulk transfers.
  std::deque<ScriptedRead> reads;  // a read with nothing scripted is withheld
  std::vector<ULONG> readLengths;  // length of every read request received
  std::vector<std::vector<BYTE>> writes;
  ULONG opens = 0;
  ULONG completedReads = 0;  // read requests completed, whatever their status
  ULONG cancelledReads = 0;
};

// Devices the driver creates when it is loaded.
void SetTestDevices(const std::vector<std::string>& names);
// Loads the driver into the running machine's kernel (once per process).
void LoadTestPlayerDriver();
// Deletes the devices and their links (before the machine shuts down).
void RemoveTestDevices();
// The device of that name, or null.
TestDevice* FindTestDevice(const std::string& name);

}  // namespace avmp3test
