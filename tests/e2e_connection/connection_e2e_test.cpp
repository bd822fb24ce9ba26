// The device library's connection and transport end to end: AvMp3 through the real USB
// function driver (PlayUsb on Windows 98, AvMscDrv on Windows 2000), the USB host and the
// simulated player; and a player in recovery mode through the recovery-mode driver, with a
// recovery download after which the player comes back on its normal driver.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "AvMp3.h"
#include "PlayUsbIoctl.h"
#include "cmdproto/cmdproto.h"
#include "ntos/kernel.h"
#include "platform/sched.h"
#include "recdrv_install.h"
#include "rig/rig.h"
#include "srecimage/srecimage.h"

namespace {

using avplat::OsIdentity;
using avplayer::PlayerMode;
using avplayer::PlayerSettings;
using rig::Bytes;

constexpr uint64_t kMs = 1'000'000;

uint64_t NowMs() { return avplat::Scheduler::Get().Now() / kMs; }

Bytes VersionsCommand() {
  Bytes p(64);
  p.resize(EncodeGetVersions(p.data(), (ULONG)p.size()));
  return p;
}

// Lengths of the bulk transfers that moved, "O<n>" / "I<n>".
std::vector<std::string> Traffic(const std::vector<avplat::usb::WireRecord>& log) {
  std::vector<std::string> out;
  for (const auto& t : rig::BulkTraffic(log))
    if (t.result == avplat::usb::Xfer::Ok) out.push_back((t.out ? "O" : "I") + std::to_string(t.data.size()));
  return out;
}

// The driver's _USER_DATA read on a handle of our own, as another program would see it.
std::vector<ULONG> DriverUserData(const std::string& path) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  _USER_DATA d{};
  DWORD got = 0;
  BOOL ok = DeviceIoControl(h, IOCTL_PLAYUSB_GET_USER_DATA, nullptr, 0, &d, sizeof(d), &got, nullptr);
  CloseHandle(h);
  if (!ok || got != sizeof(d)) return {};
  return {d.HostLock, d.FormatStatus, d.RemovalAllowed};
}

class Connection : public rig::RigTestWithOs {
 protected:
  void SetUp() override {
    RigTestWithOs::SetUp();
    avrec::InstallRecoveryDriver(machine());
    ASSERT_EQ(avrec::StartRecoveryDriver(), 0);
    AtTearDown([] { AvMp3CloseDriver(); });
  }

  PlayerSettings Player(uint16_t bcd = 0x0100, uint16_t pid = 0x7300) {
    PlayerSettings s;
    s.nandGeometry = avplayer::NandGeometry{0, 16, 64};  // small flash: the tests here do not read it
    s.productId = pid;
    s.bcdDevice = bcd;
    return s;
  }
  PlayerSettings RecoveryPlayer() {
    PlayerSettings s = Player();
    s.mode = PlayerMode::Recovery;
    return s;
  }

  // "\\.\QRV5170u<n>" on Windows 98, "\\.\QRV5170r<n>" on Windows 2000.
  std::string NormalPath(unsigned unit) {
    return std::string("\\\\.\\") + (GetParam() == OsIdentity::Win98 ? "QRV5170u" : "QRV5170r") +
           std::to_string(unit);
  }

  // Once a second, for up to `seconds`, as the recovery dialog waits for the player. The
  // function driver's names open for a player in recovery mode too (its status then says
  // so), so a normal open counts only with the normal status.
  bool WaitForNormalOpen(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      Sleep(1000);
      if (!AvMp3OpenDriver(DEVICE_STATUS_NORMAL)) continue;
      if (AvMp3GetDeviceStatus() == DEVICE_STATUS_NORMAL) return true;
      AvMp3CloseDriver();
    }
    return false;
  }
};

// ---- opens ---------------------------------------------------------------------------------

TEST_P(Connection, OpensScanFindTheOnlyUnitLeftAndTheGivenUnitOpensAlone) {
  PlugPlayer(Player(0x0100));
  PlugPlayer(Player(0x0200));
  UnplugPlayer(0);  // the second player keeps unit 1
  ULONG version = 0;

  ASSERT_TRUE(AvMp3OpenDriver(DEVICE_STATUS_NORMAL));
  EXPECT_TRUE(AvMp3GetDeviceVersion(&version));
  EXPECT_EQ(version, 0x0200u);
  EXPECT_TRUE(AvMp3CloseDriver());

  EXPECT_FALSE(AvMp3OpenDriverEx(0, DEVICE_STATUS_NORMAL));
  EXPECT_FALSE(AvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL));
  ASSERT_TRUE(AvMp3OpenDriverEx(1, DEVICE_STATUS_NORMAL));
  EXPECT_TRUE(AvMp3CloseDriver());
  ASSERT_TRUE(AvMp3OpenDriverNoBlockEx(DEVICE_STATUS_NORMAL));
  EXPECT_TRUE(AvMp3CloseDriver());
}

TEST_P(Connection, BlockingOpenSetsTheHostLockCloseClearsItNoBlockOpenLeavesIt) {
  PlugPlayer(Player());
  const std::string path = NormalPath(0);
  EXPECT_EQ(DriverUserData(path), (std::vector<ULONG>{0, 0, 1}));

  ASSERT_TRUE(AvMp3OpenDriverEx(0, DEVICE_STATUS_NORMAL));
  EXPECT_EQ(DriverUserData(path), (std::vector<ULONG>{1, 0, 1}));
  _USER_DATA d{};
  ASSERT_TRUE(AvMp3GetStatus(&d));
  EXPECT_EQ(d.HostLock, 1u);
  d.FormatStatus = 1;  // close keeps the other words as they are
  ASSERT_TRUE(AvMp3SetStatus(&d));
  ASSERT_TRUE(AvMp3CloseDriver());
  EXPECT_EQ(DriverUserData(path), (std::vector<ULONG>{0, 1, 1}));

  ASSERT_TRUE(AvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL));
  EXPECT_EQ(DriverUserData(path), (std::vector<ULONG>{0, 1, 1}));
  ASSERT_TRUE(AvMp3CloseDriver());
}

TEST_P(Connection, StatusVersionAndChipIdOfANormalPlayer) {
  PlugPlayer(Player(0x0123, 0x7300));
  ASSERT_TRUE(AvMp3OpenDriver(DEVICE_STATUS_NORMAL));
  EXPECT_EQ(AvMp3GetDeviceStatus(), DEVICE_STATUS_NORMAL);
  ULONG version = 0;
  EXPECT_TRUE(AvMp3GetDeviceVersion(&version));
  EXPECT_EQ(version, 0x0123u);
  EXPECT_EQ(AvMp3DDGetChipId(), 0xA7C37300u);
  EXPECT_EQ(AvMp3GetChipId(0), 0xA7C37300u);
}

// ---- raw transfers -------------------------------------------------------------------------

TEST_P(Connection, ShortReadMovesOnePacketAndHandsOverItsFirstBytes) {
  PlugPlayer(Player());
  ASSERT_TRUE(AvMp3OpenDriverEx(0, DEVICE_STATUS_NORMAL));
  ClearWireLog();
  Bytes cmd = VersionsCommand();
  ASSERT_TRUE(AvMp3DDWrite(cmd.data(), (ULONG)cmd.size()));
  unsigned char reply[3] = {0xEE, 0xEE, 0xEE};
  ASSERT_TRUE(AvMp3DDRead(reply, 3));
  auto log = WireLog();
  EXPECT_EQ(Traffic(log), (std::vector<std::string>{"O" + std::to_string(cmd.size()), "I64"}));
  auto in = rig::BulkIn(log);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(Bytes(reply, reply + 3), Bytes(in[0].begin(), in[0].begin() + 3));
}

TEST_P(Connection, PageSizedReadGoesStraightToTheCallerLongerUnpaddedReadIsRefused) {
  PlayerSettings s = Player();
  s.card.present = true;
  PlugPlayer(s);
  ASSERT_TRUE(AvMp3OpenDriverEx(0, DEVICE_STATUS_NORMAL));
  Bytes data(4096);
  for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)(i * 7 + 3);
  Bytes cmd(64);
  cmd.resize(EncodeMmcWriteMultipleBlock(cmd.data(), 64, 0, 16, 8));
  ASSERT_TRUE(AvMp3DDWrite(cmd.data(), (ULONG)cmd.size()));
  ASSERT_TRUE(AvMp3DDWrite(data.data(), (ULONG)data.size()));

  cmd.assign(64, 0);
  cmd.resize(EncodeMmcReadMultipleBlock(cmd.data(), 64, 0, 16, 8));
  ClearWireLog();
  ASSERT_TRUE(AvMp3DDWrite(cmd.data(), (ULONG)cmd.size()));
  Bytes back(4096);
  ASSERT_TRUE(AvMp3DDRead(back.data(), 4096));
  EXPECT_EQ(back, data);
  EXPECT_EQ(Traffic(WireLog()), (std::vector<std::string>{"O" + std::to_string(cmd.size()), "I4096"}));

  ClearWireLog();
  Bytes big(4100);
  EXPECT_FALSE(AvMp3DDRead(big.data(), 4100));
  EXPECT_TRUE(Traffic(WireLog()).empty());
}

TEST_P(Connection, TimedOutReadIsCancelledAndTheConnectionStaysUsable) {
  avplayer::Player& p = PlugPlayer(Player());
  ASSERT_TRUE(AvMp3OpenDriverEx(0, DEVICE_STATUS_NORMAL));
  avplayer::Fault hang;
  hang.kind = avplayer::FaultKind::NeverAnswer;
  hang.phase = avplayer::FaultPhase::Data;
  hang.cls = 0;
  hang.opcode = 0x03;
  p.AddFault(hang);

  Bytes cmd = VersionsCommand();
  unsigned char reply[64];
  ASSERT_TRUE(AvMp3DDWrite(cmd.data(), (ULONG)cmd.size()));
  const uint64_t start = NowMs();
  EXPECT_FALSE(AvMp3DDRead(reply, 64));
  EXPECT_GE(NowMs() - start, 1000u);
  EXPECT_LT(NowMs() - start, 1100u);

  // Same handle: the driver still answers, and once the port is reset the player does too.
  EXPECT_EQ(AvMp3DDGetDeviceStatus(), (ULONG)DEVICE_STATUS_NORMAL);
  ASSERT_TRUE(AvMp3DDReconfigure());
  ASSERT_TRUE(AvMp3DDWrite(cmd.data(), (ULONG)cmd.size()));
  EXPECT_TRUE(AvMp3DDRead(reply, 64));
}

struct ReconfigureCase {
  int failingResets;
  int result;
};

class Reconfigure : public Connection {};

TEST_P(Reconfigure, TriesElevenTimesAQuarterSecondApart) {
  PlugPlayer(Player());
  ASSERT_TRUE(AvMp3OpenDriverEx(0, DEVICE_STATUS_NORMAL));
  for (ReconfigureCase c : {ReconfigureCase{11, 0}, ReconfigureCase{10, 1}}) {
    bus().FailPortResets(c.failingResets);
    const uint64_t start = NowMs();
    EXPECT_EQ(AvMp3DDReconfigure(), c.result) << c.failingResets << " failing resets";
    EXPECT_GE(NowMs() - start, 2750u) << c.failingResets << " failing resets";
    EXPECT_LT(NowMs() - start, 2800u) << c.failingResets << " failing resets";
  }
  // The player answers on the reconfigured port.
  Bytes cmd = VersionsCommand();
  unsigned char reply[64];
  ASSERT_TRUE(AvMp3DDWrite(cmd.data(), (ULONG)cmd.size()));
  EXPECT_TRUE(AvMp3DDRead(reply, 64));
}

// ---- requesters that go away, and a poller racing the opens -------------------------------

Bytes PowerCommand() {
  Bytes p(64);
  p.resize(EncodeCheckPower(p.data(), (ULONG)p.size()));
  return p;
}

// One command and its 64-byte reply on a handle of our own, as another program sends them,
// each transfer given 1000 ms. The reply, or nothing when a transfer failed.
Bytes RawExchange(HANDLE h, Bytes command) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  auto transfer = [&](bool write, BYTE* data, DWORD length) {
    OVERLAPPED ov{};
    ov.hEvent = event;
    ResetEvent(event);
    DWORD moved = 0;
    BOOL ok = write ? WriteFile(h, data, length, &moved, &ov) : ReadFile(h, data, length, &moved, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
      if (WaitForSingleObject(event, 1000) != WAIT_OBJECT_0) {
        CancelIo(h);
        WaitForSingleObject(event, INFINITE);
      }
      ok = GetOverlappedResult(h, &ov, &moved, FALSE);
    }
    return ok && moved == length;
  };
  Bytes reply(64);
  const bool ok = transfer(true, command.data(), (DWORD)command.size()) && transfer(false, reply.data(), 64);
  CloseHandle(event);
  return ok ? reply : Bytes{};
}

enum class GoesAway { Closes, ReadRefusedByTheLibrary, NeverReads };

class LeavingRequester : public Connection {};

// The library sends a command and leaves without its reply; the next command, of another
// program or of the library itself, goes out at once and gets its own reply (the player
// drops the untaken one).
TEST_P(LeavingRequester, TheNextCommandGetsItsOwnReplyAtOnce) {
  PlayerSettings s = Player();
  s.untakenReply = avplayer::UntakenReply::Discard;
  s.powerWord = 0x1234;
  PlugPlayer(s);
  HANDLE other = CreateFileA(NormalPath(0).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  const Bytes powerReply = RawExchange(other, PowerCommand());
  ASSERT_FALSE(powerReply.empty());
  for (GoesAway how : {GoesAway::Closes, GoesAway::ReadRefusedByTheLibrary, GoesAway::NeverReads}) {
    SCOPED_TRACE(static_cast<int>(how));
    ASSERT_TRUE(AvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL));
    Bytes cmd = VersionsCommand();
    ASSERT_TRUE(AvMp3DDWrite(cmd.data(), (ULONG)cmd.size()));
    const uint64_t start = NowMs();
    if (how == GoesAway::Closes) {
      ASSERT_TRUE(AvMp3CloseDriver());
      EXPECT_EQ(RawExchange(other, PowerCommand()), powerReply);
    } else {
      if (how == GoesAway::ReadRefusedByTheLibrary) {
        Bytes big(4100);
        EXPECT_FALSE(AvMp3DDRead(big.data(), 4100));
      }
      ULONG word = 0;
      EXPECT_EQ(AvMp3GetPowerStatus(&word), ACCESS_DEVICE_SUCCESS);
      EXPECT_EQ(word, 0x1234u);
      ASSERT_TRUE(AvMp3CloseDriver());
      EXPECT_EQ(RawExchange(other, PowerCommand()), powerReply);
    }
    EXPECT_LT(NowMs() - start, 100u) << "nothing waited for a time-out";
  }
  CloseHandle(other);
}

struct PollerTally {
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, failed{0}, wrong{0};
};

DWORD WINAPI PollPower(LPVOID p) {
  auto* t = static_cast<PollerTally*>(p);
  while (!t->stop) {
    ULONG word = 0;
    if (AvMp3GetPowerStatus(&word) != ACCESS_DEVICE_SUCCESS)
      ++t->failed;
    else if (word == 0x1234)
      ++t->answered;
    else
      ++t->wrong;
    Sleep(0);
  }
  return 0;
}

TEST_P(Connection, OpenQueryCloseCyclesRacingAPollerNeverCrossOrWedge) {
  PlayerSettings s = Player();
  s.powerWord = 0x1234;
  PlugPlayer(s);
  PollerTally tally;
  HANDLE poller = CreateThread(nullptr, 0, PollPower, &tally, 0, nullptr);
  ASSERT_NE(poller, nullptr);
  int opened = 0, right = 0, wrong = 0;
  for (int i = 0; i < 300; ++i) {
    if (!AvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL)) continue;  // sends the versions query
    ++opened;
    ULONG word = 0;
    if (AvMp3GetPowerStatus(&word) == ACCESS_DEVICE_SUCCESS) (word == 0x1234 ? right : wrong)++;
    AvMp3CloseDriver();
  }
  tally.stop = true;
  WaitForSingleObject(poller, INFINITE);
  CloseHandle(poller);
  EXPECT_EQ(opened, 300);
  EXPECT_EQ(right, 300);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(tally.wrong, 0);  // how often the poller got in between depends on the threads' timing
  // Not wedged: the next open answers at once.
  ASSERT_TRUE(AvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL));
  ULONG word = 0;
  EXPECT_EQ(AvMp3GetPowerStatus(&word), ACCESS_DEVICE_SUCCESS);
  EXPECT_EQ(word, 0x1234u);
}

struct ReplugAtClose {
  avplat::usb::UsbBus* bus;
  uint32_t port;
  PlayerSettings settings;
  uint32_t newPort = 0;
};

DWORD WINAPI CloseAfter10Ms(LPVOID) {
  Sleep(10);
  AvMp3CloseDriver();
  return 0;
}

DWORD WINAPI ReplugAfter10Ms(LPVOID p) {
  auto* r = static_cast<ReplugAtClose*>(p);
  Sleep(10);
  r->bus->Unplug(r->port);
  r->newPort = r->bus->Plug(std::make_shared<avplayer::Player>(r->settings));
  return 0;
}

// The player leaves and comes back at the very machine instant the connection to it
// closes: every time the player's name opens again at once and answers.
TEST_P(Connection, ReplugAtTheInstantOfTheCloseAlwaysComesBack) {
  PlayerSettings s = Player();
  s.powerWord = 0x1234;
  PlugPlayer(s);
  ReplugAtClose r{&bus(), PortOf(0), s};
  r.settings.flashImagePath = FlashImagePath(0).string();
  for (int run = 0; run < 200; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(AvMp3OpenDriverNoBlockEx(DEVICE_STATUS_NORMAL));
    HANDLE closer = CreateThread(nullptr, 0, CloseAfter10Ms, nullptr, 0, nullptr);
    HANDLE replugger = CreateThread(nullptr, 0, ReplugAfter10Ms, &r, 0, nullptr);
    ASSERT_TRUE(closer && replugger);
    WaitForSingleObject(closer, INFINITE);
    WaitForSingleObject(replugger, INFINITE);
    CloseHandle(closer);
    CloseHandle(replugger);
    ASSERT_NE(r.newPort, 0u);
    r.port = r.newPort;
    const uint64_t start = NowMs();
    // The old device may still wait for its removal (the close and the unplug came
    // together), so the player comes back under the next free unit: the scanning open
    // finds it.
    ASSERT_TRUE(AvMp3OpenDriverNoBlockEx(DEVICE_STATUS_NORMAL));
    EXPECT_EQ(NowMs(), start) << "the name is there at once";
    ULONG word = 0;
    ASSERT_EQ(AvMp3GetPowerStatus(&word), ACCESS_DEVICE_SUCCESS);
    EXPECT_EQ(word, 0x1234u);
    ASSERT_TRUE(AvMp3CloseDriver());
  }
}

// ---- recovery mode -------------------------------------------------------------------------

TEST_P(Connection, RecoveryOpenFindsAPlayerWaitingInRecoveryMode) {
  PlugPlayer(Player());          // unit 0: a normal player, which the recovery open passes by
  PlugPlayer(RecoveryPlayer());  // unit 1
  ASSERT_TRUE(AvMp3OpenDriver(DEVICE_STATUS_RECOVERY));
  EXPECT_EQ(AvMp3GetDeviceStatus(), DEVICE_STATUS_RECOVERY);
  EXPECT_EQ(AvMp3GetChipId(0), 0xA7C37300u);
  EXPECT_EQ(DriverUserData(avrec::RecoveryUserName(1)), (std::vector<ULONG>{1, 0, 1}));
  ASSERT_TRUE(AvMp3CloseDriver());
  EXPECT_EQ(DriverUserData(avrec::RecoveryUserName(1)), (std::vector<ULONG>{0, 0, 1}));
  EXPECT_TRUE(DriverUserData(avrec::RecoveryUserName(0)).empty());
}

TEST_P(Connection, RecoveryOpenFailsWithoutAPlayerInRecoveryMode) {
  EXPECT_FALSE(AvMp3OpenDriver(DEVICE_STATUS_RECOVERY));
  PlugPlayer(Player());
  EXPECT_FALSE(AvMp3OpenDriver(DEVICE_STATUS_RECOVERY));
}

TEST_P(Connection, RecoveryDeviceRefusesWhatARecoveryPlayerCannotServe) {
  PlugPlayer(RecoveryPlayer());
  HANDLE h = CreateFileA(avrec::RecoveryUserName(0).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  struct Case {
    ULONG code;
    DWORD in, out;
    DWORD error;  // 0: succeeds
  };
  for (Case c : {Case{IOCTL_PLAYUSB_GET_USER_DATA, 0, 8, ERROR_INVALID_PARAMETER},
                 Case{IOCTL_PLAYUSB_SET_USER_DATA, 8, 0, ERROR_INVALID_PARAMETER},
                 Case{IOCTL_PLAYUSB_GET_DEVICE_VERSION, 0, 4, ERROR_INVALID_FUNCTION},
                 Case{IOCTL_PLAYUSB_RECONFIGURE, 0, 0, ERROR_INVALID_FUNCTION},
                 Case{IOCTL_PLAYUSB_GET_CHIP_ID, 0, 4, 0}}) {
    unsigned char buf[16] = {};
    DWORD got = 0;
    BOOL ok = DeviceIoControl(h, c.code, buf, c.in, buf, c.out, &got, nullptr);
    EXPECT_EQ(ok ? 0u : GetLastError(), c.error) << std::hex << c.code;
  }
  CloseHandle(h);

  ASSERT_TRUE(AvMp3OpenDriver(DEVICE_STATUS_RECOVERY));
  ClearWireLog();
  unsigned char reply[64];
  EXPECT_FALSE(AvMp3DDRead(reply, 64));
  EXPECT_TRUE(Traffic(WireLog()).empty());
}

class RecoveryDownload : public Connection {
 protected:
  Bytes BuildRecoveryImage() {
    std::ifstream f(AV_SAMPLE_FIRMWARE_DIR "/7300/dcc.s", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(text.empty()) << "no sample recovery file";
    Bytes work(text.size() * 3);  // the recovery download's work buffer
    ULONG length = 0;
    EXPECT_TRUE(BuildSRecordImage(SRECORD_BUILDER_RECOVERY_DOWNLOAD, text.data(), (ULONG)text.size(), nullptr, 0,
                                  work.data(), (ULONG)work.size(), &length));
    work.resize(length);
    return work;
  }

  // The pieces as the recovery download writes them: 4096 bytes each, 250 ms apart, the
  // last 750 ms after its predecessor.
  bool WritePieces(Bytes image) {
    const size_t n = (image.size() + 4095) / 4096;
    for (size_t i = 0; i + 1 < n; ++i) {
      if (!AvMp3DDWrite(image.data() + 4096 * i, 4096)) return false;
      Sleep(250);
    }
    Sleep(500);
    const size_t last = image.size() - 4096 * (n - 1);
    return AvMp3DDWrite(image.data() + 4096 * (n - 1), (ULONG)last);
  }
};

TEST_P(RecoveryDownload, PlayerComesBackOnItsNormalDriver) {
  avplayer::Player& p = PlugPlayer(RecoveryPlayer());
  Bytes image = BuildRecoveryImage();
  ASSERT_GT(image.size(), 4096u) << "the sample should take more than one piece";

  ASSERT_TRUE(AvMp3OpenDriver(DEVICE_STATUS_RECOVERY));
  ASSERT_EQ(AvMp3GetDeviceStatus(), DEVICE_STATUS_RECOVERY);
  ClearWireLog();
  ASSERT_TRUE(WritePieces(image));
  ASSERT_TRUE(AvMp3CloseDriver());

  std::vector<std::string> pieces(image.size() / 4096, "O4096");
  if (image.size() % 4096) pieces.push_back("O" + std::to_string(image.size() % 4096));
  EXPECT_EQ(Traffic(WireLog()), pieces);
  EXPECT_EQ(p.LastRecoveryVerdict(), "good");
  EXPECT_EQ(p.LastRecoveryImage(), image);

  ASSERT_TRUE(WaitForNormalOpen(300));
  EXPECT_EQ(AvMp3GetDeviceStatus(), DEVICE_STATUS_NORMAL);
  EXPECT_EQ(p.Mode(), PlayerMode::Normal);
  ASSERT_TRUE(AvMp3CloseDriver());
  EXPECT_FALSE(AvMp3OpenDriver(DEVICE_STATUS_RECOVERY));
}

TEST_P(RecoveryDownload, BadImageLeavesThePlayerWaitingInRecoveryMode) {
  avplayer::Player& p = PlugPlayer(RecoveryPlayer());
  Bytes image = BuildRecoveryImage();
  image[3] ^= 0x01;  // the checksum word

  ASSERT_TRUE(AvMp3OpenDriver(DEVICE_STATUS_RECOVERY));
  ASSERT_TRUE(WritePieces(image));
  ASSERT_TRUE(AvMp3CloseDriver());
  EXPECT_NE(p.LastRecoveryVerdict(), "good");

  Sleep(5000);
  EXPECT_EQ(p.Mode(), PlayerMode::Recovery);
  ASSERT_TRUE(AvMp3OpenDriver(DEVICE_STATUS_RECOVERY));
  EXPECT_EQ(AvMp3GetDeviceStatus(), DEVICE_STATUS_RECOVERY);
}

const auto kSystems = ::testing::Values(OsIdentity::Win98, OsIdentity::Win2000);
INSTANTIATE_TEST_SUITE_P(Os, Connection, kSystems, avplat::testing::OsParamName);
INSTANTIATE_TEST_SUITE_P(Os, Reconfigure, kSystems, avplat::testing::OsParamName);
INSTANTIATE_TEST_SUITE_P(Os, LeavingRequester, kSystems, avplat::testing::OsParamName);
INSTANTIATE_TEST_SUITE_P(Os, RecoveryDownload, kSystems, avplat::testing::OsParamName);

}  // namespace
