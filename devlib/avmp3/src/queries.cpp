// The library's small queries on the command protocol: the firmware's command-set
// versions, the power word and the chip model.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "avmp3_internal.h"

namespace avmp3 {
namespace {

constexpr ULONG kWordReplyBytes = 3;

// Holds 0 until QueryDccVersion stores a version, and goes back to 0 when a later query fails. It
// is atomic, so SmartMediaVersion can read it without a lock.
std::atomic<ULONG> g_smartMediaVersion{0};

// Takes no lock itself: AvMp3GetPowerStatus holds the library lock around it. power may be null
// and is written only after both the exchange and the decoding succeed.
int QueryPowerStatus(ULONG* power) {
  BYTE command[DEVICE_COMMAND_MAX_LENGTH];
  BYTE reply[kWordReplyBytes] = {};
  const ULONG length = EncodeCheckPower(command, sizeof command);
  ULONG word = 0;
  if (!Transact(command, length, reply, sizeof reply) || !DecodeWordReply(reply, sizeof reply, &word)) return 0;
  if (power != NULL) *power = word;
  return 1;
}

}  // namespace

ULONG SmartMediaVersion() { return g_smartMediaVersion.load(); }

int QueryVersions(BYTE reply[VERSIONS_REPLY_SIZE]) {
  BYTE command[DEVICE_COMMAND_MAX_LENGTH];
  const ULONG length = EncodeGetVersions(command, sizeof command);
  return Transact(command, length, reply, VERSIONS_REPLY_SIZE);
}

int GetVersions(ULONG* system, ULONG* smartMedia, ULONG* mmc) {
  BYTE reply[VERSIONS_REPLY_SIZE] = {};
  VersionsReply versions;
  // The outputs are stored only after a complete decode, so a failed query leaves the caller's
  // values alone. AvMp3GetChipId passes null for the versions it does not need.
  if (!QueryVersions(reply) || !DecodeVersionsReply(reply, sizeof reply, &versions)) return 0;
  StoreVersions(versions, system, smartMedia, mmc);
  return 1;
}

void QueryDccVersion() {
  ULONG version = 0;
  BYTE reply[VERSIONS_REPLY_SIZE] = {};
  VersionsReply versions;
  if (QueryVersions(reply) && DecodeVersionsReply(reply, sizeof reply, &versions))
    FirstVersion(versions, VERSION_TAG_SMARTMEDIA, &version);
  // Stored on failure too: version is still 0 then and replaces the value of an earlier query.
  g_smartMediaVersion.store(version);
  char text[64];
  std::snprintf(text, sizeof text, "Smartmedia DCC Version: %x\n", static_cast<unsigned>(version));
  OutputDebugStringA(text);
}

}  // namespace avmp3

using namespace avmp3;

ULONG AvMp3GetChipId(unsigned char mode) {
  if (mode != 1) {
    LibraryLockGuard lock;
    return AvMp3DDGetChipId();
  }
  // The chip-revision command exists from system command set 0x101 on; a device that
  // cannot answer it is taken for the later chip.
  ULONG systemVersion = 0;
  // The order matters: systemVersion means something only once GetVersions has succeeded, and the
  // revision command must not go to a command set without it. A device at 0x100 gets its answer
  // here, after one exchange.
  if (!GetVersions(&systemVersion, NULL, NULL) || !ChipRevisionSupported(systemVersion)) return CHIP_MODEL_7310;
  BYTE command[DEVICE_COMMAND_MAX_LENGTH];
  BYTE reply[kWordReplyBytes] = {};
  const ULONG length = EncodeGetChipRevision(command, sizeof command);
  ULONG revision = 0;
  if (!Transact(command, length, reply, sizeof reply) || !DecodeWordReply(reply, sizeof reply, &revision))
    return CHIP_MODEL_7310;
  return ChipModelFromRevision(revision);
}

ACCESS_DEVICE_STATUS AvMp3GetPowerStatus(ULONG* power) {
  LibraryLockGuard lock;
  return QueryPowerStatus(power) ? ACCESS_DEVICE_SUCCESS : ACCESS_DEVICE_FAILED;
}
