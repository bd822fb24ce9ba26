// What the storage devices leave in the registry, formed from one description of each unit
// so that every trace agrees: the unit's Enum key (its parent prefix, "Control" while it is
// present; on 9x "Driver", "CurrentDriveLetterAssignment", "Int13", "PModeInt13") and, on
// the NT family, HKLM\SYSTEM\MountedDevices.
#pragma once
#include <string>

#include <scsi.h>
#include <wdm.h>

namespace avplat::storage {

struct UnitIdentity {
  bool nt = true;
  std::string deviceId, instanceId;  // as Plug and Play enumerated the unit
  std::string enumKey;               // HKLM\...\Enum\<device id>\<instance id>
  std::string parentIdPrefix;        // "7&<hash>&0"
  bool removable = true;
  int diskNumber = 0;
};

// A short hash of a device name (case-insensitive), as the parent prefixes use.
unsigned NameHash(const std::string& s);
// One Plug and Play id of a device (IRP_MN_QUERY_ID), at PASSIVE_LEVEL; empty on failure.
std::string QueryDeviceId(PDEVICE_OBJECT pdo, BUS_QUERY_ID_TYPE type);
UnitIdentity IdentityOf(PDEVICE_OBJECT pdo, const INQUIRYDATA& inquiry, int diskNumber);
void WriteDiskFootprints(const UnitIdentity& id);
void RemoveDiskFootprints(const UnitIdentity& id);
// The id MountedDevices records for the unit's volume.
std::string VolumeUniqueId(const UnitIdentity& id);
// The letter the machine remembers or pins for the unit's volume: MountedDevices on NT,
// the first letter of the Enum key's "UserDriveLetterAssignment" on 9x; 0 for none.
char RememberedLetter(const UnitIdentity& id, const std::string& uniqueId);
void WriteVolumeFootprints(const UnitIdentity& id, char letter, const std::string& uniqueId);
void RemoveVolumeFootprints(const UnitIdentity& id, char letter);

}  // namespace avplat::storage
