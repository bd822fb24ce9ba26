/*
 * Prepares a player, its registry reserve and the library's connection for format tests. The steps
 * build on each other: plug the player, open it to fill sizes, then scan with those sizes.
 */
#include "format_rig.h"

namespace e2e {

avplayer::Player& FormatRig::PlugRow(uint32_t row, std::vector<uint32_t> factoryBad) {
  avplayer::PlayerSettings s = rig::PlayerForRow(row);
  s.timing = false;
  s.factoryBadBlocks = std::move(factoryBad);
  return PlugPlayer(s);
}

void FormatRig::SetReserveKiloBytes(DWORD kiloBytes) {
  HKEY key = NULL;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Generic\\QRV5170 Digital Audio Player\\Params", 0, NULL, 0,
                            KEY_ALL_ACCESS, NULL, &key, NULL),
            ERROR_SUCCESS);
  // An expectation, not an assertion, so a failed write still reaches RegCloseKey.
  EXPECT_EQ(RegSetValueExA(key, "TotalKiloBytesReserved", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&kiloBytes),
                           sizeof kiloBytes),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

void FormatRig::Open() {
  ASSERT_TRUE(AvMp3OpenDriverEx(0, DEVICE_STATUS_NORMAL));
  // Registered before the size query, so a failed assertion there still frees and closes.
  AtTearDown([] {
    AvMp3FreeMemoryDevice(0);
    AvMp3CloseDriver();
  });
  ULONG failed = 1;
  ASSERT_EQ(AvMp3GetFlashSizes(sizes, &failed), ACCESS_DEVICE_SUCCESS);
}

void FormatRig::OpenAndScan() {
  Open();
  // A fatal assertion in Open returns from Open alone; without this check the scan would run after
  // a failed open or size query.
  if (HasFatalFailure()) return;
  ASSERT_EQ(AvMp3BuildBlockStatus(sizes, 0, 1, &files, NULL), PROGRAM_MEDIA_SUCCESS);
}

size_t FormatRig::Commands(const std::string& name) {
  size_t n = 0;
  for (const avplayer::LogEntry& e : player().Log())
    if (e.name == name) ++n;
  return n;
}

_USER_DATA FormatRig::UserData() {
  _USER_DATA data{};
  EXPECT_TRUE(AvMp3DDGetStatus(&data));
  return data;
}

}  // namespace e2e
