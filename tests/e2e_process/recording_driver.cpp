/*
 * Registers the dispatch routines of a test device and keeps its pending reads in a list until a
 * cancel, a cleanup or the read path itself gives them back. These paths can race for one read, so
 * the one whose Unhold finds it in the list completes it. List and counters share one mutex, which
 * is released before a request is completed. LoadRecordingDriver has to run before the device can
 * be opened.
 */
#include "recording_driver.h"

#include <ntddk.h>

#include <mutex>
#include <string>
#include <vector>

#include "ntos/kernel.h"

namespace avproctest {
namespace {

std::mutex g_mu;
// Guarded by g_mu like g_held; readsHeld changes under the same lock as the list and so equals its
// size.
DeviceCounts g_counts;
std::vector<PIRP> g_held;
PDEVICE_OBJECT g_device = nullptr;

const char16_t kDeviceName[] = u"\\Device\\AvProcTest0";
const char16_t kLinkName[] = u"\\DosDevices\\AvProcTest0";

NTSTATUS Complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

bool Unhold(PIRP irp) {
  std::lock_guard<std::mutex> g(g_mu);
  for (auto it = g_held.begin(); it != g_held.end(); ++it)
    if (*it == irp) {
      g_held.erase(it);
      --g_counts.readsHeld;
      ++g_counts.readsCancelled;
      return true;
    }
  return false;
}

VOID CancelRead(PDEVICE_OBJECT, PIRP irp) {
  // A cancel routine is entered with the cancel spin lock held, so it is released before Unhold
  // waits for the mutex.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  if (Unhold(irp)) Complete(irp, STATUS_CANCELLED);
}

NTSTATUS Read(PDEVICE_OBJECT, PIRP irp) {
  IoMarkIrpPending(irp);
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_held.push_back(irp);
    ++g_counts.readsHeld;
  }
  IoSetCancelRoutine(irp, CancelRead);
  // A cancel that arrived before the routine was set found nothing to call, so the flag is checked
  // again. A null from the swap means CancelRead has already been claimed for this request.
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr && Unhold(irp)) Complete(irp, STATUS_CANCELLED);
  return STATUS_PENDING;
}

NTSTATUS CreateClose(PDEVICE_OBJECT, PIRP irp) {
  const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
  if (major == IRP_MJ_CLEANUP) {
    // The handle goes: every held read is given back cancelled.
    std::vector<PIRP> held;
    {
      std::lock_guard<std::mutex> g(g_mu);
      ++g_counts.cleanups;
      // Reads are only collected here: Unhold locks g_mu itself, and a std::mutex must not be
      // locked twice by one thread.
      for (PIRP r : g_held)
        if (IoSetCancelRoutine(r, nullptr) != nullptr) held.push_back(r);
    }
    for (PIRP r : held)
      if (Unhold(r)) Complete(r, STATUS_CANCELLED);
  } else {
    std::lock_guard<std::mutex> g(g_mu);
    ++(major == IRP_MJ_CREATE ? g_counts.creates : g_counts.closes);
  }
  return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_CREATE] = CreateClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = CreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = CreateClose;
  driver->MajorFunction[IRP_MJ_READ] = Read;
  UNICODE_STRING dev, link;
  RtlInitUnicodeString(&dev, reinterpret_cast<PCWSTR>(kDeviceName));
  RtlInitUnicodeString(&link, reinterpret_cast<PCWSTR>(kLinkName));
  NTSTATUS s = IoCreateDevice(driver, 0, &dev, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_device);
  if (!NT_SUCCESS(s)) return s;
  g_device->Flags |= DO_BUFFERED_IO;
  g_device->Flags &= ~DO_DEVICE_INITIALIZING;
  return IoCreateSymbolicLink(&link, &dev);
}

}  // namespace

void LoadRecordingDriver() { avplat::ntos::CreateDriverObject("AvProcTest", DriverEntry); }

void RemoveRecordingDevice() {
  if (!g_device) return;
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, reinterpret_cast<PCWSTR>(kLinkName));
  IoDeleteSymbolicLink(&link);
  IoDeleteDevice(g_device);
  g_device = nullptr;
}

DeviceCounts Counts() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_counts;
}

}  // namespace avproctest
