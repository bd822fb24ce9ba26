// The miniport image end to end: PlayUsb creates the child, Plug and Play loads avscsi on it,
// the SCSI port runs the adapter search and the bus scan; standby and resume; recovery mode;
// removal; SRBs in flight at an unplug, a bus reset and a transfer that never completes.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <memory>
#include <optional>

#include <srb.h>
#include <srecimage/srecimage.h>

#include "avscsi/records.h"
#include "avscsi_install.h"
#include "cmdproto/cmdproto.h"
#include "fwgen/fwgen.h"
#include "ntos/kernel.h"
#include "platform/registry.h"
#include "platform/scsiport.h"
#include "install_files.h"
#include "srb_op.h"
#include "usbfn_fixture.h"

namespace {

using avplat::OsIdentity;
using avscsitest::kFolder;
using avscsitest::kParams;
using avscsitest::SrbOp;
using avscsitest::StartSrb;
using avplat::usb::UsbBus;
using avplat::usb::WireKind;

constexpr LONGLONG kSecond = 10000000;

LONGLONG Now() {
  LARGE_INTEGER t;
  KeQuerySystemTime(&t);
  return t.QuadPart;
}

// A fault of the power check, the player traffic of PREVENT MEDIUM REMOVAL.
avplayer::Fault CheckPowerFault(avplayer::FaultKind kind, avplayer::FaultPhase phase, uint64_t lateNs = 0) {
  avplayer::Fault f;
  f.kind = kind;
  f.phase = phase;
  f.cls = CMDCLASS_SYSTEM;
  f.opcode = (uint8_t)SYSOP_CHECK_POWER;
  f.lateNs = lateNs;
  return f;
}

class MiniportTest : public usbtest::UsbFnTest {
 protected:
  explicit MiniportTest(OsIdentity os = OsIdentity::Win98) : UsbFnTest(os) {}
  void SetUp() override {
    UsbFnTest::SetUp();
    BindPlayUsb();
    avplat::storage::ClearPortErrorLog();
    auto& r = machine().Registry();
    r.Create(kParams);
    r.SetString(kParams, "Install Folder", kFolder);
  }
  void Install(const std::optional<std::string>& argument = std::string("2")) {
    avscsi::InstallMiniport(machine(), argument);
  }

  PDEVICE_OBJECT Child() {
    auto kids = avplat::ntos::ChildDevices(PlayerPdo());
    return kids.empty() ? nullptr : kids[0];
  }
  std::vector<avplat::storage::LogicalUnitInfo> Units() { return avplat::storage::LogicalUnits(); }
  PDEVICE_OBJECT Unit(UCHAR target) {
    for (auto& u : Units())
      if (u.targetId == target) return u.pdo;
    return nullptr;
  }
  // The adapter's sense in answer to REQUEST SENSE: key, ASC.
  std::pair<int, int> Sense() {
    auto op = StartSrb(Unit(0), {0x03, 0, 0, 0, 18, 0}, SRB_FUNCTION_EXECUTE_SCSI, 10, 18);
    EXPECT_TRUE(op->Wait(1000));
    EXPECT_EQ(op->srb.SrbStatus, SRB_STATUS_SUCCESS);
    return {op->data[2] & 0x0F, op->data[12]};
  }
  int AdapterErrors() {
    int n = 0;
    for (auto& e : avplat::storage::PortErrorLog())
      if (e.errorCode == SP_INTERNAL_ADAPTER_ERROR && e.targetId == 7 && e.srb == nullptr && e.pathId == 0 && e.lun == 0) ++n;
    return n;
  }
  void WriteFile(const std::string& rel, const std::string& text) { avscsitest::WriteInstallFile(rel, text); }
  static avplayer::PlayerSettings RecoveryPlayer() {
    avplayer::PlayerSettings s;
    s.mode = avplayer::PlayerMode::Recovery;
    s.modeAfterRecovery = avplayer::PlayerMode::Normal;
    return s;
  }
};

class Miniport98Test : public MiniportTest {};
class Miniport2000Test : public MiniportTest {
 protected:
  Miniport2000Test() : MiniportTest(OsIdentity::Win2000) {}
};
class MiniportOsTest : public MiniportTest, public ::testing::WithParamInterface<OsIdentity> {
 protected:
  MiniportOsTest() : MiniportTest(GetParam()) {}
};
class Miniport9xTest : public MiniportOsTest {};

// ---- the adapter search and the bus scan ---------------------------------------------------

TEST_P(MiniportOsTest, ThePortFindsTheAdapterOnTheChildAndTheBusScanFindsBothTargets) {
  Install();
  ASSERT_NE(Plug(), 0u);
  PDEVICE_OBJECT child = Child();
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(avplat::ntos::DeviceState(child), avplat::ntos::DevNodeState::Started);
  auto units = Units();
  ASSERT_EQ(units.size(), 2u);
  for (UCHAR t : {0, 1}) {
    const auto* u = &units[0];
    for (auto& x : units)
      if (x.targetId == t) u = &x;
    EXPECT_EQ(u->targetId, t);
    EXPECT_EQ(std::string((const char*)u->inquiry + 8, 8), "QRV5170_");
    EXPECT_EQ(std::string((const char*)u->inquiry + 16, 16), "N__________U0_D" + std::to_string(t));
    EXPECT_EQ(u->inquiry[0], 0);
    EXPECT_TRUE(u->inquiry[1] & 0x80);
  }
  EXPECT_EQ(AdapterErrors(), 0);
  // The 9x standby workaround's value in the kernel's private block of the child.
  const uint8_t* block = avplat::ntos::DeviceNodeBlock(child);
  EXPECT_EQ(block[offsetof(Win9xDeviceNodeBlock, StandbyPolicy98)], GetParam() == OsIdentity::Win98 ? 9 : 0);
  EXPECT_EQ(block[offsetof(Win9xDeviceNodeBlock, StandbyPolicyMe)], GetParam() == OsIdentity::WinMe ? 9 : 0);
  // The adapter is ready: the unit only waits for its map.
  EXPECT_EQ(Sense(), (std::pair<int, int>{2, 0x04}));
}

INSTANTIATE_TEST_SUITE_P(Systems, MiniportOsTest, ::testing::Values(OsIdentity::Win98, OsIdentity::WinMe, OsIdentity::Win2000),
                         avplat::testing::OsParamName);
INSTANTIATE_TEST_SUITE_P(Systems, Miniport9xTest, ::testing::Values(OsIdentity::Win98, OsIdentity::WinMe),
                         avplat::testing::OsParamName);

TEST_F(Miniport98Test, TheArgumentStringChoosesTheTargets) {
  struct Case {
    std::optional<std::string> argument;
    size_t targets;
  };
  for (const Case& c : {Case{std::nullopt, 1}, Case{"1", 1}, Case{"12", 1}, Case{"2", 2}, Case{"0", 2}, Case{"x", 2}}) {
    Install(c.argument);
    if (!c.argument) {
      auto& r = machine().Registry();
      r.DeleteKey("HKLM\\SYSTEM\\CurrentControlSet\\Services\\avscsi\\Parameters", true);
    }
    uint32_t port = Plug();
    ASSERT_NE(port, 0u);
    EXPECT_EQ(Units().size(), c.targets) << (c.argument ? *c.argument : "(none)");
    UsbBus::Get().Unplug(port);
    avplat::ntos::WaitForPnpIdle();
  }
}

TEST_F(Miniport98Test, RefusedRequestsAndTheAbortRule) {
  Install();
  ASSERT_NE(Plug(), 0u);
  PDEVICE_OBJECT unit = Unit(0);
  auto twelve = StartSrb(unit, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0});
  ASSERT_TRUE(twelve->Wait(1000));
  EXPECT_EQ(twelve->srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
  auto resetDevice = StartSrb(unit, {}, SRB_FUNCTION_RESET_DEVICE);
  ASSERT_TRUE(resetDevice->Wait(1000));
  EXPECT_EQ(resetDevice->srb.SrbStatus, SRB_STATUS_INVALID_REQUEST);
  // An operation runs and completes; afterwards nothing is in flight, so an abort fails at
  // once instead of waiting for a bus reset.
  Sleep(2000);
  auto prevent = StartSrb(unit, {0x1E, 0, 0, 0, 1, 0});
  ASSERT_TRUE(prevent->Wait(3000));
  EXPECT_EQ(prevent->srb.SrbStatus, SRB_STATUS_SUCCESS);
  auto abort = StartSrb(unit, {}, SRB_FUNCTION_ABORT_COMMAND);
  ASSERT_TRUE(abort->Wait(1000));
  EXPECT_EQ(abort->srb.SrbStatus, SRB_STATUS_ABORT_FAILED);
  auto reset = StartSrb(unit, {}, SRB_FUNCTION_RESET_BUS);
  ASSERT_TRUE(reset->Wait(1000));
  EXPECT_EQ(reset->srb.SrbStatus, SRB_STATUS_SUCCESS);  // completed once, by the reset
  // RemovalAllowed followed the prevent.
  usbtest::UserPort& u = OpenUser();
  EXPECT_EQ(GetUserData(u)[2], 0u);
}

// ---- recovery ----------------------------------------------------------------------------------

TEST_F(Miniport98Test, ARecoveryModePlayerIsGivenItsImageAndItsNextSearchSucceeds) {
  Install();
  fwgen::DspFileOptions o;
  o.words = 12000;
  o.seed = 5;
  const std::string text = fwgen::MakeDspFile(o);
  WriteFile("dcc.s", text);
  auto player = std::make_shared<avplayer::Player>(RecoveryPlayer());
  players_.push_back(player);
  UsbBus::Get().ClearWireLog();
  ASSERT_NE(UsbBus::Get().Plug(player), 0u);
  EXPECT_EQ(AdapterErrors(), 1);
  EXPECT_TRUE(Units().empty());
  std::vector<size_t> pieces;
  for (const auto& r : UsbBus::Get().WireLog())
    if (r.kind == WireKind::BulkOut && r.result == avplat::usb::Xfer::Ok) pieces.push_back(r.data.size());
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], 16896u);
  EXPECT_EQ(pieces[1], 16896u);
  EXPECT_EQ(player->LastRecoveryVerdict(), "good");
  Sleep(3000);
  avplat::ntos::WaitForPnpIdle();
  EXPECT_EQ(player->Mode(), avplayer::PlayerMode::Normal);
  EXPECT_EQ(Units().size(), 2u);  // the next search found it in normal mode
  EXPECT_EQ(AdapterErrors(), 1);
}

TEST_F(Miniport98Test, AMissingOrCorruptRecoveryFileLeavesThePlayerInRecoveryMode) {
  Install();
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      fwgen::DspFileOptions o;
      o.words = 600;
      o.badChecksum = '1';
      WriteFile("dcc.s", fwgen::MakeDspFile(o));
    }
    avplat::storage::ClearPortErrorLog();
    uint32_t port = Plug(RecoveryPlayer());
    ASSERT_NE(port, 0u);
    EXPECT_EQ(AdapterErrors(), 1);
    Sleep(3000);
    avplat::ntos::WaitForPnpIdle();
    EXPECT_EQ(players_.back()->Mode(), avplayer::PlayerMode::Recovery);
    EXPECT_EQ(players_.back()->RecoveryAttempts(), 0u);
    EXPECT_TRUE(Units().empty());
    UsbBus::Get().Unplug(port);
    avplat::ntos::WaitForPnpIdle();
  }
  // No leak: the machine's pool checks at the end find every object freed once.
}

// ---- power -------------------------------------------------------------------------------------

TEST_P(MiniportOsTest, StandbyMarksTheAdapterNotReadyAndResumeReadyAgain) {
  Install();
  ASSERT_NE(Plug(), 0u);
  std::string childId = "QRV5170\\VEN_A7C3&DEV_8035";
  Sleep(2000);  // past the refusal window of the search's traffic
  avplat::ntos::ClearPnpLog();
  ASSERT_EQ(avplat::ntos::Standby(), STATUS_SUCCESS);
  EXPECT_EQ(Sense(), (std::pair<int, int>{2, 0x3A}));  // not ready while the player sleeps
  ASSERT_EQ(avplat::ntos::Resume(), STATUS_SUCCESS);
  EXPECT_EQ(Sense(), (std::pair<int, int>{2, 0x04}));
  // The system requests the adapter's stack received, in the family's order.
  std::vector<std::string> seen;
  for (auto& r : avplat::ntos::PnpLog())
    if (r.major == IRP_MJ_POWER && r.deviceId == childId && (r.minor == IRP_MN_QUERY_POWER || r.minor == IRP_MN_SET_POWER))
      seen.push_back(std::string(r.minor == IRP_MN_QUERY_POWER ? "Q" : "S") + std::to_string(r.detail));
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "Q" + std::to_string(PowerSystemSleeping3));
  EXPECT_EQ(seen[1], "S" + std::to_string(PowerSystemSleeping3));
  EXPECT_EQ(seen.back(), "S" + std::to_string(PowerSystemWorking));
}

TEST_F(Miniport98Test, StandbyWithinASecondOfAMiniportTransferIsRefused) {
  Install();
  ASSERT_NE(Plug(), 0u);
  Sleep(2000);
  auto prevent = StartSrb(Unit(0), {0x1E, 0, 0, 0, 1, 0});
  ASSERT_TRUE(prevent->Wait(3000));
  ASSERT_EQ(prevent->srb.SrbStatus, SRB_STATUS_SUCCESS);
  Sleep(500);
  EXPECT_EQ(avplat::ntos::Standby(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Sense(), (std::pair<int, int>{2, 0x04}));  // still ready: the miniport was not told
  Sleep(1000);
  EXPECT_EQ(avplat::ntos::Standby(), STATUS_SUCCESS);
  EXPECT_EQ(avplat::ntos::Resume(), STATUS_SUCCESS);
}

// ---- removal, resets and time-outs -----------------------------------------------------------

TEST_P(Miniport9xTest, UnplugWithAnSrbInFlightCompletesItOnceAndTheNextPlugWorks) {
  Install();
  ASSERT_NE(Plug(), 0u);
  // The player leaves the bus as the power check's command arrives.
  players_.back()->AddFault(CheckPowerFault(avplayer::FaultKind::Unplug, avplayer::FaultPhase::Command));
  auto op = StartSrb(Unit(0), {0x1E, 0, 0, 0, 1, 0});
  ASSERT_TRUE(op->Wait(5000));
  EXPECT_NE(op->srb.SrbStatus, SRB_STATUS_SUCCESS);
  avplat::ntos::WaitForPnpIdle();
  EXPECT_TRUE(Units().empty());
  ASSERT_NE(Plug(), 0u);
  EXPECT_EQ(Units().size(), 2u);
  EXPECT_EQ(Sense(), (std::pair<int, int>{2, 0x04}));
}

TEST_F(Miniport98Test, ABusResetWithAnOperationInFlightCompletesEachRequestOnce) {
  avplat::storage::SetPortSettings({.abortWaitSeconds = 1, .defaultTimeOutSeconds = 10});
  Install();
  ASSERT_NE(Plug(), 0u);
  Sleep(2000);
  // The command is taken late and its reply never comes: the port gives up on the request
  // (time-out 1 s: abort, then a bus reset) before the link's own 2 s time-out.
  players_.back()->AddFault(CheckPowerFault(avplayer::FaultKind::Late, avplayer::FaultPhase::Command, 1'500'000'000));
  players_.back()->AddFault(CheckPowerFault(avplayer::FaultKind::NeverAnswer, avplayer::FaultPhase::Data));
  auto op = StartSrb(Unit(0), {0x1E, 0, 0, 0, 1, 0}, SRB_FUNCTION_EXECUTE_SCSI, 1);
  ASSERT_TRUE(op->Wait(6000));
  EXPECT_EQ(op->srb.SrbStatus, SRB_STATUS_BUS_RESET);
  Sleep(5000);  // the abandoned operation's late ends change nothing
  // The adapter serves the next request.
  EXPECT_EQ(Sense(), (std::pair<int, int>{2, 0x04}));
  bool timedOut = false, reset = false;
  for (auto& e : avplat::storage::PortErrorLog()) timedOut |= e.errorCode == SP_REQUEST_TIMEOUT;
  reset = op->srb.SrbStatus == SRB_STATUS_BUS_RESET;
  EXPECT_TRUE(timedOut);
  EXPECT_TRUE(reset);
}

TEST_F(Miniport98Test, ATransferThatNeverCompletesIsCancelledAfterTwoSeconds) {
  Install();
  ASSERT_NE(Plug(), 0u);
  Sleep(2000);
  players_.back()->AddFault(CheckPowerFault(avplayer::FaultKind::NeverAnswer, avplayer::FaultPhase::Data));
  LONGLONG t0 = Now();
  auto op = StartSrb(Unit(0), {0x1E, 0, 0, 0, 1, 0});
  ASSERT_TRUE(op->Wait(5000));
  EXPECT_GE(Now() - t0, 2 * kSecond);
  EXPECT_LT(Now() - t0, 3 * kSecond);
  EXPECT_EQ(op->srb.SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
  EXPECT_EQ(op->srb.ScsiStatus, 2);
  EXPECT_EQ(op->sense[2] & 0x0F, 2);  // the stuck-DSP sense
  EXPECT_EQ(op->sense[12], 0x3A);
}

TEST_F(Miniport2000Test, AnOrderlyRemovalEndsEverythingAndTheNextPlugWorks) {
  Install();
  ASSERT_NE(Plug(), 0u);
  ASSERT_EQ(Units().size(), 2u);
  ASSERT_EQ(avplat::ntos::RequestDeviceRemoval(PlayerPdo()), STATUS_SUCCESS);
  avplat::ntos::WaitForPnpIdle();
  EXPECT_TRUE(Units().empty());
  UsbBus::Get().Unplug(UsbBus::Get().Attached().at(0).port);
  avplat::ntos::WaitForPnpIdle();
  ASSERT_NE(Plug(), 0u);
  EXPECT_EQ(Units().size(), 2u);
}

}  // namespace
