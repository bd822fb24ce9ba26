// The flash target end to end on a Windows 98 machine: a flash laid out with the device
// library's page builders (bad blocks, the CIS block, data blocks, a logical block written
// twice) is mapped by the miniport; READ CAPACITY reports the logical format's size and
// READ(10) returns the pages' data, corrected where one bit flipped and refused where two did;
// ranges that wrap or end beyond the disk are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <media/page.h>

#include "avscsi_install.h"
#include "install_files.h"
#include "platform/scsiport.h"
#include "srb_op.h"
#include "usbfn_fixture.h"

namespace {

using avplat::OsIdentity;
using avscsitest::StartSrb;

constexpr UCHAR kAutosenseError = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
constexpr uint32_t kPagesPerBlock = 32;  // the player's default 16 MB flash
constexpr uint32_t kLogicalBlocks = 1000;

std::vector<BYTE> Pattern(uint32_t seed) {
  std::vector<BYTE> data(512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = (BYTE)(seed * 31 + i * 7 + (i >> 8));
  return data;
}

class FlashTarget98Test : public usbtest::UsbFnTest {
 protected:
  FlashTarget98Test() : UsbFnTest(OsIdentity::Win98) {}
  void SetUp() override {
    UsbFnTest::SetUp();
    BindPlayUsb();
    auto& r = machine().Registry();
    r.Create(avscsitest::kParams);
    r.SetString(avscsitest::kParams, "Install Folder", avscsitest::kFolder);
    avscsi::InstallMiniport(machine(), std::string("1"));
  }
  PDEVICE_OBJECT Unit0() {
    for (auto& u : avplat::storage::LogicalUnits())
      if (u.targetId == 0) return u.pdo;
    return nullptr;
  }
  void Program(uint32_t block, uint32_t page, const std::vector<BYTE>& data, USHORT logical) {
    BYTE raw[528];
    AssembleDataPage(raw, data.data(), logical);
    ASSERT_TRUE(PlayerAt(0).Flash().ProgramPage((uint64_t)block * kPagesPerBlock + page, raw));
  }
  // Bits cleared in a programmed page's data (programming only clears bits).
  void ClearBits(uint32_t block, uint32_t page, size_t byte, BYTE mask) {
    std::vector<BYTE> raw(528, 0xFF);
    raw[byte] = (BYTE)~mask;
    ASSERT_TRUE(PlayerAt(0).Flash().ProgramPage((uint64_t)block * kPagesPerBlock + page, raw));
  }
  std::unique_ptr<avscsitest::SrbOp> Read(uint32_t first, uint16_t count, ULONG length) {
    auto op = StartSrb(Unit0(), {0x28, 0, (UCHAR)(first >> 24), (UCHAR)(first >> 16), (UCHAR)(first >> 8),
                                 (UCHAR)first, 0, (UCHAR)(count >> 8), (UCHAR)count, 0},
                       SRB_FUNCTION_EXECUTE_SCSI, 10, length);
    EXPECT_TRUE(op->Wait(5000));
    return op;
  }
  // READ CAPACITY until the map is built (the build itself reports a media change).
  std::pair<uint32_t, uint32_t> Capacity() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto op = StartSrb(Unit0(), {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SRB_FUNCTION_EXECUTE_SCSI, 10, 8);
      EXPECT_TRUE(op->Wait(5000));
      if (op->srb.SrbStatus == SRB_STATUS_SUCCESS) {
        auto be = [&](int at) {
          return (uint32_t)op->data[at] << 24 | op->data[at + 1] << 16 | op->data[at + 2] << 8 | op->data[at + 3];
        };
        return {be(0), be(4)};
      }
      EXPECT_EQ(op->srb.SrbStatus, kAutosenseError);
      EXPECT_EQ(op->sense[2] & 0x0F, 6);  // media changed: the new map
      EXPECT_EQ(op->sense[12], 0x28);
    }
    std::string log;
    for (const avplayer::LogEntry& e : PlayerAt(0).Log()) {
      log += e.name + " " + e.outcome + " :";
      for (auto b : e.command) log += " " + std::to_string(b);
      log += "\n";
    }
    ADD_FAILURE() << "the map was never built; ppb " << PlayerAt(0).Flash().Geometry().pagesPerBlock << " blocks " << PlayerAt(0).Flash().Geometry().blocks << "; the player saw:\n" << log;
    return {0, 0};
  }
};

TEST_F(FlashTarget98Test, TheMapOfALaidOutFlashServesCapacityAndReads) {
  avplayer::PlayerSettings s;
  s.nandGeometry = avplayer::NandGeometryForRow(4);  // 16 MB, as the flash identifies itself
  s.factoryBadBlocks = {0, 7};
  ASSERT_NE(Plug(s), 0u);
  ASSERT_NE(Unit0(), nullptr);
  // Block 0 is bad, block 1 (erased, valid) is the CIS block, block 2 holds logical block 0,
  // blocks 10 and 20 both logical block 5 (the later one counts).
  for (uint32_t p = 0; p < kPagesPerBlock; ++p) Program(2, p, Pattern(p), 0);
  Program(10, 0, Pattern(900), 5);
  for (uint32_t p = 0; p < kPagesPerBlock; ++p) Program(20, p, Pattern(500 + p), 5);
  Program(3, 0, Pattern(77), 1);
  Program(3, 1, std::vector<BYTE>(512, 0xFF), 1);
  Program(3, 2, std::vector<BYTE>(512, 0xFF), 1);

  auto [last, size] = Capacity();
  EXPECT_EQ(last, kPagesPerBlock * kLogicalBlocks - 1);
  EXPECT_EQ(size, 512u);

  auto first = Read(0, 1, 512);
  ASSERT_EQ(first->srb.SrbStatus, SRB_STATUS_SUCCESS);
  EXPECT_EQ(0, memcmp(first->data, Pattern(0).data(), 512));

  auto later = Read(5 * kPagesPerBlock + 3, 1, 512);
  ASSERT_EQ(later->srb.SrbStatus, SRB_STATUS_SUCCESS);
  EXPECT_EQ(0, memcmp(later->data, Pattern(503).data(), 512));

  // Sectors 30 to 33: two pages of logical block 0, two of logical block 1.
  auto span = Read(30, 4, 4 * 512);
  ASSERT_EQ(span->srb.SrbStatus, SRB_STATUS_SUCCESS);
  EXPECT_EQ(0, memcmp(span->data, Pattern(30).data(), 512));
  EXPECT_EQ(0, memcmp(span->data + 512, Pattern(31).data(), 512));
  EXPECT_EQ(0, memcmp(span->data + 1024, Pattern(77).data(), 512));
  EXPECT_EQ(span->data[1536], 0xFF);

  // One flipped bit is corrected; two in one half are a medium error, never wrong data.
  ClearBits(3, 1, 100, 0x10);
  auto one = Read(kPagesPerBlock + 1, 1, 512);
  ASSERT_EQ(one->srb.SrbStatus, SRB_STATUS_SUCCESS);
  EXPECT_EQ(one->data[100], 0xFF);
  ClearBits(3, 2, 100, 0x11);
  auto two = Read(kPagesPerBlock + 2, 1, 512);
  EXPECT_EQ(two->srb.SrbStatus, kAutosenseError);
  EXPECT_EQ(two->sense[2] & 0x0F, 3);

  // Ranges: wrapping, beyond the end, empty, above the transfer buffer.
  struct Case {
    uint32_t first;
    uint16_t count;
    ULONG length;
    UCHAR status;
  };
  const uint32_t cap = last + 1;
  for (const Case& c : {Case{0xFFFFFFFFu, 2, 1024, SRB_STATUS_INVALID_REQUEST},
                        Case{0xFFFFFFFFu, 1, 512, SRB_STATUS_INVALID_REQUEST},
                        Case{cap, 1, 512, SRB_STATUS_INVALID_REQUEST},
                        Case{cap - 1, 2, 1024, SRB_STATUS_INVALID_REQUEST},
                        Case{cap - 1, 1, 512, SRB_STATUS_SUCCESS},
                        Case{0, 0, 0, SRB_STATUS_SUCCESS},
                        Case{0, 2, 512, SRB_STATUS_INVALID_REQUEST},
                        Case{0, 129, 129 * 512, SRB_STATUS_INVALID_REQUEST},
                        Case{8 * kPagesPerBlock, 128, 128 * 512, SRB_STATUS_SUCCESS}}) {
    auto op = Read(c.first, c.count, c.length);
    EXPECT_EQ(op->srb.SrbStatus, c.status) << c.first << " + " << c.count;
  }
}

}  // namespace
