// The recovery download end to end: a player waiting in recovery mode, reached through the
// recovery-mode driver on Windows 98 and 2000, gets the image of the install folder's
// recovery file in 4096-byte pieces and comes back as a normal player.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "AvMp3.h"
#include "dccdownload/DccDownloader.h"
#include "fwgen/fwgen.h"
#include "platform/sched.h"
#include "recdrv_install.h"
#include "rig/rig.h"
#include "srecimage/srecimage.h"
#include "sysinfo/SysInfo.h"

namespace {

using avplat::OsIdentity;
using avplayer::PlayerMode;
using avplayer::PlayerSettings;
using rig::Bytes;

constexpr uint64_t kMs = 1'000'000;
constexpr const char* kInstallFolder = "C:\\Program Files\\Generic\\QRV5170";

std::string SampleRecoveryText() {
  std::ifstream f(AV_SAMPLE_FIRMWARE_DIR "/7300/dcc.s", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A recovery file whose image is `words` 24-bit words in records of `perRecord` words.
std::string RecoveryText(size_t words, size_t perRecord) {
  fwgen::DspFileOptions o;
  o.words = words;
  o.wordsPerRecord = perRecord;
  return fwgen::MakeDspFile(o);
}

// The image the recovery builder makes of `text`, built independently of the download.
Bytes ImageOf(const std::string& text) {
  Bytes work(text.size() * 3);
  ULONG length = 0;
  EXPECT_TRUE(BuildSRecordImage(SRECORD_BUILDER_RECOVERY_DOWNLOAD, text.data(), (ULONG)text.size(), nullptr, 0,
                                work.data(), (ULONG)work.size(), &length));
  work.resize(length);
  return work;
}

class DccDownload : public rig::RigTestWithOs {
 protected:
  void SetUp() override {
    RigTestWithOs::SetUp();
    avrec::InstallRecoveryDriver(machine());
    ASSERT_EQ(avrec::StartRecoveryDriver(), 0);
    AtTearDown([] { AvMp3CloseDriver(); });
    g_dccPercent = 0;
    CreateDirectoryA("C:\\Program Files", nullptr);
    CreateDirectoryA("C:\\Program Files\\Generic", nullptr);
    CreateDirectoryA(kInstallFolder, nullptr);
    PutRegistryString(PARAMS_KEY_PATH, PARAMS_INSTALL_FOLDER, kInstallFolder);
  }

  void WriteInstallFile(const std::string& name, const std::string& content) const {
    WriteHostFile(std::string(kInstallFolder) + "\\" + name, content);
  }

  // A "7300" set of the registry whose recovery file is number `recovery` of two.
  void PutRecoverySet(const std::string& sub, const std::string& name, DWORD recovery) {
    const std::string key = std::string(PARAMS_KEY_PATH) + "\\" + sub;
    PutRegistryNumber(key, "NumberOfBinaryFiles", 2);
    for (int i = 1; i <= 2; ++i) {
      const std::string n = "File" + std::to_string(i) + "_";
      PutRegistryString(key, (n + "Name").c_str(), i == 2 ? name : "Kerlo.s");
      PutRegistryString(key, (n + "Description").c_str(), "x");
      BYTE tag = (BYTE)i;
      PutRegistryValue(key, (n + "Tag").c_str(), REG_BINARY, &tag, 1);
      PutRegistryNumber(key, (n + "FormatType").c_str(), 1);
    }
    PutRegistryNumber(key, "BootManagerFileNumber", 1);
    PutRegistryNumber(key, "RecoveryFileNumber", recovery);
    PutRegistryNumber(key, "PlayerFileNumber", 1);
  }

  PlayerSettings RecoveryPlayer(uint16_t pid = 0x7300) {
    PlayerSettings s;
    s.nandGeometry = avplayer::NandGeometry{0, 16, 64};
    s.productId = pid;
    s.mode = PlayerMode::Recovery;
    return s;
  }

  // The completed bulk OUT transfers: sizes and wire times (ms).
  struct Piece {
    size_t bytes;
    uint64_t ms;
  };
  std::vector<Piece> Pieces() {
    std::vector<Piece> out;
    for (const avplat::usb::WireRecord& r : WireLog())
      if (r.kind == avplat::usb::WireKind::BulkOut && r.result == avplat::usb::Xfer::Ok)
        out.push_back({r.data.size(), r.timeNs / kMs});
    return out;
  }

  // As the recovery dialog waits: once a second, up to `seconds`.
  static bool WaitUntilReady(CDccDownloader& d, int seconds) {
    for (int i = 0; i < seconds; ++i) {
      Sleep(1000);
      if (d.IsPlayerReady()) return true;
    }
    return false;
  }
};

// ---- the download --------------------------------------------------------------------------

TEST_P(DccDownload, SampleImageReachesTheRomInPiecesAndThePlayerComesBack) {
  avplayer::Player& p = PlugPlayer(RecoveryPlayer());
  const std::string text = SampleRecoveryText();
  ASSERT_FALSE(text.empty());
  WriteInstallFile("dcc.s", text);  // no "7300" subkey: the built-in set names "dcc.s"
  const Bytes image = ImageOf(text);
  ASSERT_GT(image.size(), 4096u);
  ClearWireLog();

  CDccDownloader d;
  ASSERT_TRUE(d.Succeeded());
  EXPECT_EQ(g_dccPercent, 100);
  EXPECT_EQ(p.LastRecoveryVerdict(), "good");
  EXPECT_EQ(p.LastRecoveryImage(), image);
  std::vector<Piece> pieces = Pieces();
  ASSERT_EQ(pieces.size(), (image.size() + 4095) / 4096);
  for (size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_EQ(pieces[i].bytes, 4096u);
  EXPECT_EQ(pieces.back().bytes, image.size() - 4096 * (pieces.size() - 1));
  // The connection is closed: a second recovery open would find the device free again, but
  // the player has taken its image and is leaving the bus.
  EXPECT_FALSE(AvMp3CloseDriver());

  EXPECT_TRUE(WaitUntilReady(d, 300));
  EXPECT_EQ(p.Mode(), PlayerMode::Normal);
}

// Pieces of 4096 bytes, the remainder last (a whole 4096 when there is none), the first at
// once, 250 ms between pieces and 750 ms before the last (500 ms when it is the only one).
TEST_P(DccDownload, PieceSizesAndTimes) {
  struct Case {
    size_t words, perRecord;
  };
  // Images are whole 24-bit words: 15 + records x (6 + 3 x words per record) bytes: 231 (one
  // piece), 4065 (one), 8115 (two), 12288 (three whole pieces), 23055 (six).
  size_t plugged = 0;
  for (Case c : {Case{64, 16}, Case{450, 1}, Case{900, 1}, Case{3995, 84}, Case{7500, 84}}) {
    SCOPED_TRACE(testing::Message() << c.words << " words");
    PlugPlayer(RecoveryPlayer());
    const std::string text = RecoveryText(c.words, c.perRecord);
    WriteInstallFile("dcc.s", text);
    const Bytes image = ImageOf(text);
    ClearWireLog();
    g_dccPercent = 0;
    const uint64_t start = avplat::Scheduler::Get().Now() / kMs;

    CDccDownloader d;
    EXPECT_TRUE(d.Succeeded());
    std::vector<Piece> pieces = Pieces();
    const size_t n = (image.size() + 4095) / 4096;
    ASSERT_EQ(pieces.size(), n);
    size_t total = 0;
    for (size_t i = 0; i < n; ++i) {
      total += pieces[i].bytes;
      if (i + 1 < n) {
        EXPECT_EQ(pieces[i].bytes, 4096u);
      }
      const uint64_t expected = i + 1 < n ? 250 * i : (n == 1 ? 500 : 250 * (n - 2) + 750);
      // Each bulk write takes its few transfer milliseconds on top of the pauses.
      EXPECT_GE(pieces[i].ms - start, expected) << "piece " << i;
      EXPECT_LT(pieces[i].ms - start, expected + 20 * (i + 1)) << "piece " << i;
    }
    EXPECT_EQ(total, image.size());
    if (c.words == 3995) {
      EXPECT_EQ(image.size(), 12288u);
    }
    UnplugPlayer(plugged++);
    Sleep(100);
  }
}

// A piece that fails ends the download there: no success, and the progress keeps the
// value it had reached (15 after the build, one step per piece written).
TEST_P(DccDownload, FailedPieceIsAFailureAndTheProgressStaysWhereItStopped) {
  // 7500 words in 90 records: 23,055 bytes, six pieces, a step of (100 - 15) / 6 = 14.
  const std::string text = RecoveryText(7500, 84);
  ASSERT_EQ((ImageOf(text).size() + 4095) / 4096, 6u);
  size_t plugged = 0;
  for (uint32_t failing : {1u, 3u, 6u}) {
    SCOPED_TRACE(testing::Message() << "piece " << failing);
    avplayer::Player& p = PlugPlayer(RecoveryPlayer());
    WriteInstallFile("dcc.s", text);
    avplayer::Fault f;
    f.kind = avplayer::FaultKind::Error;
    f.phase = avplayer::FaultPhase::Command;
    f.nth = failing;
    f.times = 0;
    p.AddFault(f);
    g_dccPercent = 0;
    {
      CDccDownloader d;
      EXPECT_FALSE(d.Succeeded());
      EXPECT_EQ(g_dccPercent, 15 + 14 * (int)(failing - 1));
    }
    EXPECT_NE(p.LastRecoveryVerdict(), "good");
    EXPECT_EQ(p.Mode(), PlayerMode::Recovery);
    UnplugPlayer(plugged++);
    Sleep(100);
  }
}

TEST_P(DccDownload, PlayerThatNeverComesBackIsNeverReady) {
  PlayerSettings s = RecoveryPlayer();
  s.modeAfterRecovery = PlayerMode::Recovery;  // the downloaded firmware never starts
  avplayer::Player& p = PlugPlayer(s);
  WriteInstallFile("dcc.s", SampleRecoveryText());
  CDccDownloader d;
  ASSERT_TRUE(d.Succeeded());
  EXPECT_EQ(p.LastRecoveryVerdict(), "good");
  EXPECT_FALSE(WaitUntilReady(d, 30));
}

// ---- the build's failures ------------------------------------------------------------------

TEST_P(DccDownload, NoRecoveryDeviceLeavesEverythingAtZero) {
  PlayerSettings s = RecoveryPlayer();
  s.mode = PlayerMode::Normal;
  PlugPlayer(s);
  WriteInstallFile("dcc.s", SampleRecoveryText());
  ClearWireLog();
  CDccDownloader d;
  EXPECT_FALSE(d.Succeeded());
  EXPECT_EQ(g_dccPercent, 0);
  EXPECT_TRUE(Pieces().empty());
}

TEST_P(DccDownload, UnusableRecoveryFilesFailBeforeAnyPiece) {
  const std::string good = SampleRecoveryText();
  fwgen::DspFileOptions bad;
  bad.words = 256;
  bad.badChecksum = '1';
  const std::string badChecksum = fwgen::MakeDspFile(bad);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int percent;
  };
  const std::vector<Case> cases = {
      {"missing file", [] {}, 0},
      {"empty file", [this] { WriteInstallFile("dcc.s", ""); }, 0},
      {"one byte", [this] { WriteInstallFile("dcc.s", "S"); }, 0},
      {"bad checksum", [&] { WriteInstallFile("dcc.s", badChecksum); }, 5},
      {"file number 0", [&] { WriteInstallFile("dcc.s", good); PutRecoverySet("7300", "dcc.s", 0); }, 0},
      {"file number above the count", [&] { WriteInstallFile("dcc.s", good); PutRecoverySet("7300", "dcc.s", 3); }, 0},
      {"file larger than the limit", [this] { WriteInstallFile("dcc.s", std::string(DCC_MAX_FILE_BYTES + 1, 'S')); }, 0},
      {"no install folder",
       [&] {
         WriteInstallFile("dcc.s", good);
         HKEY key;
         ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, PARAMS_KEY_PATH, 0, KEY_ALL_ACCESS, &key));
         RegDeleteValueA(key, PARAMS_INSTALL_FOLDER);
         RegCloseKey(key);
       },
       0},
  };
  avplayer::Player& p = PlugPlayer(RecoveryPlayer());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteFileA((std::string(kInstallFolder) + "\\dcc.s").c_str());
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, (std::string(PARAMS_KEY_PATH) + "\\7300").c_str());
    PutRegistryString(PARAMS_KEY_PATH, PARAMS_INSTALL_FOLDER, kInstallFolder);
    c.arrange();
    ClearWireLog();
    g_dccPercent = 0;
    CDccDownloader d;
    EXPECT_FALSE(d.Succeeded());
    EXPECT_EQ(g_dccPercent, c.percent);
    EXPECT_TRUE(Pieces().empty());
    EXPECT_EQ(p.Mode(), PlayerMode::Recovery);
    EXPECT_FALSE(AvMp3CloseDriver()) << "the connection is closed on every path";
  }
}

// The recovery file comes from the "7300" set for every player: the chip value is the USB
// identity, which never reads as the decimal 7310.
TEST_P(DccDownload, A7310PlayerGetsTheRecoveryFileOfThe7300Set) {
  avplayer::Player& p = PlugPlayer(RecoveryPlayer(0x7310));
  const std::string text = SampleRecoveryText();
  WriteInstallFile("rec7300.s", text);
  WriteInstallFile("dcc_7310.s", RecoveryText(64, 16));
  PutRecoverySet("7300", "rec7300.s", 2);
  PutRecoverySet("7310", "dcc_7310.s", 2);
  CDccDownloader d;
  ASSERT_TRUE(d.Succeeded());
  EXPECT_EQ(p.LastRecoveryImage(), ImageOf(text));
}

const auto kSystems = ::testing::Values(OsIdentity::Win98, OsIdentity::Win2000);
INSTANTIATE_TEST_SUITE_P(Os, DccDownload, kSystems, avplat::testing::OsParamName);

}  // namespace
