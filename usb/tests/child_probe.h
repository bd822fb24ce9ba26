// A small driver the tests install on PlayUsb's child device in place of the SCSI miniport.
// It is the child's function driver the way the SCSI port is: its start forwards to the
// child and then, at PASSIVE_LEVEL, finds a PlayUsb main device by name, claims its child and
// registers callbacks and freshly allocated miniport objects, which PlayUsb then owns.
// Every power request is passed down. What it saw is kept in `Probe()`.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include <wdm.h>

namespace usbtest {

inline constexpr const char* kChildProbeService = "AvChildProbe";

struct ChildProbeState {
  int addDevices = 0;
  int starts = 0;
  NTSTATUS claimStatus = STATUS_UNSUCCESSFUL;  // of the last start's search
  NTSTATUS registerStatus = STATUS_UNSUCCESSFUL;
  ULONG unit = 0xFFFFFFFF;
  PDEVICE_OBJECT claimedChild = nullptr;
  PDEVICE_OBJECT lastPdo = nullptr;
  bool registerObjects = true;        // register freshly allocated link, flash and card objects
  std::vector<ULONG> stateCalls;      // device power states the StateCallback received
  std::vector<std::string> powerSeen; // "Q S4", "S D1", ... as they reached the probe
  int removedCallbacks = 0;
  // In place of the claim and registration: what the start does once the child started
  // (at PASSIVE_LEVEL), and what the removal does before the probe's device goes.
  std::function<void()> startAction;
  std::function<void()> removeAction;
};
ChildProbeState& Probe();

// Registers the driver as a built-in service and binds the child's hardware id to it.
void InstallChildProbe();

}  // namespace usbtest
