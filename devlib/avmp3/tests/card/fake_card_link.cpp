/*
 * Stands in for the library's transfer calls by decoding command packets against global state that
 * lives until ResetCard. AvMp3DDWrite treats a buffer as a command unless a block write was
 * announced before it, in which case the buffer is that block's data. A recognised command leaves
 * a reply packet in g_reply, which one AvMp3DDRead consumes. TransactData chains the two phases,
 * so a failing command ends the exchange before its data phase.
 */
#include "fake_card_link.h"

#include <cmdproto/cmdproto.h>

#include <cstring>
#include <optional>

#include "AvMp3.h"

namespace cardtest {
namespace {

FakeCard g_card;
std::vector<BYTE> g_reply;             // reply of the last command, for the next read
std::optional<ULONG> g_dataOutBlock;   // block of an announced write data phase

// Runs once per transfer, so watched progress is sampled between card operations. With
// failTransfer 9, block writes use two transfers each, so index 9 is the fifth write's data, and
// transfers ends at 10.
bool Fail() {
  if (g_card.percent != nullptr) {
    if (*g_card.percent < g_card.highestPercent) g_card.percentWentDown = true;
    if (*g_card.percent > g_card.highestPercent) g_card.highestPercent = *g_card.percent;
  }
  return g_card.transfers++ == g_card.failTransfer;
}

}  // namespace

FakeCard& Card() { return g_card; }

void ResetCard() {
  g_card = FakeCard{};
  g_reply.clear();
  g_dataOutBlock.reset();
}

}  // namespace cardtest

using namespace cardtest;

int AvMp3DDWrite(unsigned char* buffer, ULONG length) {
  if (Fail()) return 0;
  if (g_dataOutBlock) {
    if (length != 512) return 0;
    std::memcpy(g_card.blocks[*g_dataOutBlock].data(), buffer, 512);
    g_card.writtenBlocks.push_back(*g_dataOutBlock);
    g_dataOutBlock.reset();
    return 1;
  }
  g_card.commands.emplace_back(buffer, buffer + length);
  DecodedCommand command;
  if (DecodeDeviceCommand(buffer, length, &command) != CMD_DECODE_OK) return 0;
  g_reply.assign(REPLY_PACKET_SIZE, 0);
  switch (command.Opcode) {
    case MMCOP_DETECT: {
      MmcDetectReply detect = {};
      detect.Status = g_card.detectStatus;
      detect.Sectors = g_card.sectors;
      detect.EraseUnit = g_card.eraseUnit;
      EncodeMmcDetectReply(g_reply.data(), REPLY_PACKET_SIZE, detect);
      return 1;
    }
    case MMCOP_ERASE:
      EncodeMmcReply(g_reply.data(), REPLY_PACKET_SIZE, 0, nullptr, 0);
      return 1;
    case MMCOP_WRITE_BLOCK:
      // The packet carries a byte address: 1024 becomes block 2.
      g_dataOutBlock = command.Address / 512;
      return 1;
    default:
      return 0;
  }
}

int AvMp3DDRead(unsigned char* buffer, ULONG length) {
  // Fail comes first so that a read without a reply still counts as a transfer.
  if (Fail() || g_reply.empty() || length > g_reply.size()) return 0;
  std::memcpy(buffer, g_reply.data(), length);
  g_reply.clear();
  return 1;
}

namespace avmp3 {
int TransactData(const BYTE* command, ULONG commandLength, BYTE* data, ULONG dataLength, bool toDevice) {
  if (!AvMp3DDWrite(const_cast<BYTE*>(command), commandLength)) return 0;
  return toDevice ? AvMp3DDWrite(data, dataLength) : AvMp3DDRead(data, dataLength);
}
int Transact(const BYTE* command, ULONG commandLength, BYTE* reply, ULONG replyLength) {
  return TransactData(command, commandLength, reply, replyLength, false);
}
}  // namespace avmp3
