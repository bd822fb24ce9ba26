// The drivers on the simulated machine: loaded by the kernel from their service keys, bound
// to the simulated player on the simulated bus, used from user mode the way the device
// library uses them and from kernel mode the way the miniport does.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "PlayUsbChild.h"
#include "PlayUsbIoctl.h"
#include "cmdproto/cmdproto.h"
#include "kernel_requester.h"
#include "ntos/kernel.h"
#include "platform/machine_test.h"
#include "platform/usbhost.h"
#include "player/player.h"
#include "user_port.h"
#include "usbfn_fixture.h"
#include "usbfn_install.h"

namespace {

using avplat::OsIdentity;
using avplat::usb::UsbBus;
using avplat::usb::WireKind;
using avplat::usb::WireRecord;
using usbtest::KernelRequester;
using usbtest::UserPort;
using usbtest::UsbFnTest;
using usbtest::Word;
using usbtest::Words;

constexpr ULONG kStatusFormatChanged = 0xC00000E6;

std::vector<uint8_t> VersionsCommand() {
  std::vector<uint8_t> p(64);
  p.resize(EncodeGetVersions(p.data(), (ULONG)p.size()));
  return p;
}
std::vector<uint8_t> PowerCommand() {
  std::vector<uint8_t> p(64);
  p.resize(EncodeCheckPower(p.data(), (ULONG)p.size()));
  return p;
}
// The bulk transfers of the wire log, as "O<len>" / "I<len>" with their outcome.
std::vector<std::string> BulkTraffic() {
  std::vector<std::string> out;
  for (const WireRecord& r : UsbBus::Get().WireLog()) {
    if (r.kind != WireKind::BulkOut && r.kind != WireKind::BulkIn) continue;
    if (r.result == avplat::usb::Xfer::Nak) continue;
    out.push_back(std::string(r.kind == WireKind::BulkOut ? "O" : "I") + std::to_string(r.data.size()));
  }
  return out;
}


class UsbFn98Test : public UsbFnTest {};
class UsbFn2000Test : public UsbFnTest {
 protected:
  UsbFn2000Test() : UsbFnTest(OsIdentity::Win2000) {}
};

class UsbFnOsTest : public UsbFnTest, public ::testing::WithParamInterface<OsIdentity> {
 protected:
  UsbFnOsTest() : UsbFnTest(GetParam()) {}
};

// ---- names and the library's exchange ----------------------------------------------------

TEST_P(UsbFnOsTest, LibraryExchangesCommandsThroughTheNamedDevice) {
  ASSERT_NE(Plug(), 0u);
  const bool nine = GetParam() == OsIdentity::Win98;
  EXPECT_STREQ(service_, nine ? "PlayUsb" : "AvMscDrv");
  const std::string kernelName = nine ? "\\Device\\QRV5170u0" : "\\Device\\QRV5170r0";
  EXPECT_NE(avplat::ntos::LookupDevice(kernelName), nullptr);
  EXPECT_EQ(avplat::ntos::LookupDevice(nine ? "\\DosDevices\\QRV5170u0" : "\\??\\QRV5170r0"),
            avplat::ntos::LookupDevice(kernelName));

  UserPort& u = OpenUser();
  UsbBus::Get().ClearWireLog();
  for (auto cmd : {VersionsCommand(), PowerCommand()}) {
    auto w = u.Write(cmd);
    ASSERT_TRUE(w.ok) << w.error;
    EXPECT_EQ(w.bytes, cmd.size());
    auto r = u.Read(64);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.bytes, 64u);
  }
  EXPECT_EQ(BulkTraffic(), (std::vector<std::string>{"O" + std::to_string(VersionsCommand().size()), "I64",
                                                      "O" + std::to_string(PowerCommand().size()), "I64"}));
  ASSERT_EQ(PlayerAt(0).Log().size(), 2u);
  EXPECT_EQ(PlayerAt(0).Log()[0].outcome.substr(0, 2), "ok");
}

INSTANTIATE_TEST_SUITE_P(Systems, UsbFnOsTest, ::testing::Values(OsIdentity::Win98, OsIdentity::Win2000),
                         avplat::testing::OsParamName);

// ---- control codes -------------------------------------------------------------------------

struct CodeCase {
  const char* what;
  uint32_t code;
  uint32_t inBytes;
  uint32_t outBytes;
  bool ok;
  uint32_t error;  // Win32 error when it fails
  uint32_t bytes;
};

class UsbFnCodes : public UsbFnTest, public ::testing::WithParamInterface<std::tuple<OsIdentity, CodeCase>> {
 protected:
  UsbFnCodes() : UsbFnTest(std::get<0>(GetParam())) {}
};

TEST_P(UsbFnCodes, UserModeAnswer) {
  const CodeCase& c = std::get<1>(GetParam());
  ASSERT_NE(Plug(), 0u);
  UserPort& u = OpenUser();
  std::vector<uint8_t> in(c.inBytes, 0);
  if (c.inBytes >= 16) in = Words({0, 0, 1, 0});
  auto r = u.Ioctl(c.code, in, c.outBytes);
  EXPECT_EQ(r.ok, c.ok) << c.what;
  if (!c.ok) {
    EXPECT_EQ(r.error, c.error) << c.what;
  }
  EXPECT_EQ(r.bytes, c.bytes) << c.what;
}

constexpr uint32_t kInvalidParameter = 87;  // what STATUS_INVALID_PARAMETER becomes

INSTANTIATE_TEST_SUITE_P(
    Table, UsbFnCodes,
    ::testing::Combine(
        ::testing::Values(OsIdentity::Win98, OsIdentity::Win2000),
        ::testing::Values(CodeCase{"user data", IOCTL_PLAYUSB_GET_USER_DATA, 0, 16, true, 0, 16},
                          CodeCase{"user data short", IOCTL_PLAYUSB_GET_USER_DATA, 0, 15, false, kInvalidParameter, 0},
                          CodeCase{"set user data", IOCTL_PLAYUSB_SET_USER_DATA, 16, 0, true, 0, 0},
                          CodeCase{"set user data short", IOCTL_PLAYUSB_SET_USER_DATA, 15, 0, false, kInvalidParameter, 0},
                          CodeCase{"reconfigure", IOCTL_PLAYUSB_RECONFIGURE, 0, 0, true, 0, 0},
                          CodeCase{"parent: kernel only", IOCTL_PLAYUSB_GET_PARENT_DEVICE, 0, 16, false, kInvalidParameter, 0},
                          CodeCase{"register: kernel only", IOCTL_PLAYUSB_REGISTER_CHILD_CONTEXT, 48, 0, false, kInvalidParameter, 0},
                          CodeCase{"claim: kernel only", IOCTL_PLAYUSB_CLAIM_CHILD_DEVICE, 16, 16, false, kInvalidParameter, 0},
                          CodeCase{"version", IOCTL_PLAYUSB_GET_DEVICE_VERSION, 0, 4, true, 0, 4},
                          CodeCase{"version short", IOCTL_PLAYUSB_GET_DEVICE_VERSION, 0, 3, false, kInvalidParameter, 0},
                          CodeCase{"status", IOCTL_PLAYUSB_GET_DEVICE_STATUS, 0, 4, true, 0, 4},
                          CodeCase{"status short", IOCTL_PLAYUSB_GET_DEVICE_STATUS, 0, 3, false, kInvalidParameter, 0},
                          CodeCase{"chip id", IOCTL_PLAYUSB_GET_CHIP_ID, 0, 4, true, 0, 4},
                          CodeCase{"chip id short", IOCTL_PLAYUSB_GET_CHIP_ID, 0, 3, false, kInvalidParameter, 0},
                          CodeCase{"unknown", 0x222024, 0, 4, false, kInvalidParameter, 0})),
    [](const auto& info) {
      std::string n = avplat::OsName(std::get<0>(info.param)) + std::string("_") + std::get<1>(info.param).what;
      for (char& ch : n)
        if (!isalnum((unsigned char)ch)) ch = '_';
      return n;
    });

TEST_P(UsbFnOsTest, ControlCodeValues) {
  avplayer::PlayerSettings s;
  s.bcdDevice = 0x0123;
  ASSERT_NE(Plug(s), 0u);
  UserPort& u = OpenUser();
  EXPECT_EQ(GetUserData(u), (std::vector<uint32_t>{0, 0, 1, 0}));
  SetUserData(u, {1, 0, 1, 7});
  EXPECT_EQ(GetUserData(u), (std::vector<uint32_t>{1, 0, 1, 0}));
  EXPECT_EQ(Word(u.Ioctl(IOCTL_PLAYUSB_GET_DEVICE_VERSION, {}, 4).data, 0), 0x0123u);
  EXPECT_EQ(Word(u.Ioctl(IOCTL_PLAYUSB_GET_DEVICE_STATUS, {}, 4).data, 0), 1u);
  EXPECT_EQ(Word(u.Ioctl(IOCTL_PLAYUSB_GET_CHIP_ID, {}, 4).data, 0), 0xA7C37310u);
  // The user path resets even while the host lock is held.
  EXPECT_TRUE(u.Ioctl(IOCTL_PLAYUSB_RECONFIGURE, {}, 0).ok);
  ASSERT_TRUE(u.Write(VersionsCommand()).ok);
  EXPECT_TRUE(u.Read(64).ok);
}

TEST_P(UsbFnOsTest, ReconfigureReportsAFailedReset) {
  ASSERT_NE(Plug(), 0u);
  UserPort& u = OpenUser();
  UsbBus::Get().FailPortResets(1);
  auto r = u.Ioctl(IOCTL_PLAYUSB_RECONFIGURE, {}, 0);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, avplat::ntos::NtStatusToWin32Error(STATUS_UNSUCCESSFUL));
}

TEST_P(UsbFnOsTest, KernelOnlyCodesAndTheMissingChild) {
  // A mass-storage player never gets a child.
  avplayer::PlayerSettings s;
  s.mode = avplayer::PlayerMode::MassStorage;
  ASSERT_NE(Plug(s), 0u);
  UserPort& u = OpenUser();
  KernelRequester& k = OpenKernel();
  const bool playUsb = GetParam() == OsIdentity::Win98;
  PDEVICE_OBJECT dev = nullptr;
  ULONG unit = 99;
  DeviceObjectQuery q{&dev, &unit};
  std::vector<uint8_t> query((uint8_t*)&q, (uint8_t*)&q + sizeof(q));
  // No child device exists: the claim and the parent query fail and store nothing.
  auto claim = k.Ioctl(IOCTL_PLAYUSB_CLAIM_CHILD_DEVICE, query, sizeof(q));
  EXPECT_FALSE(NT_SUCCESS(claim.status));
  if (!playUsb) EXPECT_EQ(claim.status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(claim.information, 0u);
  EXPECT_EQ(k.Ioctl(IOCTL_PLAYUSB_CLAIM_CHILD_DEVICE, query, sizeof(q) - 1).status, STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(NT_SUCCESS(k.Ioctl(IOCTL_PLAYUSB_GET_PARENT_DEVICE, query, sizeof(q)).status));
  EXPECT_EQ(dev, nullptr);
  EXPECT_EQ(unit, 99u);
  std::vector<uint8_t> reg(sizeof(ChildRegistration), 0);
  NTSTATUS regStatus = k.Ioctl(IOCTL_PLAYUSB_REGISTER_CHILD_CONTEXT, reg, 0).status;
  if (playUsb)
    EXPECT_FALSE(NT_SUCCESS(regStatus));
  else
    EXPECT_EQ(regStatus, STATUS_SUCCESS);  // accepted and ignored
  reg.resize(sizeof(ChildRegistration) - 4);
  EXPECT_EQ(k.Ioctl(IOCTL_PLAYUSB_REGISTER_CHILD_CONTEXT, reg, 0).status, STATUS_INVALID_PARAMETER);
  // The kernel caller's reconfigure waits for the host to let go.
  SetUserData(u, {1, 0, 1, 0});
  EXPECT_EQ(k.Ioctl(IOCTL_PLAYUSB_RECONFIGURE, {}, 0).status, STATUS_UNSUCCESSFUL);
  SetUserData(u, {0, 0, 1, 0});
  EXPECT_EQ(k.Ioctl(IOCTL_PLAYUSB_RECONFIGURE, {}, 0).status, STATUS_SUCCESS);
  // The kernel path reads the user data too.
  auto ud = k.Ioctl(IOCTL_PLAYUSB_GET_USER_DATA, {}, 16);
  EXPECT_EQ(ud.status, STATUS_SUCCESS);
  EXPECT_EQ(ud.information, 16u);
}

// ---- the host-lock gate ------------------------------------------------------------------------

TEST_F(UsbFn98Test, HostLockRefusesKernelTransfersOnly) {
  ASSERT_NE(Plug(), 0u);
  UserPort& u = OpenUser();
  KernelRequester& k = OpenKernel();
  SetUserData(u, {1, 0, 1, 0});
  UsbBus::Get().ClearWireLog();
  for (bool write : {false, true}) {
    auto r = write ? k.Write(VersionsCommand()) : k.Read(64);
    EXPECT_EQ(r.status, STATUS_DEVICE_BUSY);
    EXPECT_EQ(r.information, 0u);
  }
  EXPECT_TRUE(BulkTraffic().empty());
  ASSERT_TRUE(u.Write(VersionsCommand()).ok);  // the host program itself passes
  EXPECT_TRUE(u.Read(64).ok);
}

TEST_F(UsbFn98Test, FormatStatusFailsTheNextKernelTransferOnce) {
  ASSERT_NE(Plug(), 0u);
  UserPort& u = OpenUser();
  KernelRequester& k = OpenKernel();
  SetUserData(u, {0, 1, 1, 0});
  ASSERT_TRUE(u.Write(VersionsCommand()).ok);  // user requests leave it set
  ASSERT_TRUE(u.Read(64).ok);
  EXPECT_EQ(GetUserData(u)[1], 1u);
  auto refused = k.Write(VersionsCommand());
  EXPECT_EQ((ULONG)refused.status, kStatusFormatChanged);
  EXPECT_EQ(GetUserData(u)[1], 0u);
  EXPECT_EQ(k.Write(VersionsCommand()).status, STATUS_SUCCESS);
  EXPECT_EQ(k.Read(64).status, STATUS_SUCCESS);
}

TEST_F(UsbFn2000Test, AvMscDrvHasNoGate) {
  ASSERT_NE(Plug(), 0u);
  UserPort& u = OpenUser();
  KernelRequester& k = OpenKernel();
  SetUserData(u, {1, 1, 1, 0});
  EXPECT_EQ(k.Write(VersionsCommand()).status, STATUS_SUCCESS);
  auto r = k.Read(64);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 64u);
  EXPECT_EQ(GetUserData(u), (std::vector<uint32_t>{1, 1, 1, 0}));
}

// ---- command ordering ----------------------------------------------------------------------------

TEST_F(UsbFn98Test, CommandsFromTwoRequestersKeepTheirOrderOnTheWire) {
  ASSERT_NE(Plug(), 0u);
  UserPort& first = OpenUser();
  UserPort& second = OpenUser();
  KernelRequester& k = OpenKernel();
  const auto cmd = VersionsCommand();
  const std::string O = "O" + std::to_string(cmd.size());
  UsbBus::Get().ClearWireLog();

  ASSERT_EQ(k.Write(cmd).status, STATUS_SUCCESS);
  auto w1 = first.StartWrite(cmd);   // parked behind the kernel's command
  auto w2 = second.StartWrite(cmd);  // and a third one behind that
  ASSERT_TRUE(w1 && w2);
  EXPECT_FALSE(first.Wait(w1, 100));
  EXPECT_EQ(BulkTraffic(), std::vector<std::string>{O});

  EXPECT_EQ(k.Read(64).status, STATUS_SUCCESS);  // releases the first parked write only
  ASSERT_TRUE(first.Wait(w1, 1000));
  EXPECT_TRUE(first.ResultOf(w1).ok);
  EXPECT_FALSE(second.Wait(w2, 100));
  ASSERT_TRUE(first.Read(64).ok);
  ASSERT_TRUE(second.Wait(w2, 1000));
  EXPECT_TRUE(second.ResultOf(w2).ok);
  ASSERT_TRUE(second.Read(64).ok);
  EXPECT_EQ(BulkTraffic(), (std::vector<std::string>{O, "I64", O, "I64", O, "I64"}));
}

TEST_F(UsbFn98Test, ConcurrentRequestersNeverSendTwoCommandsInARow) {
  ASSERT_NE(Plug(), 0u);
  UserPort& u = OpenUser();
  KernelRequester& k = OpenKernel();
  const auto cmd = VersionsCommand();
  UsbBus::Get().ClearWireLog();
  int userOk = 0, kernelOk = 0;
  {
    usbtest::MachineThread user([&] {
      for (int i = 0; i < 20; ++i)
        if (u.Write(cmd).ok && u.Read(64).ok) ++userOk;
    });
    usbtest::MachineThread kernel([&] {
      for (int i = 0; i < 20; ++i)
        if (NT_SUCCESS(k.Write(cmd).status) && NT_SUCCESS(k.Read(64).status)) ++kernelOk;
    });
  }
  EXPECT_EQ(userOk, 20);
  EXPECT_EQ(kernelOk, 20);
  auto traffic = BulkTraffic();
  ASSERT_EQ(traffic.size(), 80u);
  for (size_t i = 0; i < traffic.size(); ++i) EXPECT_EQ(traffic[i][0], i % 2 ? 'I' : 'O') << i;
}

TEST_F(UsbFn98Test, ParkedWriteIsCancelledByCancelIo) {
  ASSERT_NE(Plug(), 0u);
  UserPort& u = OpenUser();
  KernelRequester& k = OpenKernel();
  const auto cmd = VersionsCommand();
  ASSERT_EQ(k.Write(cmd).status, STATUS_SUCCESS);
  auto parked = u.Write(cmd);  // waits 1000 ms, then CancelIo, as the library does
  EXPECT_FALSE(parked.ok);
  EXPECT_EQ(parked.error, avplat::ntos::NtStatusToWin32Error(STATUS_CANCELLED));
  EXPECT_EQ(k.Read(64).status, STATUS_SUCCESS);
  UsbBus::Get().ClearWireLog();
  ASSERT_TRUE(u.Write(cmd).ok);  // nothing left parked, nothing locked
  ASSERT_TRUE(u.Read(64).ok);
  EXPECT_EQ(BulkTraffic().size(), 2u);
}

TEST_F(UsbFn98Test, ClosingAHandleCompletesItsParkedWrites) {
  ASSERT_NE(Plug(), 0u);
  UserPort& u = OpenUser();
  KernelRequester& k = OpenKernel();
  const auto cmd = VersionsCommand();
  ASSERT_EQ(k.Write(cmd).status, STATUS_SUCCESS);
  auto parked = u.StartWrite(cmd);
  ASSERT_TRUE(parked);
  EXPECT_FALSE(u.Wait(parked, 50));
  u.Close();
  EXPECT_EQ(k.Read(64).status, STATUS_SUCCESS);
  UsbBus::Get().ClearWireLog();
  EXPECT_EQ(k.Write(cmd).status, STATUS_SUCCESS);
  EXPECT_EQ(k.Read(64).status, STATUS_SUCCESS);
  EXPECT_EQ(BulkTraffic().size(), 2u);
}

TEST_F(UsbFn98Test, ATimedOutCommandDoesNotLockOutTheNextRequester) {
  ASSERT_NE(Plug(), 0u);
  UserPort& u = OpenUser();
  KernelRequester& k = OpenKernel();
  const auto cmd = VersionsCommand();
  ASSERT_EQ(k.Write(cmd).status, STATUS_SUCCESS);
  SetUserData(u, {1, 0, 1, 0});
  EXPECT_EQ(k.Read(64).status, STATUS_DEVICE_BUSY);  // its reply stays in the player
  // So the player refuses (NAKs) the next command: the library's write times out after
  // 1000 ms and is cancelled.
  auto timedOut = u.Write(cmd);
  EXPECT_FALSE(timedOut.ok);
  EXPECT_EQ(timedOut.error, avplat::ntos::NtStatusToWin32Error(STATUS_CANCELLED));
  // Nobody is locked out: the next command goes to the bus at once (where the player
  // refuses it too, until its old reply is read), instead of waiting behind the first.
  SetUserData(u, {0, 0, 1, 0});
  UsbBus::Get().ClearWireLog();
  auto op = k.Start(true, cmd, 0);
  EXPECT_FALSE(k.Wait(op, 50));
  bool atTheBus = false;
  for (const WireRecord& r : UsbBus::Get().WireLog()) atTheBus |= r.kind == WireKind::BulkOut;
  EXPECT_TRUE(atTheBus);
  k.Cancel(op);
  ASSERT_TRUE(k.Wait(op, 1000));
  EXPECT_EQ(k.ResultOf(op).status, STATUS_CANCELLED);
}

TEST_F(UsbFn98Test, AFailedCommandEndsItsExchange) {
  ASSERT_NE(Plug(), 0u);
  UserPort& u = OpenUser();
  KernelRequester& k = OpenKernel();
  avplayer::Fault f;
  f.kind = avplayer::FaultKind::Error;  // fails on the wire (the bus halts the pipe)
  f.phase = avplayer::FaultPhase::Command;
  PlayerAt(0).AddFault(f);
  EXPECT_FALSE(u.Write(VersionsCommand()).ok);
  UsbBus::Get().ClearWireLog();
  // The next command is sent at once rather than parked behind the failed one; what the
  // halted pipe answers is the bus's business.
  auto op = k.Start(true, VersionsCommand(), 0);
  ASSERT_TRUE(k.Wait(op, 100));
  EXPECT_NE(k.ResultOf(op).status, STATUS_CANCELLED);
}

TEST_F(UsbFn98Test, AReadRefusedByTheGateEndsItsExchange) {
  avplayer::PlayerSettings s;
  s.untakenReply = avplayer::UntakenReply::Discard;  // the refused read leaves its reply behind
  ASSERT_NE(Plug(s), 0u);
  UserPort& u = OpenUser();
  KernelRequester& k = OpenKernel();
  ASSERT_EQ(k.Write(VersionsCommand()).status, STATUS_SUCCESS);
  SetUserData(u, {1, 0, 1, 0});  // the host takes the player between command and reply
  EXPECT_EQ(k.Read(64).status, STATUS_DEVICE_BUSY);
  auto w = u.Write(PowerCommand());
  EXPECT_TRUE(w.ok) << w.error;
  EXPECT_TRUE(u.Read(64).ok);
}

TEST_F(UsbFn98Test, TransfersAreLimitedToOneBulkTransferOf0x4200Bytes) {
  ASSERT_NE(Plug(), 0u);
  KernelRequester& k = OpenKernel();
  // A zero-length write completes at once; a long read becomes one transfer of 0x4200.
  EXPECT_EQ(k.Write({}).status, STATUS_SUCCESS);
  UsbBus::Get().ClearWireLog();
  auto op = k.Start(false, {}, 65536);
  EXPECT_FALSE(k.Wait(op, 50));  // nothing to read: the player NAKs
  auto log = UsbBus::Get().WireLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().requested, 0x4200u);
  k.Cancel(op);
  ASSERT_TRUE(k.Wait(op, 1000));
  EXPECT_EQ(k.ResultOf(op).status, STATUS_CANCELLED);
}

// ---- who owns the exchange ---------------------------------------------------------------------------

// The ways a requester leaves its exchange without reading its reply.
enum class Leaves { Closes, SendsItsNextCommand, ReadRefusedByTheGate };

// A table of cases, each named by its `what` and run on its `os`.
template <class How>
struct TableCase {
  const char* what;
  OsIdentity os;
  How how;
};
template <class How>
class UsbFnTable : public UsbFnTest, public ::testing::WithParamInterface<TableCase<How>> {
 protected:
  UsbFnTable() : UsbFnTest(this->GetParam().os) {}
};
template <class How>
std::string CaseName(const ::testing::TestParamInfo<TableCase<How>>& info) {
  return info.param.what;
}

using LeaveCase = TableCase<Leaves>;
class UsbFnLeaves : public UsbFnTable<Leaves> {};

// A takes the player with a command and goes away without its reply; B's command, parked
// behind A's, goes out at once and B gets its own reply (the player drops A's untaken one).
TEST_P(UsbFnLeaves, TheNextRequesterGetsItsOwnReplyAtOnce) {
  const LeaveCase& c = GetParam();
  avplayer::PlayerSettings s;
  s.untakenReply = avplayer::UntakenReply::Discard;
  ASSERT_NE(Plug(s), 0u);
  UserPort& b = OpenUser();
  // B's reply as the player gives it.
  ASSERT_TRUE(b.Write(PowerCommand()).ok);
  const auto powerReply = b.Read(64);
  ASSERT_TRUE(powerReply.ok);
  const auto cmd = VersionsCommand();

  UserPort* a = nullptr;
  KernelRequester* k = nullptr;
  if (c.how == Leaves::ReadRefusedByTheGate) {
    k = &OpenKernel();
    ASSERT_EQ(k->Write(cmd).status, STATUS_SUCCESS);
  } else {
    a = &OpenUser();
    ASSERT_TRUE(a->Write(cmd).ok);
  }
  auto parked = b.StartWrite(PowerCommand());
  ASSERT_TRUE(parked);
  EXPECT_FALSE(b.Wait(parked, 50)) << "parked behind the exchange in progress";

  std::shared_ptr<UserPort::Op> next;
  switch (c.how) {
    case Leaves::Closes: a->Close(); break;
    case Leaves::SendsItsNextCommand: next = a->StartWrite(cmd); break;
    case Leaves::ReadRefusedByTheGate:
      SetUserData(b, {1, 0, 1, 0});
      EXPECT_EQ(k->Read(64).status, STATUS_DEVICE_BUSY);
      break;
  }
  ASSERT_TRUE(b.Wait(parked, 50)) << "sent at once";
  EXPECT_TRUE(b.ResultOf(parked).ok);
  auto reply = b.Read(64);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.data, powerReply.data);
  if (next) {
    // A's new command went out after B's exchange, and A can read its reply.
    ASSERT_TRUE(a->Wait(next, 1000));
    EXPECT_TRUE(a->ResultOf(next).ok);
    auto r = a->Read(64);
    ASSERT_TRUE(r.ok);
    EXPECT_NE(r.data, powerReply.data);
  }
  // Nobody is locked out afterwards.
  ASSERT_TRUE(b.Write(PowerCommand()).ok);
  EXPECT_EQ(b.Read(64).data, powerReply.data);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UsbFnLeaves,
    ::testing::Values(LeaveCase{"Win98_Closes", OsIdentity::Win98, Leaves::Closes},
                      LeaveCase{"Win2000_Closes", OsIdentity::Win2000, Leaves::Closes},
                      LeaveCase{"Win98_NextCommand", OsIdentity::Win98, Leaves::SendsItsNextCommand},
                      LeaveCase{"Win2000_NextCommand", OsIdentity::Win2000, Leaves::SendsItsNextCommand},
                      LeaveCase{"Win98_GateRefusesItsRead", OsIdentity::Win98, Leaves::ReadRefusedByTheGate}),
    CaseName<Leaves>);

TEST_F(UsbFn98Test, AReadRefusedByTheGateEndsOnlyItsOwnRequestersExchange) {
  avplayer::PlayerSettings s;
  s.untakenReply = avplayer::UntakenReply::Discard;
  ASSERT_NE(Plug(s), 0u);
  UserPort& u = OpenUser();
  KernelRequester& k = OpenKernel();
  ASSERT_TRUE(u.Write(VersionsCommand()).ok);
  const auto versions = u.Read(64);
  ASSERT_TRUE(versions.ok);
  ASSERT_TRUE(u.Write(VersionsCommand()).ok);  // the host program's exchange
  auto parked = k.Start(true, PowerCommand(), 0);
  EXPECT_FALSE(k.Wait(parked, 50));
  SetUserData(u, {1, 0, 1, 0});
  // A stray kernel read is refused; it must not release the kernel's command over the
  // host's exchange (the player would drop the host's reply and hand it the kernel's).
  EXPECT_EQ(k.Read(64).status, STATUS_DEVICE_BUSY);
  EXPECT_FALSE(k.Wait(parked, 50));
  auto mine = u.Read(64);
  ASSERT_TRUE(mine.ok);
  EXPECT_EQ(mine.data, versions.data);  // not the power word's reply
  ASSERT_TRUE(k.Wait(parked, 100));
  EXPECT_EQ(k.ResultOf(parked).status, STATUS_SUCCESS);
}

TEST_P(UsbFnOsTest, TwoRequestersInterleavedEachGetTheirOwnReply) {
  avplayer::PlayerSettings s;
  s.untakenReply = avplayer::UntakenReply::Discard;
  ASSERT_NE(Plug(s), 0u);
  UserPort& a = OpenUser();
  UserPort& b = OpenUser();
  ASSERT_TRUE(a.Write(VersionsCommand()).ok);
  const auto versions = a.Read(64);
  ASSERT_TRUE(b.Write(PowerCommand()).ok);
  const auto power = b.Read(64);
  ASSERT_TRUE(versions.ok && power.ok);
  ASSERT_NE(versions.data, power.data);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(a.Write(VersionsCommand()).ok);
    auto bw = b.StartWrite(PowerCommand());
    ASSERT_TRUE(bw);
    auto ar = a.Read(64);
    ASSERT_TRUE(b.Wait(bw, 1000));
    auto br = b.Read(64);
    EXPECT_EQ(ar.data, versions.data) << round;
    EXPECT_EQ(br.data, power.data) << round;
  }
}

TEST_P(UsbFnOsTest, CleanupCancelsTheClosingFilesTransfersAtTheBus) {
  avplayer::PlayerSettings s;
  s.untakenReply = avplayer::UntakenReply::Discard;
  ASSERT_NE(Plug(s), 0u);
  UserPort& a = OpenUser();
  UserPort& b = OpenUser();
  ASSERT_TRUE(b.Write(PowerCommand()).ok);
  const auto power = b.Read(64);
  ASSERT_TRUE(a.Write(VersionsCommand()).ok);
  // A asks for more than the reply: its read takes the one packet and waits for more.
  auto pending = a.StartRead(128);
  ASSERT_TRUE(pending);
  EXPECT_FALSE(a.Wait(pending, 50));
  a.Close();  // closing cancels nothing; the driver's cleanup does
  ASSERT_TRUE(a.Wait(pending, 100));
  EXPECT_EQ(a.ResultOf(pending).error, avplat::ntos::NtStatusToWin32Error(STATUS_CANCELLED));
  // B's reply is B's, not swallowed by A's read.
  ASSERT_TRUE(b.Write(PowerCommand()).ok);
  auto r = b.Read(64);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.data, power.data);
}

TEST_P(UsbFnOsTest, AWriteParkedOverAReconfigureGoesOutWithTheNewPipe) {
  ASSERT_NE(Plug(), 0u);
  UserPort& a = OpenUser();
  UserPort& b = OpenUser();
  ASSERT_TRUE(a.Write(VersionsCommand()).ok);
  auto parked = b.StartWrite(PowerCommand());
  ASSERT_TRUE(parked);
  EXPECT_FALSE(b.Wait(parked, 50));
  // The reconfigure ends A's exchange (the reset dropped its reply) and the parked write
  // is sent with the handle of the new configuration (the bus checks it).
  ASSERT_TRUE(a.Ioctl(IOCTL_PLAYUSB_RECONFIGURE, {}, 0).ok);
  ASSERT_TRUE(b.Wait(parked, 100));
  EXPECT_TRUE(b.ResultOf(parked).ok);
  EXPECT_TRUE(b.Read(64).ok);
}

// ---- stop, removal and standby with requests in the driver -----------------------------------------

enum class Ends { OrderlyRemoval, SurpriseRemoval, Stop };

using EndCase = TableCase<Ends>;
class UsbFnEnds : public UsbFnTable<Ends> {};

// Requests at the bus and parked in the driver: a player that hangs leaves a command and a
// read waiting at the bus, and two commands parked behind them. Whatever ends the device
// finishes, and every request completes.
TEST_P(UsbFnEnds, EveryRequestCompletes) {
  const EndCase& c = GetParam();
  uint32_t port = Plug();
  ASSERT_NE(port, 0u);
  PDEVICE_OBJECT pdo = UsbBus::Get().PdoOf(port);
  avplayer::Fault hang;
  hang.kind = avplayer::FaultKind::NeverAnswer;
  hang.phase = avplayer::FaultPhase::Command;
  PlayerAt(0).AddFault(hang);
  UserPort& reader = OpenUser();
  UserPort& w1 = OpenUser();
  UserPort& w2 = OpenUser();
  UserPort& w3 = OpenUser();
  auto c1 = w1.StartWrite(VersionsCommand());
  auto c2 = w2.StartWrite(PowerCommand());
  auto read = reader.StartRead(64);
  auto c3 = w3.StartWrite(PowerCommand());
  ASSERT_TRUE(c1 && c2 && read && c3);
  EXPECT_FALSE(w3.Wait(c3, 20));
  EXPECT_FALSE(reader.Wait(read, 0));
  switch (c.how) {
    case Ends::OrderlyRemoval: EXPECT_EQ(avplat::ntos::RequestDeviceRemoval(pdo), STATUS_SUCCESS); break;
    case Ends::SurpriseRemoval: UsbBus::Get().Unplug(port); break;
    case Ends::Stop: EXPECT_EQ(avplat::ntos::RestartDevice(pdo), STATUS_SUCCESS); break;
  }
  EXPECT_TRUE(w1.Wait(c1, 1000));
  EXPECT_TRUE(w2.Wait(c2, 1000));
  EXPECT_TRUE(reader.Wait(read, 1000));
  EXPECT_TRUE(w3.Wait(c3, 1000));
  EXPECT_FALSE(reader.ResultOf(read).ok);
  EXPECT_FALSE(w3.ResultOf(c3).ok);
  if (c.how == Ends::Stop) {
    // Started again; once the port is reset the player answers.
    ASSERT_TRUE(w1.Ioctl(IOCTL_PLAYUSB_RECONFIGURE, {}, 0).ok);
    ASSERT_TRUE(w1.Write(VersionsCommand()).ok);
    EXPECT_TRUE(w1.Read(64).ok);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UsbFnEnds,
    ::testing::Values(EndCase{"Win98_OrderlyRemoval", OsIdentity::Win98, Ends::OrderlyRemoval},
                      EndCase{"Win2000_OrderlyRemoval", OsIdentity::Win2000, Ends::OrderlyRemoval},
                      EndCase{"Win98_Unplug", OsIdentity::Win98, Ends::SurpriseRemoval},
                      EndCase{"Win2000_SurpriseRemoval", OsIdentity::Win2000, Ends::SurpriseRemoval},
                      EndCase{"Win2000_Stop", OsIdentity::Win2000, Ends::Stop}),
    CaseName<Ends>);

TEST_P(UsbFnOsTest, StandbyWithAPendingReadPowersTheDeviceDownAndResumeBackUp) {
  uint32_t port = Plug();
  ASSERT_NE(port, 0u);
  PDEVICE_OBJECT pdo = UsbBus::Get().PdoOf(port);
  UserPort& u = OpenUser();
  auto read = u.StartRead(64);  // waits at the bus through the standby
  ASSERT_TRUE(read);
  ASSERT_EQ(avplat::ntos::Standby(), STATUS_SUCCESS);
  EXPECT_EQ(avplat::ntos::DevicePowerStateOf(pdo), PowerDeviceD3);
  EXPECT_FALSE(u.Wait(read, 0));
  ASSERT_EQ(avplat::ntos::Resume(), STATUS_SUCCESS);
  EXPECT_EQ(avplat::ntos::DevicePowerStateOf(pdo), PowerDeviceD0);
  // The command's reply goes to the read that waited.
  ASSERT_TRUE(u.Write(VersionsCommand()).ok);
  ASSERT_TRUE(u.Wait(read, 1000));
  EXPECT_TRUE(u.ResultOf(read).ok);
  ASSERT_TRUE(u.Write(PowerCommand()).ok);
  EXPECT_TRUE(u.Read(64).ok);
}

// ---- units, unplug ----------------------------------------------------------------------------------

TEST_F(UsbFn98Test, TenPlayersTakeUnitsZeroToNineAndAFreedUnitIsReused) {
  std::vector<uint32_t> ports;
  for (int i = 0; i < 10; ++i) ports.push_back(Plug());
  for (int i = 0; i < 10; ++i)
    EXPECT_NE(avplat::ntos::LookupDevice("\\Device\\QRV5170u" + std::to_string(i)), nullptr) << i;
  uint32_t eleventh = Plug();
  ASSERT_NE(eleventh, 0u);
  EXPECT_EQ(avplat::ntos::DeviceState(UsbBus::Get().PdoOf(eleventh)), avplat::ntos::DevNodeState::Failed);
  EXPECT_EQ(avplat::ntos::LookupDevice("\\Device\\QRV5170u10"), nullptr);
  UsbBus::Get().Unplug(eleventh);

  UsbBus::Get().Unplug(ports[3]);
  EXPECT_EQ(avplat::ntos::LookupDevice("\\Device\\QRV5170u3"), nullptr);
  ASSERT_NE(Plug(), 0u);
  EXPECT_NE(avplat::ntos::LookupDevice("\\Device\\QRV5170u3"), nullptr);
  UserPort& u = OpenUser(3);
  ASSERT_TRUE(u.Write(VersionsCommand()).ok);
  EXPECT_TRUE(u.Read(64).ok);
}

TEST_P(UsbFnOsTest, RequestOnAHandleLeftOpenAfterUnplugFailsAsDeletePending) {
  uint32_t port = Plug();
  ASSERT_NE(port, 0u);
  UserPort& u = OpenUser();
  ASSERT_TRUE(u.Write(VersionsCommand()).ok);
  ASSERT_TRUE(u.Read(64).ok);
  UsbBus::Get().Unplug(port);
  const uint32_t deletePending = avplat::ntos::NtStatusToWin32Error(STATUS_DELETE_PENDING);
  auto io = u.Ioctl(IOCTL_PLAYUSB_GET_USER_DATA, {}, 16);
  EXPECT_FALSE(io.ok);
  EXPECT_EQ(io.error, deletePending);
  uint32_t err = 0;
  auto w = u.StartWrite(VersionsCommand(), &err);
  if (w) {
    ASSERT_TRUE(u.Wait(w, 1000));
    EXPECT_EQ(u.ResultOf(w).error, deletePending);
  } else {
    EXPECT_EQ(err, deletePending);
  }
  u.Close();
  // The unit is free again.
  ASSERT_NE(Plug(), 0u);
  EXPECT_NE(avplat::ntos::LookupDevice(avusb::KernelDeviceName(service_, 0)), nullptr);
}

}  // namespace
