/*
 * Builds one UnitIdentity per disk and turns it into registry keys and values. IdentityOf asks the
 * device for its ids and derives the Enum key and parent prefix; the other functions take that
 * record, so the disk and volume traces share the same strings. VolumeUniqueId feeds both
 * WriteVolumeFootprints and RememberedLetter, which is how a returning volume finds its old letter
 * on NT. On 9x the letter lives in the unit's own Enum key instead. An empty device id makes the
 * write and remove functions do nothing.
 */
#include "footprints.h"
#include "irputil.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "ntos/kernel.h"
#include "platform/machine.h"
#include "platform/registry.h"

namespace avplat::storage {

namespace {

constexpr const char* kMountedDevices = "HKLM\\SYSTEM\\MountedDevices";
// The device interface class of removable media volumes.
constexpr const char* kRemovableMediaClass = "{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}";

reg::Registry& Reg() { return Machine::Current()->Registry(); }

// Widens each byte with a zero high byte, low byte first, and adds no terminator: "AB" gives 41 00
// 42 00. RememberedLetter compares whole values, so both sides must be built here.
std::vector<uint8_t> Utf16(const std::string& s) {
  std::vector<uint8_t> out;
  for (char c : s) {
    out.push_back((uint8_t)c);
    out.push_back(0);
  }
  return out;
}

}  // namespace

// FNV-1a over the upper-cased characters. The mask keeps 28 bits, so the result prints as at most
// seven hex digits.
unsigned NameHash(const std::string& s) {
  unsigned h = 2166136261u;
  for (char c : s) h = (h ^ (unsigned char)toupper((unsigned char)c)) * 16777619u;
  return h & 0xFFFFFFF;
}

std::string QueryDeviceId(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type) {
  PIRP irp = IoAllocateIrp((CCHAR)(pdo->StackSize + 1), FALSE);
  if (!irp) return {};
  KEVENT ev;
  KeInitializeEvent(&ev, NotificationEvent, FALSE);
  // Plug and Play requests start as not supported, so a driver that ignores the query leaves a
  // failure status here and the result stays empty.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction = IRP_MJ_PNP;
  sp->MinorFunction = IRP_MN_QUERY_ID;
  sp->Parameters.QueryId.IdType = type;
  // SignalAndKeep stops completion processing, which leaves the request ours to read and to free
  // below.
  IoSetCompletionRoutine(irp, SignalAndKeep, &ev, TRUE, TRUE, TRUE);
  if (IoCallDriver(pdo, irp) == STATUS_PENDING) KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr);
  std::string out;
  if (NT_SUCCESS(irp->IoStatus.Status) && irp->IoStatus.Information) {
    auto* w = reinterpret_cast<PWCHAR>(irp->IoStatus.Information);
    for (size_t i = 0; w[i]; ++i) out += (char)w[i];
    // The answering driver allocated the id string from pool; whoever asked for it frees it.
    ExFreePool(w);
  }
  IoFreeIrp(irp);
  return out;
}

UnitIdentity IdentityOf(PDEVICE_OBJECT pdo, const INQUIRYDATA& inquiry, int diskNumber) {
  UnitIdentity id;
  id.nt = IsNtFamily(Machine::Current()->Settings().os);
  id.deviceId = QueryDeviceId(pdo, BusQueryDeviceID);
  id.instanceId = QueryDeviceId(pdo, BusQueryInstanceID);
  id.enumKey = std::string(id.nt ? "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\" : "HKLM\\Enum\\") + id.deviceId + "\\" +
               id.instanceId;
  char prefix[32];
  snprintf(prefix, sizeof prefix, "7&%x&0", NameHash(id.deviceId + "\\" + id.instanceId));
  id.parentIdPrefix = prefix;
  id.removable = inquiry.RemovableMedia;
  id.diskNumber = diskNumber;
  return id;
}

void WriteDiskFootprints(const UnitIdentity& id) {
  if (id.deviceId.empty()) return;
  auto& r = Reg();
  r.Create(id.enumKey);
  if (id.nt) {
    r.SetString(id.enumKey, "ParentIdPrefix", id.parentIdPrefix);
    r.SetString(id.enumKey, "Class", "DiskDrive");
    r.Create(id.enumKey + "\\Control");  // present while the device is
    r.SetDword(id.enumKey + "\\Control", "ActiveService", 1);
  } else {
    char driver[32];
    snprintf(driver, sizeof driver, "DiskDrive\\%04d", id.diskNumber);
    r.SetString(id.enumKey, "Driver", driver);
    r.SetString(id.enumKey, "Class", "DiskDrive");
    r.SetBinary(id.enumKey, "RemovableMedia", {(uint8_t)(id.removable ? 1 : 0)});
  }
}

// Takes away just the NT "Control" key, which marks presence. The Enum key itself stays, as does
// everything on 9x.
void RemoveDiskFootprints(const UnitIdentity& id) {
  if (id.deviceId.empty()) return;
  if (id.nt) Reg().DeleteKey(id.enumKey + "\\Control", true);
}

std::string VolumeUniqueId(const UnitIdentity& id) {
  return "\\??\\STORAGE#RemovableMedia#" + id.parentIdPrefix + "&RM#" + kRemovableMediaClass;
}

char RememberedLetter(const UnitIdentity& id, const std::string& uniqueId) {
  auto& r = Reg();
  if (id.nt) {
    reg::KeyRef key;
    if (r.Open(kMountedDevices, &key) != 0) return 0;
    std::vector<uint8_t> want = Utf16(uniqueId);
    for (auto& v : r.Values(key)) {
      // "\DosDevices\" is 12 characters, so a letter value such as "\DosDevices\E:" is 14 long,
      // with the letter at index 12 and the colon at 13. The data must equal the whole unique id.
      if (v.name.size() == 14 && v.name.compare(0, 12, "\\DosDevices\\") == 0 && v.name[13] == ':' && v.data == want)
        return (char)toupper((unsigned char)v.name[12]);
    }
    return 0;
  }
  if (id.deviceId.empty()) return 0;
  auto pin = r.GetString(id.enumKey, "UserDriveLetterAssignment");
  if (!pin || pin->empty()) return 0;
  char l = (char)toupper((unsigned char)(*pin)[0]);
  // The pin holds text a user may have set, so anything outside D to Z counts as no letter.
  return l >= 'D' && l <= 'Z' ? l : 0;
}

void WriteVolumeFootprints(const UnitIdentity& id, char letter, const std::string& uniqueId) {
  if (id.deviceId.empty()) return;
  auto& r = Reg();
  if (id.nt) {
    r.Create(kMountedDevices);
    std::vector<uint8_t> data = Utf16(uniqueId);
    // A letter belongs to one volume: an older volume's claim on it goes.
    reg::KeyRef key;
    std::string name = std::string("\\DosDevices\\") + letter + ":";
    r.SetBinary(kMountedDevices, name, data);
    char guid[64];
    unsigned h = NameHash(uniqueId);
    // Both fields come from one hash, so the same volume gets the same name each time: 0x1234567
    // gives "01234567-2345".
    snprintf(guid, sizeof guid, "\\??\\Volume{%08x-%04x-11d7-8a4d-806d6172696f}", h, (h >> 8) & 0xFFFF);
    r.SetBinary(kMountedDevices, guid, data);
  } else {
    r.SetString(id.enumKey, "CurrentDriveLetterAssignment", std::string(1, letter));
    r.SetBinary(id.enumKey, "Int13", {0});
    r.SetBinary(id.enumKey, "PModeInt13", {0});
  }
}

void RemoveVolumeFootprints(const UnitIdentity& id, char letter) {
  (void)letter;
  if (id.deviceId.empty()) return;
  // NT keeps MountedDevices (the letter stays the volume's for its next arrival); 9x drops
  // the letter of a device that left.
  if (!id.nt) Reg().DeleteValue(id.enumKey, "CurrentDriveLetterAssignment");
}

}  // namespace avplat::storage
