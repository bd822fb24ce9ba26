// An in-memory card behind the library's transfer calls, for the card module's own tests:
// it takes the command packets the module writes, keeps written blocks and answers detection
// and erases, without a machine or a driver.
#pragma once

#include <platform/wintypes.h>

#include <array>
#include <map>
#include <vector>

namespace cardtest {

struct FakeCard {
  // Detection answer.
  BYTE detectStatus = 0;
  ULONG sectors = 0;
  BYTE eraseUnit = 32;
  // Fails the transfer with this 0-based index (counting every write and read); -1: none.
  long failTransfer = -1;

  std::map<ULONG, std::array<BYTE, 512>> blocks;  // written blocks by number
  std::vector<ULONG> writtenBlocks;                // in the order written
  std::vector<std::vector<BYTE>> commands;         // every command packet
  long transfers = 0;
  // A progress value to watch: its highest value and whether it ever went down.
  const double* percent = nullptr;
  double highestPercent = 0;
  bool percentWentDown = false;
};

// The card the transfer calls reach; reset before each test.
FakeCard& Card();
void ResetCard();

}  // namespace cardtest
