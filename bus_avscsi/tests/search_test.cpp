// The player side of the adapter search, run by the probe driver on PlayUsb's child in place
// of the SCSI port: a normal player is found ready; a player in recovery mode gets its
// recovery image from the installation folder and comes back as a normal player whose next
// search succeeds; missing and corrupt recovery files leave it in recovery mode.
#include <gtest/gtest.h>

#include <windows.h>


#include <srecimage/srecimage.h>

#include "avscsi/adapter.h"
#include "avscsi/objects.h"
#include "child_probe.h"
#include "fwgen/fwgen.h"
#include "ntos/kernel.h"
#include "install_files.h"
#include "usbfn_fixture.h"

namespace {

using avplat::OsIdentity;
using avscsitest::kFolder;
using avscsitest::kParams;
using avplat::usb::UsbBus;
using avplat::usb::WireKind;
using avscsi::SearchResult;
using usbtest::Probe;


struct SearchRecord {
  SearchResult result;
  UCHAR ready;
  ULONG unit;
  ULONG chipId;
};

class SearchTest : public usbtest::UsbFnTest {
 protected:
  explicit SearchTest(OsIdentity os = OsIdentity::Win98) : UsbFnTest(os) {}
  void SetUp() override {
    UsbFnTest::SetUp();
    BindPlayUsb();
    Probe() = usbtest::ChildProbeState{};
    usbtest::InstallChildProbe();
    // The probe's start runs the adapter search in an extension of its own, which it frees
    // at once when the search fails and at the removal otherwise, as the port does.
    Probe().startAction = [this] {
      auto* ext = static_cast<PAvDeviceExtension>(ExAllocatePoolWithTag(NonPagedPool, sizeof(AvDeviceExtension), 'tseT'));
      RtlZeroMemory(ext, sizeof(*ext));
      SearchResult r = AvSearchAdapter(ext);
      searches_.push_back({r, ext->Ready, ext->Unit, ext->ChipId});
      if (r == SearchResult::Found)
        live_.push_back(ext);
      else
        ExFreePoolWithTag(ext, 'tseT');
    };
    Probe().removeAction = [this] {
      for (auto* ext : live_) ExFreePoolWithTag(ext, 'tseT');
      live_.clear();
    };
    auto& r = machine().Registry();
    r.Create(kParams);
    r.SetString(kParams, "Install Folder", kFolder);
  }

  void WriteFile(const std::string& rel, const std::string& text) { avscsitest::WriteInstallFile(rel, text); }
  static std::string RecoveryText(size_t words, char badChecksum = 0) {
    fwgen::DspFileOptions o;
    o.memorySpaces = "4";
    o.words = words;
    o.seed = 77;
    o.badChecksum = badChecksum;
    return fwgen::MakeDspFile(o);
  }
  static std::vector<uint8_t> ExpectedImage(const std::string& text) {
    std::vector<uint8_t> work(text.size() + 4096, 0);
    ULONG length = 0;
    EXPECT_TRUE(BuildSRecordImage(SRECORD_BUILDER_MINIPORT, text.data(), (ULONG)text.size(), nullptr, 0, work.data(),
                                  (ULONG)work.size(), &length));
    work.resize(length);
    return work;
  }
  std::vector<size_t> ImagePieces() {
    std::vector<size_t> out;
    for (const auto& r : UsbBus::Get().WireLog())
      if (r.kind == WireKind::BulkOut && r.result == avplat::usb::Xfer::Ok) out.push_back(r.data.size());
    return out;
  }
  static avplayer::PlayerSettings RecoveryPlayer() {
    avplayer::PlayerSettings s;
    s.mode = avplayer::PlayerMode::Recovery;
    s.modeAfterRecovery = avplayer::PlayerMode::Normal;
    return s;
  }

  std::vector<SearchRecord> searches_;
  std::vector<PAvDeviceExtension> live_;
};

class Search98Test : public SearchTest {};
class SearchOsTest : public SearchTest, public ::testing::WithParamInterface<OsIdentity> {
 protected:
  SearchOsTest() : SearchTest(GetParam()) {}
};

TEST_P(SearchOsTest, ANormalPlayerIsFoundReadyOnItsUnit) {
  ASSERT_NE(Plug(), 0u);
  ASSERT_EQ(searches_.size(), 1u);
  EXPECT_EQ(searches_[0].result, SearchResult::Found);
  EXPECT_EQ(searches_[0].ready, 1);
  EXPECT_EQ(searches_[0].unit, 0u);
}

INSTANTIATE_TEST_SUITE_P(Systems, SearchOsTest, ::testing::Values(OsIdentity::Win98, OsIdentity::WinMe, OsIdentity::Win2000),
                         avplat::testing::OsParamName);

TEST_F(Search98Test, ARecoveryModePlayerGetsItsImageAndComesBackAsANormalPlayer) {
  const std::string text = RecoveryText(12000);  // an image of more than two pieces
  WriteFile("dcc.s", text);
  avplayer::PlayerSettings s = RecoveryPlayer();
  auto player = std::make_shared<avplayer::Player>(s);
  players_.push_back(player);
  UsbBus::Get().ClearWireLog();
  ASSERT_NE(UsbBus::Get().Plug(player), 0u);
  ASSERT_EQ(searches_.size(), 1u);
  EXPECT_EQ(searches_[0].result, SearchResult::Error);
  EXPECT_EQ(searches_[0].ready, 0);
  EXPECT_EQ(searches_[0].chipId >> 16, 0xA7C3u);  // the USB ids, never 7310: the 7300 file
  const std::vector<uint8_t> expected = ExpectedImage(text);
  ASSERT_GT(expected.size(), 2u * 16896);
  std::vector<size_t> pieces = ImagePieces();
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], 16896u);
  EXPECT_EQ(pieces[1], 16896u);
  EXPECT_EQ(pieces[2], expected.size() - 2 * 16896);
  EXPECT_EQ(player->LastRecoveryImage(), expected);

  // The recovery firmware restarts the player, which attaches again: a new child, a new
  // search, which finds it in normal mode.
  Sleep(3000);
  avplat::ntos::WaitForPnpIdle();
  ASSERT_EQ(searches_.size(), 2u);
  EXPECT_EQ(searches_[1].result, SearchResult::Found);
  EXPECT_EQ(searches_[1].ready, 1);
}

TEST_F(Search98Test, MissingOrCorruptRecoveryFilesLeaveThePlayerInRecoveryMode) {
  for (int round = 0; round < 2; ++round) {
    if (round == 1) WriteFile("dcc.s", RecoveryText(600, '1'));  // one bad S1 checksum
    UsbBus::Get().ClearWireLog();
    uint32_t port = Plug(RecoveryPlayer());
    ASSERT_NE(port, 0u);
    ASSERT_EQ(searches_.size(), (size_t)round + 1);
    EXPECT_EQ(searches_.back().result, SearchResult::Error);
    EXPECT_TRUE(ImagePieces().empty());  // nothing written to the player
    Sleep(3000);
    avplat::ntos::WaitForPnpIdle();
    EXPECT_EQ(searches_.size(), (size_t)round + 1);  // it stays, in recovery mode
    // Power changes still reach the registered link, which no longer knows the freed adapter.
    EXPECT_EQ(avplat::ntos::Standby(), STATUS_SUCCESS);
    EXPECT_EQ(avplat::ntos::Resume(), STATUS_SUCCESS);
    UsbBus::Get().Unplug(port);
    avplat::ntos::WaitForPnpIdle();
  }
}

TEST_F(Search98Test, TheRegistryNamesTheRecoveryFileOfThe7300Set) {
  const std::string named = RecoveryText(900);
  WriteFile("rec\\x.s", named);
  WriteFile("dcc.s", RecoveryText(300));
  auto& r = machine().Registry();
  const std::string sub = std::string(kParams) + "\\7300";
  r.Create(sub);
  r.SetDword(sub, "RecoveryFileNumber", 3);
  r.SetString(sub, "File3_Name", "rec\\x.s");
  auto player = std::make_shared<avplayer::Player>(RecoveryPlayer());
  players_.push_back(player);
  ASSERT_NE(UsbBus::Get().Plug(player), 0u);
  EXPECT_EQ(player->LastRecoveryImage(), ExpectedImage(named));
}

TEST_F(Search98Test, ANumberWithoutItsNameFallsBackToTheDefaultFile) {
  const std::string text = RecoveryText(300);
  WriteFile("dcc.s", text);
  auto& r = machine().Registry();
  const std::string sub = std::string(kParams) + "\\7300";
  r.Create(sub);
  r.SetDword(sub, "RecoveryFileNumber", 4);
  auto player = std::make_shared<avplayer::Player>(RecoveryPlayer());
  players_.push_back(player);
  ASSERT_NE(UsbBus::Get().Plug(player), 0u);
  EXPECT_EQ(player->LastRecoveryImage(), ExpectedImage(text));
}

TEST_F(Search98Test, APathThatDoesNotFitIsRefusedInsteadOfCut) {
  WriteFile("dcc.s", RecoveryText(300));
  auto& r = machine().Registry();
  const std::string sub = std::string(kParams) + "\\7300";
  r.Create(sub);
  r.SetDword(sub, "RecoveryFileNumber", 1);
  r.SetString(sub, "File1_Name", std::string(2020, 'a'));  // fits the value buffer; with the folder, not the path
  UsbBus::Get().ClearWireLog();
  ASSERT_NE(Plug(RecoveryPlayer()), 0u);
  ASSERT_EQ(searches_.size(), 1u);
  EXPECT_EQ(searches_[0].result, SearchResult::Error);
  EXPECT_TRUE(ImagePieces().empty());
}

}  // namespace
