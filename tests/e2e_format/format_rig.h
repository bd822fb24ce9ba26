// The rig for the media format: a player on the bus with a flash of a chosen row, the device
// library's connection, the flash sizes and the block scan, and the commands the player saw.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "AvMp3.h"
#include "rig/rig.h"

namespace e2e {

class FormatRig : public rig::RigTest {
 protected:
  // A player whose flash is row `row`, device timing off (the format's device time is free on
  // the virtual clock anyway; the CPU time is what counts).
  avplayer::Player& PlugRow(uint32_t row, std::vector<uint32_t> factoryBad = {});
  // "TotalKiloBytesReserved" under the installation's Params key.
  void SetReserveKiloBytes(DWORD kiloBytes);
  // Opens the player's normal device (host lock set) and reads the flash sizes into sizes.
  void Open();
  // Open, then the block scan.
  void OpenAndScan();
  PROGRAM_MEDIA_STATUS Format(int internal = 1) { return AvMp3QuickFormatVexa(sizes, 0, internal, &files, NULL); }

  // Commands the player took with this name ("SM_ERASE_BLOCK") since its log was cleared.
  size_t Commands(const std::string& name);
  _USER_DATA UserData();

  ULONG sizes[1] = {FLASH_SIZE_NONE};
  BinaryFilesInformation files{};

 private:
  static constexpr ULONG FLASH_SIZE_NONE = 36;
};

}  // namespace e2e
