// The SCSI port driver's own interface, for the platform, the transports built on the port
// and tests: the error log, the port's driver checks and the logical units it exposes.
// Miniports see only <srb.h>.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include <srb.h>

namespace avplat::storage {

// Findings of the port's checks (reported through ntos's driver checks).
namespace finding {
inline constexpr const char* kSrbCompletedTwice = "srb-completed-twice";
inline constexpr const char* kSrbNotOwned = "srb-completed-not-owned-by-miniport";
inline constexpr const char* kSrbNeverCompleted = "srb-never-completed";
inline constexpr const char* kStartIoBeforeNextRequest = "startio-before-next-request";
inline constexpr const char* kCallOutsideCallback = "scsiport-call-outside-port-callback";
inline constexpr const char* kBadHwInitData = "scsiport-bad-initialization-data";
}  // namespace finding

// One ScsiPortLogError call, or an entry the port logs itself (SP_REQUEST_TIMEOUT when a
// request's time-out expires).
struct PortLogEntry {
  int port;                  // the adapter's port number
  const void* srb;           // the request named, or null
  UCHAR pathId, targetId, lun;
  ULONG errorCode;
  ULONG uniqueId;
};
std::vector<PortLogEntry> PortErrorLog();
void ClearPortErrorLog();

// Port timing: the time the port waits after an abort before it resets the bus (seconds).
struct PortSettings {
  ULONG abortWaitSeconds = 2;
  ULONG defaultTimeOutSeconds = 10;  // for requests whose TimeOutValue is 0
};
void SetPortSettings(const PortSettings& s);

// A logical unit the bus scan exposed.
struct LogicalUnitInfo {
  int port;
  UCHAR pathId, targetId, lun;
  UCHAR inquiry[36];
  PDEVICE_OBJECT pdo;
};
std::vector<LogicalUnitInfo> LogicalUnits();

// The SCSI identity strings Windows forms its device names from: vendor (8 characters),
// product (16) and revision (4), trailing blanks dropped, and characters a key name may
// not hold (blanks inside, controls, ',' and '\\') replaced by '_'.
std::string IdentityField(const UCHAR* bytes, size_t length);

// For transports built on the port (the USB mass-storage driver): runs `fn` as a port
// callback, under the port lock at DISPATCH_LEVEL, so that it may call ScsiPortNotification;
// the notifications are acted on when it returns. Answers false when `hwExtension` is not
// a live adapter.
bool RunAsPortCallback(PVOID hwExtension, const std::function<void()>& fn);
// Runs `fn` at PASSIVE_LEVEL when the adapter is removed, before the port ends the
// requests it still holds and frees the device extension (a transport stops its thread).
void AtAdapterRemoval(PVOID hwExtension, std::function<void()> fn);
// The device object below the adapter (the bus device the port was started on).
PDEVICE_OBJECT AdapterLowerDevice(PVOID hwExtension);

}  // namespace avplat::storage
