// Mass-storage firmware: bulk-only transport (command block wrapper, data, status
// wrapper) carrying SCSI commands to a disk of 512-byte sectors.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "player_impl.h"

namespace avplayer {

namespace {
constexpr uint32_t kCbwSignature = 0x43425355;  // "USBC"
constexpr uint32_t kCswSignature = 0x53425355;  // "USBS"
constexpr uint8_t kGood = 0, kFailed = 1, kPhaseError = 2;

uint32_t Be16(const uint8_t* p) { return p[0] << 8 | p[1]; }
// The first byte is widened to unsigned before the shift; as an int, a value of 0x80 or more would
// reach the sign bit.
uint32_t Be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

std::string ScsiName(uint8_t op) {
  switch (op) {
    case 0x00: return "TEST_UNIT_READY";
    case 0x01: return "REZERO_UNIT";
    case 0x03: return "REQUEST_SENSE";
    case 0x12: return "INQUIRY";
    case 0x15: return "MODE_SELECT6";
    case 0x1A: return "MODE_SENSE6";
    case 0x1B: return "START_STOP_UNIT";
    case 0x1E: return "PREVENT_ALLOW_MEDIUM_REMOVAL";
    case 0x23: return "READ_FORMAT_CAPACITIES";
    case 0x25: return "READ_CAPACITY";
    case 0x28: return "READ10";
    case 0x2A: return "WRITE10";
    case 0x2F: return "VERIFY10";
    case 0x35: return "SYNCHRONIZE_CACHE";
    case 0x5A: return "MODE_SENSE10";
    default: return "SCSI_" + std::to_string(op);
  }
}

void PutText(uint8_t* dst, const std::string& text, size_t width) {
  for (size_t i = 0; i < width; ++i) dst[i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}
}  // namespace

// Drops the command in progress and its streams but keeps what belongs to the disk: pending unit
// attention, sense data, the removal lock and the ejected state. Endpoint halts are left for the
// host to clear.
void Player::Impl::MscReset() {
  const bool attention = msc.unitAttention;
  const uint8_t k = msc.senseKey, a = msc.asc, q = msc.ascq;
  const bool prevent = msc.preventRemoval, ejected = msc.ejected;
  msc = Msc{};
  msc.unitAttention = attention;
  msc.senseKey = k, msc.asc = a, msc.ascq = q;
  msc.preventRemoval = prevent, msc.ejected = ejected;
  in = InStream{};
  out = OutStream{};
  hung = false;
  current = nullptr;
  Wake();
}

// Builds the 13-byte status wrapper from tag, residue and status, so these must be final before
// the call. From here on the IN pipe delivers the wrapper, and the next command waits until it has
// been read.
void Player::Impl::MscQueueStatus() {
  msc.csw.assign(13, 0);
  PutLe(&msc.csw[0], kCswSignature, 4);
  PutLe(&msc.csw[4], msc.tag, 4);
  PutLe(&msc.csw[8], msc.residue, 4);
  msc.csw[12] = msc.status;
  msc.state = Msc::State::Status;
  if (current) {
    current->status = msc.status;
    if (msc.status == kFailed) {
      char buf[48];
      std::snprintf(buf, sizeof buf, "check condition %02X/%02X/%02X", msc.senseKey, msc.asc, msc.ascq);
      current->outcome = buf;
    } else if (msc.status == kPhaseError) {
      current->outcome = "phase error";
    }
  }
  Wake();
}

// Works in two steps. The switch decides what the command would move, in which direction and with
// what status; the code after it reconciles that with the length and direction the host announced.
// The caller has already validated the wrapper.
void Player::Impl::MscCommand(std::span<const uint8_t> cbw) {
  msc.tag = Le32(&cbw[4]);
  msc.hostLength = Le32(&cbw[8]);
  msc.hostIn = cbw[12] & 0x80;
  const uint8_t lun = cbw[13] & 0x0F;
  const uint8_t* cb = &cbw[15];
  const uint8_t op = cb[0];

  // What the command wants to move.
  bool devIn = true;
  uint64_t devLength = 0;
  uint8_t status = kGood;
  std::function<void(uint64_t, std::span<uint8_t>)> produce;
  std::function<void(uint64_t, std::span<const uint8_t>)> consume;
  // Zeroes the length as well, so a failed command moves no data and its status is not replaced by
  // a phase error below.
  auto fail = [&](uint8_t key, uint8_t asc, uint8_t ascq) {
    status = kFailed;
    msc.senseKey = key, msc.asc = asc, msc.ascq = ascq;
    devLength = 0;
  };
  auto reply = [&](std::vector<uint8_t> bytes, uint64_t allocation) {
    // The allocation length cuts a reply without making it an error.
    devLength = std::min<uint64_t>(bytes.size(), allocation);
    auto shared = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
    produce = [shared](uint64_t off, std::span<uint8_t> o) { std::copy_n(shared->begin() + off, o.size(), o.begin()); };
  };
  const bool medium = s.mediumPresent && !msc.ejected;
  const uint64_t sectors = s.diskSectors;

  // Sense data describes the latest command, so each new one clears it, except REQUEST SENSE,
  // which is there to fetch it.
  if (op != 0x03) msc.senseKey = msc.asc = msc.ascq = 0;
  if (lun != 0) {
    fail(0x05, 0x25, 0x00);
  } else if (msc.unitAttention && op != 0x03 && op != 0x12) {
    msc.unitAttention = false;
    fail(0x06, 0x29, 0x00);
  } else {
    switch (op) {
      case 0x00:  // TEST UNIT READY
      case 0x01:  // REZERO UNIT
        if (!medium) fail(0x02, 0x3A, 0x00);
        break;
      case 0x03: {  // REQUEST SENSE, fixed format
        std::vector<uint8_t> d(18, 0);
        d[0] = 0x70;
        d[2] = msc.senseKey;
        d[7] = 10;
        d[12] = msc.asc;
        d[13] = msc.ascq;
        // Reading the sense data consumes it.
        msc.senseKey = msc.asc = msc.ascq = 0;
        reply(std::move(d), cb[4]);
        break;
      }
      case 0x12: {  // INQUIRY
        const uint32_t allocation = cb[3] << 8 | cb[4];
        // This bit asks for a vital product data page instead of the standard data. Page 0x00
        // lists the two pages that exist, 0x00 and 0x80, the serial number.
        if (cb[1] & 1) {
          if (cb[2] == 0x00) {
            reply({0x00, 0x00, 0x00, 0x02, 0x00, 0x80}, allocation);
          } else if (cb[2] == 0x80) {
            std::vector<uint8_t> d(4 + s.serialNumber.size(), 0);
            d[1] = 0x80;
            d[3] = static_cast<uint8_t>(s.serialNumber.size());
            std::copy(s.serialNumber.begin(), s.serialNumber.end(), d.begin() + 4);
            reply(std::move(d), allocation);
          } else {
            fail(0x05, 0x24, 0x00);
          }
          break;
        }
        std::vector<uint8_t> d(96, 0);
        d[0] = 0x00;  // direct-access block device
        d[1] = 0x80;  // removable medium
        d[2] = 0x02;
        d[3] = 0x02;  // response data format
        // The additional length counts the bytes after this one: 96 - 5 = 91.
        d[4] = 96 - 5;
        PutText(&d[8], s.inquiryVendor, 8);
        PutText(&d[16], s.inquiryProduct, 16);
        PutText(&d[32], s.inquiryRevision, 4);
        std::copy(std::begin(s.inquiryVendorBytes), std::end(s.inquiryVendorBytes), d.begin() + 36);
        // Size in whole MiB, unless the settings give one: 256000 sectors make 125.
        const uint32_t mb = s.inquiryCapacityMb.value_or(static_cast<uint16_t>(sectors * 512 >> 20));
        // Written after the vendor bytes, which start at 36, so the capacity wins where they
        // overlap.
        PutBe(&d[41], mb, 2);
        reply(std::move(d), allocation);
        break;
      }
      case 0x15: {  // MODE SELECT(6): taken and ignored
        devIn = false;
        devLength = cb[4];
        consume = [](uint64_t, std::span<const uint8_t>) {};
        break;
      }
      case 0x1A:
      case 0x5A: {  // MODE SENSE
        const bool ten = op == 0x5A;
        // Masks off the two page-control bits, so current, changeable, default and saved values
        // all get the same answer.
        const uint8_t page = cb[2] & 0x3F;
        const size_t header = ten ? 8 : 4;
        std::vector<uint8_t> d(header, 0);
        // 0x3F asks for all pages, and the caching page is the only one; page 0 gets the bare
        // header.
        if (page == 0x08 || page == 0x3F) {  // caching page: no write cache
          std::vector<uint8_t> caching(20, 0);
          caching[0] = 0x08;
          caching[1] = 0x12;
          d.insert(d.end(), caching.begin(), caching.end());
        } else if (page != 0x00) {
          fail(0x05, 0x24, 0x00);
          break;
        }
        const uint8_t wp = s.writeProtected ? 0x80 : 0x00;
        // The length field does not count itself and is filled in only when the page has been
        // added: with the caching page it is 8 + 20 - 2 = 26 in the long form, 4 + 20 - 1 = 23 in
        // the short one.
        if (ten) {
          PutBe(&d[0], static_cast<uint32_t>(d.size() - 2), 2);
          d[3] = wp;
        } else {
          d[0] = static_cast<uint8_t>(d.size() - 1);
          d[2] = wp;
        }
        reply(std::move(d), ten ? Be16(&cb[7]) : cb[4]);
        break;
      }
      case 0x1B: {  // START STOP UNIT
        const bool loej = cb[4] & 0x02, start = cb[4] & 0x01;
        // Only the load/eject bit changes anything; a plain start or stop succeeds without effect.
        // Ejecting hides the medium from later commands, and loading brings it back.
        if (loej && !start) {
          if (msc.preventRemoval) fail(0x05, 0x53, 0x02);
          else msc.ejected = true;
        } else if (loej && start) {
          msc.ejected = false;
        }
        break;
      }
      case 0x1E:  // PREVENT ALLOW MEDIUM REMOVAL
        msc.preventRemoval = cb[4] & 0x01;
        break;
      case 0x23: {  // READ FORMAT CAPACITIES
        std::vector<uint8_t> d(12, 0);
        d[3] = 8;
        PutBe(&d[4], static_cast<uint32_t>(sectors), 4);
        // Answers without a medium too: code 2 means formatted medium, 3 no medium present.
        d[8] = medium ? 0x02 : 0x03;
        PutBe(&d[9], 512, 3);
        reply(std::move(d), Be16(&cb[7]));
        break;
      }
      case 0x25: {  // READ CAPACITY(10)
        if (!medium) {
          fail(0x02, 0x3A, 0x00);
          break;
        }
        std::vector<uint8_t> d(8, 0);
        // The address of the last sector, not the count: 256000 sectors report 255999.
        PutBe(&d[0], static_cast<uint32_t>(sectors - 1), 4);
        PutBe(&d[4], 512, 4);
        reply(std::move(d), 8);
        break;
      }
      case 0x28:
      case 0x2A:
      case 0x2F: {  // READ(10), WRITE(10), VERIFY(10)
        // 64-bit values, so lba + count cannot wrap past the range check.
        const uint64_t lba = Be32(&cb[2]), count = Be16(&cb[7]);
        if (!medium) {
          fail(0x02, 0x3A, 0x00);
          break;
        }
        if (lba + count > sectors) {
          fail(0x05, 0x21, 0x00);
          break;
        }
        if (op == 0x2A && s.writeProtected) {
          fail(0x07, 0x27, 0x00);
          break;
        }
        // VERIFY succeeds once the range is valid; no data is moved or compared.
        if (op == 0x2F) break;
        devLength = count * 512;
        AddBusy(count * s.diskSectorNs);
        const uint64_t base = lba * 512;
        if (op == 0x28) {
          produce = [this, base](uint64_t off, std::span<uint8_t> o) { disk->Read(base + off, o); };
        } else {
          devIn = false;
          consume = [this, base](uint64_t off, std::span<const uint8_t> d) { disk->Write(base + off, d); };
        }
        break;
      }
      case 0x35:  // SYNCHRONIZE CACHE
        disk->Flush();
        break;
      default:
        fail(0x05, 0x20, 0x00);
        break;
    }
  }
  if (current) current->dataBytes = devLength;

  // Match what the command moves with what the host announced.
  const uint64_t h = msc.hostLength;
  msc.status = status;
  msc.residue = 0;
  // The host expects no data phase, so a command that has data to move ends in a phase error
  // without moving it. A failed command keeps its own status.
  if (h == 0) {
    if (devLength != 0) msc.status = kPhaseError;
    MscQueueStatus();
    return;
  }
  // The host will read. A command that would take data instead halts the IN pipe, with the full
  // length as residue.
  if (msc.hostIn) {
    if (devLength != 0 && !devIn) {  // the host wants data, the command would take data
      haltIn = true;
      msc.status = kPhaseError;
      msc.residue = static_cast<uint32_t>(h);
      MscQueueStatus();
      return;
    }
    // Never more than the host asked for; if the command had more, the host still gets its share
    // and then a phase error.
    const uint64_t send = std::min(h, devLength);
    if (devLength > h) msc.status = kPhaseError;
    msc.residue = static_cast<uint32_t>(h - send);
    // A transfer shorter than announced ends by itself only with a short packet. With 64-byte
    // packets, 96 bytes for a 255-byte request end in one of 32, while 64 bytes for 512 would
    // leave the host waiting, so the pipe is halted after the data.
    msc.stallInAfterData = send < h && send % kPacket == 0;
    in = InStream{send, 0, produce};
    // A failed read command ends up here: the host sees a stall, clears it and then reads the
    // status wrapper.
    if (send == 0) {
      if (msc.stallInAfterData) haltIn = true;
      MscQueueStatus();
      return;
    }
    msc.state = Msc::State::Data;
    Wake();
    return;
  }
  if (devLength != 0 && devIn) {  // the host sends data, the command would send data
    haltOut = true;
    msc.status = kPhaseError;
    msc.residue = static_cast<uint32_t>(h);
    MscQueueStatus();
    return;
  }
  // The command needs more than the host will send, so nothing is accepted at all.
  if (devLength > h) {
    haltOut = true;
    msc.status = kPhaseError;
    msc.residue = static_cast<uint32_t>(h);
    MscQueueStatus();
    return;
  }
  msc.residue = static_cast<uint32_t>(h - devLength);
  const uint64_t take = devLength;
  auto sink = consume;
  // The full announced length is received so that the pipe stays in step, but only the first
  // `take` bytes reach the command. With 1024 announced and 512 wanted, the second half is dropped
  // and the residue is 512.
  out = OutStream{h, 0, [sink, take](uint64_t off, std::span<const uint8_t> d) {
                    if (!sink || off >= take) return;
                    sink(off, d.first(static_cast<size_t>(std::min<uint64_t>(d.size(), take - off))));
                  },
                  {}};
  msc.state = Msc::State::Data;
  Wake();
}

// Takes either a command wrapper or a chunk of write data, depending on the state. While data is
// due to the host or a status is unread, it answers NAK, so the host's next command waits.
Xfer Player::Impl::MscOut(std::span<const uint8_t> data) {
  if (msc.state == Msc::State::NeedReset || haltOut) return Xfer::Stall;
  if (hung) return Xfer::Nak;
  if (msc.state == Msc::State::Command) {
    LogEntry& e = NewEntry(std::vector<uint8_t>(data.begin(), data.begin() + std::min<size_t>(data.size(), 31)));
    // The length test comes first, so the other bytes are only read from a full wrapper. The
    // command length must be 1 to 16.
    if (data.size() != 31 || Le32(&data[0]) != kCbwSignature || (data[14] & 0x1F) == 0 || (data[14] & 0x1F) > 16) {
      e.name = "CBW?";
      EndCommand("refused: not a valid command block wrapper");
      // The packet itself is accepted, but both pipes now stall, and clearing the halts is not
      // enough: the NeedReset state stalls them until MscReset runs.
      msc.state = Msc::State::NeedReset;
      haltIn = haltOut = true;
      return Xfer::Ok;
    }
    e.name = ScsiName(data[15]);
    if (auto x = ApplyCommandFaults(MatchFaults(std::nullopt, data[15]))) return *x;
    MscCommand(data);
    return Xfer::Ok;
  }
  if (msc.state != Msc::State::Data || msc.hostIn) return Xfer::Nak;
  if (!active.firstTransferDone)
    if (auto fault = FirstTransferFault(haltOut, [this](bool st) { StopMscCommandForFault(st); })) return *fault;
  // Bytes beyond the announced length are discarded.
  const uint64_t n = std::min<uint64_t>(data.size(), out.total - out.pos);
  out.consume(out.pos, data.first(static_cast<size_t>(n)));
  out.pos += n;
  if (out.pos >= out.total) {
    // Clears the stream before the status is queued, so no finished data phase is left behind.
    out = OutStream{};
    MscQueueStatus();
  }
  return Xfer::Ok;
}

// After an injected stall the command still needs a status for the host to read once it has
// cleared the halt. Without a stall the command is left as it is.
void Player::Impl::StopMscCommandForFault(bool stalled) {
  if (!stalled) return;
  msc.status = kPhaseError;
  MscQueueStatus();
}

// Delivers either the status wrapper or the next chunk of read data. Reading the wrapper finishes
// the command and makes the device ready for the next one.
Xfer Player::Impl::MscIn(std::span<uint8_t> buffer, size_t& actual) {
  actual = 0;
  if (msc.state == Msc::State::NeedReset || haltIn) return Xfer::Stall;
  if (hung) return Xfer::Nak;
  if (msc.state == Msc::State::Status) {
    const size_t n = std::min(buffer.size(), msc.csw.size());
    std::copy_n(msc.csw.begin(), n, buffer.begin());
    actual = n;
    msc.state = Msc::State::Command;
    current = nullptr;
    Wake();
    return Xfer::Ok;
  }
  if (msc.state != Msc::State::Data || !msc.hostIn) return Xfer::Nak;
  bool cut = false;
  uint64_t n = std::min<uint64_t>(buffer.size(), in.total - in.pos);
  if (!active.firstTransferDone) {
    if (auto fault = FirstTransferFault(haltIn, [this](bool st) { StopMscCommandForFault(st); })) return *fault;
    if (active.shortReply && active.shortBytes < n) {
      n = active.shortBytes;
      cut = true;
    }
  }
  in.produce(in.pos, buffer.first(static_cast<size_t>(n)));
  // Offsets count from the start of the data phase, not of this chunk: offset 70 with in.pos 64
  // changes buffer[6].
  for (auto [off, mask] : active.flips)
    if (off >= in.pos && off < in.pos + n) buffer[static_cast<size_t>(off - in.pos)] ^= mask;
  in.pos += n;
  actual = static_cast<size_t>(n);
  if (cut) {
    // The undelivered rest counts as residue: a 512-byte phase cut after 100 bytes adds 412.
    // Moving pos to the end then closes the data phase.
    msc.residue += static_cast<uint32_t>(in.total - in.pos);
    in.pos = in.total;
  }
  if (in.pos >= in.total) {
    in = InStream{};
    // Set before MscQueueStatus wakes waiting transfers, so the host meets the stall before it can
    // read the status wrapper.
    if (msc.stallInAfterData) haltIn = true;
    MscQueueStatus();
  }
  return Xfer::Ok;
}

}  // namespace avplayer
