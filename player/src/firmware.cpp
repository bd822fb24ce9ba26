// The normal firmware: the device command protocol on the bulk pipes. Each command is
// one OUT transfer of 3 to 24 bytes (little-endian 24-bit words; byte 0 opcode, byte 1
// class, byte 2 direction), followed by exactly one reply or data phase.
#include <algorithm>
#include <initializer_list>
#include <optional>

#include "player_impl.h"

namespace avplayer {

namespace {
constexpr uint8_t kDirIn = 0x80;
constexpr uint8_t kDirOut = 0x40;

// Rounds up to whole packets: with 64-byte packets, 528 bytes take 9.
uint64_t Packets(uint64_t bytes) { return (bytes + kPacket - 1) / kPacket; }

// In the three name functions null marks an opcode as unknown, and FirmwareCommand then refuses
// it, so a new command needs an entry here as well as a handler.
const char* SystemName(uint8_t op) {
  switch (op) {
    case 0x03: return "GET_VERSIONS";
    case 0x0A: return "CHECK_POWER";
    case 0x0C: return "GET_CHIP_REVISION";
    default: return nullptr;
  }
}
const char* FlashName(uint8_t op) {
  switch (op) {
    case 0x00: return "SM_WRITE_PAGE";
    case 0x01: return "SM_PROGRAM_PAGES";
    case 0x03: return "SM_READ_PAGES";
    case 0x04: return "SM_ERASE_BLOCK";
    case 0x06: return "SM_READ_ID";
    case 0x0C: return "SM_READ_SPARES";
    case 0x0D: return "SM_READ_SERIAL";
    default: return nullptr;
  }
}
const char* CardName(uint8_t op) {
  static const char* names[] = {"MMC_DETECT",      "MMC_READ_STATUS", "MMC_READ_CID",    "MMC_READ_OCR",
                                "MMC_READ_CSD",    "MMC_PROGRAM_CSD", "MMC_READ_BLOCK",  "MMC_READ_MULTIPLE",
                                "MMC_WRITE_BLOCK", "MMC_WRITE_MULTIPLE", "MMC_ERASE",     "MMC_READ_SERIAL"};
  return op < 12 ? names[op] : nullptr;
}
// The direction byte that strict checking expects. Commands that return 0 here still send a reply;
// the byte is simply zero in their packets.
uint8_t CardDirection(uint8_t op) {
  switch (op) {
    case 0x02: case 0x03: case 0x04: case 0x06: case 0x07: return kDirIn;
    case 0x05: case 0x08: case 0x09: case 0x0A: return kDirOut;
    default: return 0;
  }
}
uint8_t FlashDirection(uint8_t op) {
  switch (op) {
    case 0x03: case 0x06: case 0x0C: return kDirIn;
    case 0x00: case 0x01: case 0x04: return kDirOut;
    default: return 0;
  }
}
}  // namespace

// The first pair with the tag wins. A missing tag yields 0, which counts as older than any version
// and so hides the commands that need a newer one.
uint32_t Player::Impl::VersionOf(uint32_t tag) const {
  for (const VersionPair& v : s.versions)
    if (v.tag == tag) return v.value;
  return 0;
}

// Runs one command packet: it logs the packet, names the command, applies injected faults, checks
// the layout and parameters, and then queues a reply or opens a data phase. Refusals stall the OUT
// pipe. Several failures, such as a missing card on a register read, are reported in the reply's
// status word instead.
Xfer Player::Impl::FirmwareCommand(std::span<const uint8_t> pkt) {
  LogEntry& e = NewEntry(std::vector<uint8_t>(pkt.begin(), pkt.begin() + std::min<size_t>(pkt.size(), 64)));
  // The OUT halt outlives the command; Control() lifts it on CLEAR_FEATURE, SET_CONFIGURATION or
  // SET_INTERFACE.
  auto refuse = [&](const std::string& why) {
    haltOut = true;
    EndCommand("refused: " + why);
    AbortCommand();
    return Xfer::Stall;
  };
  if (pkt.size() < 3) {
    e.name = "?";
    // No class byte can be relied on in so short a packet, so faults are matched by opcode alone,
    // with 0 for an empty packet.
    if (auto x = ApplyCommandFaults(MatchFaults(std::nullopt, pkt.empty() ? 0 : pkt[0]))) return *x;
    return refuse("packet shorter than a command word");
  }
  const uint8_t op = pkt[0], cls = pkt[1], dir = pkt[2];
  const uint32_t sysVersion = VersionOf(0), smVersion = VersionOf(1), mmcVersion = VersionOf(2);

  const char* name = nullptr;
  if (cls == 0) name = SystemName(op);
  // Commands that came with later firmware are unknown to older versions: 0x0C needs system
  // version 0x101, flash 0x0D needs 0x102, and card 0x0B anything above 0x100.
  if (cls == 0 && op == 0x0C && sysVersion < 0x101) name = nullptr;
  if (cls == 1) name = FlashName(op);
  if (cls == 1 && op == 0x0D && smVersion < 0x102) name = nullptr;
  if (cls == 2) name = CardName(op);
  if (cls == 2 && op == 0x0B && mmcVersion <= 0x100) name = nullptr;
  e.name = name ? name : "?";

  // Comes before the unknown-command check, so a fault can also be set on an opcode this firmware
  // does not know. A returned value ends the command here.
  if (auto x = ApplyCommandFaults(MatchFaults(cls, op))) return *x;
  if (!name) return refuse("unknown command");

  // Packet checks: the exact length, the direction byte, and the bytes that carry no
  // parameter. Without strict checking only the length that holds the parameters counts.
  auto layout = [&](size_t len, uint8_t wantDir, std::initializer_list<int> zeros) -> std::optional<std::string> {
    if (!s.strict) {
      if (pkt.size() < len) return "packet of " + std::to_string(pkt.size()) + " bytes, needs " + std::to_string(len);
      return std::nullopt;
    }
    if (pkt.size() != len)
      return "packet of " + std::to_string(pkt.size()) + " bytes, expected " + std::to_string(len);
    if (dir != wantDir) return "direction byte " + std::to_string(dir) + ", expected " + std::to_string(wantDir);
    for (int z : zeros)
      if (pkt[z] != 0) return "byte " + std::to_string(z) + " is not zero";
    return std::nullopt;
  };
  // A parameter rule that only strict mode enforces. Without it the value goes on unchanged, so
  // limits that must hold in both modes are tested separately with refuse().
  auto field = [&](bool ok, const char* what) -> std::optional<std::string> {
    if (ok || !s.strict) return std::nullopt;
    return std::string(what);
  };
// A macro because it has to return from FirmwareCommand itself. The do-while makes it one
// statement, which the unbraced if/else in the card block commands depends on.
#define CHECK(expr)                          \
  do {                                       \
    if (auto why = (expr)) return refuse(*why); \
  } while (0)

  // ---- system commands ----
  if (cls == 0) {
    CHECK(layout(3, 0, {}));
    std::vector<uint8_t> r;
    if (op == 0x03) {
      r.assign(64, 0);
      // The stated count can be set apart from the list, so the two may differ in the reply.
      uint32_t count = s.versionCount.value_or(static_cast<uint32_t>(s.versions.size()));
      PutLe(&r[0], count, 3);
      // Ten pairs of two 3-byte words end at 3 + 6 x 10 = 63, the most that fits the 64-byte
      // reply.
      for (size_t i = 0; i < s.versions.size() && i < 10; ++i) {
        PutLe(&r[3 + 6 * i], s.versions[i].tag, 3);
        PutLe(&r[6 + 6 * i], s.versions[i].value, 3);
      }
    } else {
      const uint32_t word = op == 0x0A ? s.powerWord : s.chipRevision;
      r.assign(3, 0);
      PutLe(&r[0], word, 3);
      e.status = word;
    }
    StartReply(std::move(r));
    return Xfer::Ok;
  }

  // ---- flash commands ----
  if (cls == 1) {
    NandFlash& flash = *this->nand;
    const NandGeometry& g = flash.Geometry();
    const uint32_t ppb = g.pagesPerBlock;
    // Flash firmware up to version 0x100 has no direction codes, so strict mode then expects 0 for
    // each flash command.
    const uint8_t want = op == 0x0D ? 0 : (smVersion > 0x100 ? FlashDirection(op) : 0);
    const bool present = s.readIdStatus == 0;
    // A 32-bit address over two 24-bit words: the first holds the low 24 bits, the low byte of the
    // second the top 8. Bytes 00 42 00 01 give 0x01004200.
    auto address = [&] { return Le24(&pkt[3]) | uint32_t{pkt[6]} << 24; };

    // Handled ahead of the media test, because READ_ID is how the host learns that no flash is
    // there: it gets a nonzero status rather than a stall.
    if (op == 0x06 || op == 0x0D) {  // READ_ID, READ_SERIAL
      CHECK(layout(6, want, {4, 5}));
      const uint8_t chip = pkt[3];
      std::vector<uint8_t> r;
      if (op == 0x06) {
        r.assign(7, 0);
        // Only chip 0 exists; another number reports status 1, and the ID bytes stay zero for any
        // nonzero status.
        const uint32_t status = chip != 0 ? 1 : s.readIdStatus;
        PutLe(&r[0], status, 3);
        if (status == 0) {
          r[3] = s.nandMaker;
          r[4] = s.nandDevice;
          r[6] = s.nandSerialFlag;
        }
        e.status = status;
      } else {
        // 61 is what remains of the 64-byte reply after the length word; a longer serial is cut.
        const size_t n = std::min<size_t>(s.nandSerial.size(), 61);
        r.assign(64, 0);
        r[0] = static_cast<uint8_t>(n);
        std::copy_n(s.nandSerial.begin(), n, r.begin() + 3);
      }
      StartReply(std::move(r));
      return Xfer::Ok;
    }

    if (!present) return refuse("no flash media");
    const uint32_t a = address();
    CHECK(field(a % kPageDataBytes == 0, "address is not on a page boundary"));
    // Without strict checking an unaligned address is rounded down to its page.
    const uint64_t page = a / kPageDataBytes;

    if (op == 0x00) {  // WRITE_PAGE
      CHECK(layout(15, want, {7, 8, 11, 13, 14}));
      CHECK(field(Le16(&pkt[9]) == kPageBytes, "page size is not 528"));
      CHECK(field(pkt[12] == 0, "no such chip"));
      if (page >= g.Pages()) return refuse("address beyond the flash");
      // Both callbacks share the buffer, which has to outlive this call. The page is programmed
      // once, after all its bytes have arrived, so an interrupted transfer leaves the flash as it
      // was.
      auto buf = std::make_shared<std::vector<uint8_t>>(kPageBytes);
      StartOut(
          kPageBytes, [buf](uint64_t off, std::span<const uint8_t> d) { std::copy(d.begin(), d.end(), buf->begin() + off); },
          [this, buf, page] {
            // The command was already accepted, so a failure shows up only in the log entry, if
            // there still is one.
            if (!nand->ProgramPage(page, *buf) && current) current->outcome = "program failed";
            AddBusy(s.pageProgramNs);
          });
      return Xfer::Ok;
    }

    if (op == 0x01 || op == 0x03) {  // PROGRAM_PAGES, READ_PAGES
      CHECK(layout(21, want, {7, 8, 19, 20}));
      const uint32_t count = Le24(&pkt[12]);
      const uint32_t packets = Le24(&pkt[15]);
      CHECK(field(Le24(&pkt[9]) == kPageBytes, "page size is not 528"));
      CHECK(field(packets == Packets(uint64_t{count} * kPageBytes), "packet count does not match the pages"));
      CHECK(field(pkt[18] == 0, "no such chip"));
      // With 32 pages per block, 3 pages from page 30 give 30 + 3 = 33 and are refused in strict
      // mode. Otherwise a run may cross into the next block.
      CHECK(field(page % ppb + count <= ppb, "pages cross a block boundary"));
      // Holds in both modes and limits the page buffer to one block's worth.
      if (count == 0 || count > ppb) return refuse("page count " + std::to_string(count));
      if (page + count > g.Pages()) return refuse("pages beyond the flash");
      e.dataBytes = uint64_t{count} * kPageBytes;
      if (op == 0x03) {
        // The reply is whole packets: one 528-byte page in 64-byte packets is 9 packets or 576
        // bytes, the last 48 of them zero. Without strict checking the host's own packet count
        // decides the length.
        const uint64_t total = (s.strict ? Packets(uint64_t{count} * kPageBytes) : packets) * kPacket;
        // Sized for the larger of the two, since ReadPages fills every requested page even when
        // the host asked for fewer packets, and the transfer may read beyond the pages.
        auto buf = std::make_shared<std::vector<uint8_t>>(std::max<uint64_t>(total, uint64_t{count} * kPageBytes), 0);
        // The pages are read now, so the transfer sends their contents as of the command.
        flash.ReadPages(page, count, *buf);
        AddBusy(uint64_t{count} * s.pageReadNs);
        StartIn(total, [buf](uint64_t off, std::span<uint8_t> o) { std::copy_n(buf->begin() + off, o.size(), o.begin()); });
        return Xfer::Ok;
      }
      auto buf = std::make_shared<std::vector<uint8_t>>(size_t{count} * kPageBytes);
      StartOut(
          buf->size(), [buf](uint64_t off, std::span<const uint8_t> d) { std::copy(d.begin(), d.end(), buf->begin() + off); },
          [this, buf, page, count] {
            // Programs all pages in one go after the last byte; the result is the number of pages
            // that failed.
            const uint32_t failed = nand->ProgramPages(page, count, *buf);
            if (failed && current) current->outcome = "program failed on " + std::to_string(failed) + " pages";
            AddBusy(uint64_t{count} * s.pageProgramNs);
          });
      return Xfer::Ok;
    }

    if (op == 0x04) {  // ERASE_BLOCK
      CHECK(layout(15, want, {7, 8, 11, 13, 14}));
      CHECK(field(Le16(&pkt[9]) == ppb, "pages per block do not match the flash"));
      CHECK(field(page % ppb == 0, "address is not the start of a block"));
      CHECK(field(pkt[12] == 0, "no such chip"));
      if (page >= g.Pages()) return refuse("address beyond the flash");
      // Without strict checking an address inside a block erases the block that contains it.
      const uint32_t status = flash.EraseBlock(static_cast<uint32_t>(page / ppb));
      AddBusy(s.blockEraseNs);
      std::vector<uint8_t> r(6, 0);
      PutLe(&r[0], status, 3);
      // The fail bit repeats the outcome of the first word, in the form of a flash status byte.
      r[3] = static_cast<uint8_t>(0xC0 | (status ? 1 : 0));  // ready, not protected, fail bit
      e.status = status;
      if (status) e.outcome = "erase failed";
      StartReply(std::move(r));
      return Xfer::Ok;
    }

    if (op == 0x0C) {  // READ_SPARES
      CHECK(layout(24, want, {7, 8, 22, 23}));
      const uint32_t count = Le24(&pkt[12]);
      const uint32_t blockBytes = Le24(&pkt[15]);
      const uint32_t packets = Le24(&pkt[18]);
      CHECK(field(Le24(&pkt[9]) == kPageBytes, "page size is not 528"));
      CHECK(field(blockBytes == ppb * kPageDataBytes, "block size does not match the flash"));
      CHECK(field(packets == Packets(uint64_t{count} * 6), "packet count does not match the blocks"));
      CHECK(field(page % ppb == 0, "address is not the start of a block"));
      CHECK(field(pkt[21] == 0, "no such chip"));
      // Each block yields 6 bytes, so 0x4200 (16896) bytes allow at most 2816 blocks per command.
      if (count == 0 || uint64_t{count} * 6 > 0x4200) return refuse("block count " + std::to_string(count));
      if (page >= g.Pages()) return refuse("address beyond the flash");
      // In strict mode this is the flash's own block size. Otherwise the host's block size sets
      // the distance between summaries, unless it is zero or not a whole number of pages.
      const uint64_t stridePages = blockBytes && blockBytes % kPageDataBytes == 0 ? blockBytes / kPageDataBytes : ppb;
      const uint64_t total = (s.strict ? Packets(uint64_t{count} * 6) : packets) * kPacket;
      // Zero-filled, so bytes after the last summary pad the final packet. As with page reads, it
      // must cover both the summaries and the transfer length.
      auto buf = std::make_shared<std::vector<uint8_t>>(std::max<uint64_t>(total, uint64_t{count} * 6), 0);
      for (uint32_t i = 0; i < count; ++i) {
        const uint64_t p = page + i * stridePages;
        flash.ReadSpareSummary(static_cast<uint32_t>(std::min<uint64_t>(p / ppb, g.blocks)),
                              std::span<uint8_t>(buf->data() + size_t{i} * 6, 6));
      }
      AddBusy(uint64_t{count} * s.pageReadNs);
      e.dataBytes = total;
      StartIn(total, [buf](uint64_t off, std::span<uint8_t> o) { std::copy_n(buf->begin() + off, o.size(), o.begin()); });
      return Xfer::Ok;
    }
    return refuse("unknown command");
  }

  // ---- card commands ----
  const uint8_t want = CardDirection(op);
  // Evaluated before the layout is checked, hence the length test ahead of pkt[3]. A card number
  // other than 0 looks the same as an empty slot.
  const bool here = pkt.size() > 3 && pkt[3] == 0 && card->Present();
  std::vector<uint8_t> r;
  // Builds a reply of one status word and logs the same value.
  auto status = [&](uint8_t st) {
    r.assign(3, 0);
    r[0] = st;
    e.status = st;
  };
  switch (op) {
    case 0x00: {  // DETECT
      CHECK(layout(6, want, {4, 5}));
      // The reply is a status word followed by the card's data, each field starting on a 3-byte
      // word boundary. Without a card only the 1 in the first byte is set.
      r.assign(16, 0);
      r[0] = here ? 0 : 1;
      if (here) {
        const CardSettings& c = card->Settings();
        PutLe(&r[3], c.sectors, 4);
        r[9] = c.info;
        r[12] = c.eraseUnit;
        r[15] = c.serialFlag;
      }
      e.status = r[0];
      break;
    }
    case 0x01: {  // READ_STATUS
      CHECK(layout(6, want, {4, 5}));
      r.assign(3, 0);
      // There is no separate status for a missing card; the word is then simply 0.
      if (here) PutLe(&r[0], card->Settings().status, 2);
      break;
    }
    case 0x02:
    case 0x04: {  // READ_CID, READ_CSD
      CHECK(layout(6, want, {4, 5}));
      // A 16-byte register after the status word ends at byte 18; 21 bytes round that up to seven
      // whole words.
      r.assign(21, 0);
      r[0] = here ? 0 : 1;
      if (here && op == 0x02) std::copy(card->Cid().begin(), card->Cid().end(), r.begin() + 3);
      if (here && op == 0x04) std::copy(card->Csd().begin(), card->Csd().end(), r.begin() + 3);
      e.status = r[0];
      break;
    }
    case 0x03: {  // READ_OCR
      CHECK(layout(6, want, {4, 5}));
      r.assign(9, 0);
      r[0] = here ? 0 : 1;
      if (here) PutLe(&r[3], card->Settings().ocr, 4);
      e.status = r[0];
      break;
    }
    case 0x05: {  // PROGRAM_CSD
      CHECK(layout(24, want, {4, 5, 22, 23}));
      // The register sits in bytes 6 to 21, and later READ_CSD commands return it. The card's
      // capacity does not change with it.
      if (here) card->SetCsd(pkt.subspan(6, 16));
      status(here ? 0 : 1);
      break;
    }
    case 0x06:
    case 0x07:
    case 0x08:
    case 0x09: {  // block reads and writes
      const bool multiple = op == 0x07 || op == 0x09;
      if (multiple) CHECK(layout(15, want, {4, 5, 10, 11, 14}));
      else CHECK(layout(12, want, {4, 5, 10, 11}));
      const uint32_t byteAddress = Le32(&pkt[6]);
      // The single-block forms carry no count, so their packet is one word shorter.
      const uint32_t count = multiple ? Le16(&pkt[12]) : 1;
      CHECK(field(byteAddress % 512 == 0, "address is not on a block boundary"));
      CHECK(field(count != 0, "block count 0"));
      if (!here) return refuse("no card");
      const uint64_t first = byteAddress / 512;
      // Checked for the whole transfer up front, since the callbacks below ignore the results of
      // ReadAt and WriteAt.
      if (first + count > card->Sectors()) return refuse("blocks beyond the card");
      const uint64_t base = first * 512, total = uint64_t{count} * 512;
      e.dataBytes = total;
      AddBusy(uint64_t{count} * s.cardBlockNs);
      // Unlike flash pages, card data is not buffered: each chunk goes directly between the pipe
      // and the card, so a write that stops early keeps the blocks already received.
      if (op == 0x06 || op == 0x07) {
        StartIn(total, [this, base](uint64_t off, std::span<uint8_t> o) { card->ReadAt(base + off, o); });
      } else {
        StartOut(total, [this, base](uint64_t off, std::span<const uint8_t> d) { card->WriteAt(base + off, d); }, {});
      }
      return Xfer::Ok;
    }
    case 0x0A: {  // ERASE
      CHECK(layout(18, want, {4, 5, 10, 11, 16, 17}));
      const uint32_t firstAddress = Le32(&pkt[6]), lastAddress = Le32(&pkt[12]);
      // Addresses are those of the first and last block, both included: 0 and 15872 erase blocks 0
      // to 31. Unaligned or invalid ranges give status 1 instead of a stall, and Erase is not
      // called for unaligned ones.
      bool ok = here && firstAddress % 512 == 0 && lastAddress % 512 == 0 &&
                card->Erase(firstAddress / 512, lastAddress / 512);
      if (ok) AddBusy((lastAddress / 512 - firstAddress / 512 + 1) * s.cardBlockNs);
      status(ok ? 0 : 1);
      break;
    }
    case 0x0B: {  // READ_SERIAL
      CHECK(layout(6, want, {4, 5}));
      const std::string& serial = card->Settings().serial;
      // A missing card gives length 0 and an all-zero reply.
      const size_t n = here ? std::min<size_t>(serial.size(), 61) : 0;
      r.assign(64, 0);
      r[0] = static_cast<uint8_t>(n);
      std::copy_n(serial.begin(), n, r.begin() + 3);
      break;
    }
    default:
      return refuse("unknown command");
  }
#undef CHECK
  // Reached by the commands that only answer; block transfers have returned with their data phase
  // open.
  StartReply(std::move(r));
  return Xfer::Ok;
}

}  // namespace avplayer
