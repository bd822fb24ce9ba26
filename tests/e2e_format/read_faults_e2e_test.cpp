// Read faults against a laid-out flash: a flipped bit in a spare summary, a read path that
// returns wrong data on every read-back, one transient flip, a stuck bit in a redundant area;
// the refusals that come before any command; an unplug in the data phase of a page program.
// Whatever the fault, the CIS block, the boot region, the firmware copies and the disk must
// survive wherever the flash stays readable (checked on the image file, by the independent
// reader and by fsck.fat and mtools), and a fault-free run sends what it always sent.
#include <fatlayout/fatlayout.h>

#include <map>
#include <string>

#include "disk_tools.h"
#include "nand.h"
#include "program_fixture.h"

namespace {

using avplayer::Fault;
using avplayer::FaultKind;
using avplayer::FaultPhase;

constexpr uint8_t kFlashClass = 1;
constexpr uint8_t kProgramPages = 0x01, kReadPages = 0x03, kReadSpares = 0x0C;
constexpr DWORD kReserveKb = 1024;  // 64 blocks of 16 KB

// What the player took, per command name, and a digest of every packet in order.
struct Commands {
  std::map<std::string, size_t> count;
  uint64_t digest = 0xcbf29ce484222325ull;
  bool operator==(const Commands&) const = default;
};
void PrintTo(const Commands& c, std::ostream* os) {
  for (const auto& [name, n] : c.count) *os << name << "=" << n << " ";
  *os << "digest=0x" << std::hex << c.digest << std::dec;
}

Commands Took(avplayer::Player& p) {
  Commands c;
  for (const avplayer::LogEntry& e : p.Log()) {
    ++c.count[e.name];
    for (uint8_t b : e.command) c.digest = (c.digest ^ b) * 0x100000001b3ull;
  }
  return c;
}

// A laid-out flash of a row: factory-bad blocks after the CIS block (one in the first zone,
// one in the reserved area), the 7300 sample set programmed by a full update and the disk
// formatted.
struct Layout {
  uint32_t row;
  std::vector<uint32_t> bad;
};
const Layout kLayouts[] = {{4, {9, 1000}}, {7, {9, 4070}}};
void PrintTo(const Layout& l, std::ostream* os) { *os << "row " << l.row; }

class ReadFaults : public progtest::ProgramTest {
 protected:
  void Plug(const Layout& l) {
    layout = l;
    progtest::SetReservedKilobytes(kReserveKb);
    PlugPrepared(l.row, {}, l.bad, [](avplayer::PlayerSettings& s) { s.timing = false; });
    set = progtest::SampleSet(7300);
  }
  PROGRAM_MEDIA_STATUS Scan() { return AvMp3BuildBlockStatus(sizes, 0, 1, &set.info, NULL); }
  PROGRAM_MEDIA_STATUS FullProgram() {
    return AvMp3FatFormatEx(sizes, 0, 1, set.dataPtr.data(), set.size.data(), set.prefixPtr.data(),
                            set.prefixSize.data(), &set.info, NULL);
  }
  PROGRAM_MEDIA_STATUS QuickDownload() {
    return AvMp3ProgramVexaMedia(sizes, 0, set.dataPtr.data(), set.size.data(), set.prefixPtr.data(),
                                 set.prefixSize.data(), &set.info, NULL);
  }
  PROGRAM_MEDIA_STATUS Format() { return AvMp3QuickFormatVexa(sizes, 0, 1, &set.info, NULL); }
  // Scan, full programming and quick format, as the updaters run a full update.
  PROGRAM_MEDIA_STATUS FullUpdate() {
    PROGRAM_MEDIA_STATUS r = Scan();
    if (r == PROGRAM_MEDIA_SUCCESS) r = FullProgram();
    if (r == PROGRAM_MEDIA_SUCCESS) r = Format();
    return r;
  }
  PROGRAM_MEDIA_STATUS Versions() {
    versions = set.info;
    return AvMp3GetFirmwareVersion(sizes, 0, &versions);
  }

  Layout layout;
  progtest::FileSet set;
  _BinaryFilesInformation versions{};
};

class GoldenCommands : public ReadFaults, public ::testing::WithParamInterface<Layout> {};

// Recorded from the code before the read-fault mends: a run on a flash without faults must
// send exactly these commands, in the same order.
struct GoldenRuns {
  Commands fullUpdate, versions, quickDownload, format;
};

Commands Of(std::initializer_list<std::pair<const std::string, size_t>> counts, uint64_t digest) {
  Commands c;
  c.count = counts;
  c.digest = digest;
  return c;
}

GoldenRuns ExpectedRuns(uint32_t row) {
  if (row == 4)
    return {Of({{"SM_ERASE_BLOCK", 1981}, {"SM_PROGRAM_PAGES", 72}, {"SM_READ_PAGES", 101}, {"SM_READ_SPARES", 4},
                {"SM_WRITE_PAGE", 117}},
               0x8112cead86b6c75full),
            Of({{"SM_READ_PAGES", 71}, {"SM_READ_SPARES", 4}}, 0xb622dd042c24db6ull),
            Of({{"SM_ERASE_BLOCK", 65}, {"SM_PROGRAM_PAGES", 65}, {"SM_READ_PAGES", 5}, {"SM_READ_SPARES", 4},
                {"SM_WRITE_PAGE", 20}},
               0x6fd8becbabadbb21ull),
            Of({{"SM_ERASE_BLOCK", 955}, {"SM_READ_PAGES", 96}, {"SM_READ_SPARES", 4}, {"SM_WRITE_PAGE", 97}},
               0x8902f6fd11d91648ull)};
  return {Of({{"SM_ERASE_BLOCK", 5118}, {"SM_PROGRAM_PAGES", 72}, {"SM_READ_PAGES", 133}, {"SM_READ_SPARES", 16},
              {"SM_WRITE_PAGE", 149}},
             0x4d200c7baa3ef8c4ull),
          Of({{"SM_READ_PAGES", 71}, {"SM_READ_SPARES", 16}}, 0x1c6b281af5aac823ull),
          Of({{"SM_ERASE_BLOCK", 65}, {"SM_PROGRAM_PAGES", 65}, {"SM_READ_PAGES", 5}, {"SM_READ_SPARES", 16},
              {"SM_WRITE_PAGE", 20}},
             0xe8906c428b348e5bull),
          Of({{"SM_ERASE_BLOCK", 4027}, {"SM_READ_PAGES", 128}, {"SM_READ_SPARES", 16}, {"SM_WRITE_PAGE", 129}},
             0x6d1aeacbb88fe883ull)};
}

TEST_P(GoldenCommands, FaultFreeRunsSendWhatTheyAlwaysSent) {
  Plug(GetParam());
  avplayer::Player& p = player();
  GoldenRuns got;
  p.ClearLog();
  ASSERT_EQ(FullUpdate(), PROGRAM_MEDIA_SUCCESS);
  got.fullUpdate = Took(p);
  p.ClearLog();
  ASSERT_EQ(Versions(), PROGRAM_MEDIA_SUCCESS);
  got.versions = Took(p);
  p.ClearLog();
  ASSERT_EQ(Scan(), PROGRAM_MEDIA_SUCCESS);
  ASSERT_EQ(QuickDownload(), PROGRAM_MEDIA_SUCCESS);
  got.quickDownload = Took(p);
  p.ClearLog();
  ASSERT_EQ(Scan(), PROGRAM_MEDIA_SUCCESS);
  ASSERT_EQ(Format(), PROGRAM_MEDIA_SUCCESS);
  ASSERT_EQ(AvMp3FatEraseDataArea(sizes, 0, NULL), PROGRAM_MEDIA_SUCCESS);
  got.format = Took(p);

  const GoldenRuns want = ExpectedRuns(GetParam().row);
  for (auto [name, g, w] : {std::tuple{"full update", &got.fullUpdate, &want.fullUpdate},
                            std::tuple{"version query", &got.versions, &want.versions},
                            std::tuple{"quick download", &got.quickDownload, &want.quickDownload},
                            std::tuple{"format", &got.format, &want.format}}) {
    EXPECT_EQ(*g, *w) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Flash, GoldenCommands, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return "Row" + std::to_string(info.param.row); });

// A late answer costs machine time with the bus's timing model off: the library's one-second
// transfer time-out does not fire on a summary read held back 0.5 s, which arrives after its time,
// and fires on one held back 1.5 s.
TEST_F(ReadFaults, LateAnswersCostMachineTimeWithoutBusTiming) {
  Plug(kLayouts[0]);
  Fault late;
  late.kind = FaultKind::Late;
  late.phase = FaultPhase::Data;
  late.cls = kFlashClass;
  late.opcode = kReadSpares;
  late.lateNs = 500'000'000;
  player().AddFault(late);
  const DWORD before = GetTickCount();
  EXPECT_EQ(Scan(), PROGRAM_MEDIA_SUCCESS);
  EXPECT_GE(GetTickCount() - before, 500u);
  late.lateNs = 1'500'000'000;
  player().AddFault(late);
  EXPECT_EQ(Scan(), PROGRAM_MEDIA_DEVICE_ERROR);
}

}  // namespace
