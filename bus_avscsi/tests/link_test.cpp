// The link to PlayUsb on the simulated machine: opening, the control requests, synchronous
// and asynchronous transfers with their time-outs, the standby workaround, the power callback
// and the teardown. The media objects' resumption is a test double that records each call.
#include <gtest/gtest.h>

#include <windows.h>

#include "PlayUsbChild.h"
#include "avscsi/dcc.h"
#include "avscsi/lower.h"
#include "cmdproto/cmdproto.h"
#include "ntos/kernel.h"
#include "usbfn_fixture.h"

namespace {

using avplat::OsIdentity;
using avplat::usb::UsbBus;
using avplat::usb::WireKind;

struct Resumed {
  NTSTATUS status;
  LONGLONG at;
};
std::vector<Resumed>& ResumeLog() {
  static std::vector<Resumed> log;
  return log;
}

LONGLONG Now() {
  LARGE_INTEGER t;
  KeQuerySystemTime(&t);
  return t.QuadPart;
}

}  // namespace

// The media objects' side of the done DPC: the flash object is resumed first, then the card.
VOID NandResume(PNandMedia, NTSTATUS status) { ResumeLog().push_back({status, Now()}); }
VOID MmcResume(PMmcMedia, NTSTATUS) {}

namespace {

constexpr LONGLONG kSecond = 10000000;
constexpr NTSTATUS kBusy = (NTSTATUS)0x80000011;

std::vector<uint8_t> VersionsCommand() {
  std::vector<uint8_t> p(64);
  p.resize(EncodeGetVersions(p.data(), (ULONG)p.size()));
  return p;
}

class LinkTest : public usbtest::UsbFnTest {
 protected:
  explicit LinkTest(OsIdentity os = OsIdentity::Win98) : UsbFnTest(os) {}
  void SetUp() override {
    UsbFnTest::SetUp();
    BindPlayUsb();
    ResumeLog().clear();
    ext_ = static_cast<PAvDeviceExtension>(ExAllocatePoolWithTag(NonPagedPool, sizeof(AvDeviceExtension), 'tseT'));
    RtlZeroMemory(ext_, sizeof(*ext_));
    buffer_ = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 0x10000, 'tseT'));
  }
  void TearDown() override {
    // A link PlayUsb does not hold is the test's to free.
    if (link_ && !link_->Registered) FreeMiniportBlocks(link_, link_->Flash, link_->Card);
    link_ = nullptr;
    ExFreePoolWithTag(buffer_, 'tseT');
    ExFreePoolWithTag(ext_, 'tseT');
    UsbFnTest::TearDown();
  }

  // A link with its flash and card objects, as the adapter search sets it up.
  PLowerLink NewLink() {
    EXPECT_TRUE(LowerCreate(&link_, ext_));
    LowerInitDoneDpc(link_, AllocateNandMedia(), AllocateMmcMedia());
    ext_->Link = link_;
    return link_;
  }
  PLowerLink OpenLink(ULONG expectUnit = 0) {
    NewLink();
    ULONG unit = 99;
    EXPECT_TRUE(LowerOpen(link_, nullptr, &unit));
    EXPECT_EQ(unit, expectUnit);
    return link_;
  }
  // A link that talks to unit 0 without claiming or registering (the test frees it).
  PLowerLink UnregisteredLink() {
    NewLink();
    link_->Device = avplat::ntos::LookupDevice("\\Device\\QRV5170u0");
    return link_;
  }
  bool SyncWrite(const std::vector<uint8_t>& bytes, NTSTATUS* st) {
    memcpy(buffer_, bytes.data(), bytes.size());
    return LowerWrite(link_, buffer_, (ULONG)bytes.size(), TRUE, st);
  }

  PAvDeviceExtension ext_ = nullptr;
  PLowerLink link_ = nullptr;
  PUCHAR buffer_ = nullptr;
};

class Link98Test : public LinkTest {};
class LinkOsTest : public LinkTest, public ::testing::WithParamInterface<OsIdentity> {
 protected:
  LinkOsTest() : LinkTest(GetParam()) {}
};

TEST_P(LinkOsTest, OpenClaimsRegistersAndPatchesTheStandbyValueOnlyOn98AndMe) {
  ASSERT_NE(Plug(), 0u);
  OpenLink();
  EXPECT_TRUE(link_->Registered);
  ASSERT_NE(link_->ChildDevice, nullptr);
  EXPECT_EQ(avplat::ntos::ChildDevices(nullptr).empty(), false);
  const uint8_t* block = avplat::ntos::DeviceNodeBlock(link_->ChildDevice);
  ASSERT_NE(block, nullptr);
  const OsIdentity os = GetParam();
  EXPECT_EQ(block[offsetof(Win9xDeviceNodeBlock, StandbyPolicy98)], os == OsIdentity::Win98 ? 9 : 0);
  EXPECT_EQ(block[offsetof(Win9xDeviceNodeBlock, StandbyPolicyMe)], os == OsIdentity::WinMe ? 9 : 0);

  ULONG mode = 0, chip = 0;
  NTSTATUS st;
  ASSERT_TRUE(LowerGetMode(link_, &mode, &st));
  EXPECT_EQ(mode, 1u);
  ASSERT_TRUE(LowerGetChipId(link_, &chip, &st));
  EXPECT_EQ(chip, 0xA7C30000u | PlayerAt(0).Settings().productId);
  // The objects are PlayUsb's now: the unplug at the end frees them (the pool checks see it).
}

INSTANTIATE_TEST_SUITE_P(Systems, LinkOsTest, ::testing::Values(OsIdentity::Win98, OsIdentity::WinMe, OsIdentity::Win2000),
                         avplat::testing::OsParamName);

TEST_F(Link98Test, OpenTakesTheFirstUnitThatGrantsTheClaim) {
  ASSERT_NE(Plug(), 0u);
  ASSERT_NE(Plug(), 0u);
  PDEVICE_OBJECT child = nullptr;
  ULONG unit = 0;
  DeviceObjectQuery q{&child, &unit};
  std::vector<uint8_t> in((uint8_t*)&q, (uint8_t*)&q + sizeof(q));
  ASSERT_EQ(OpenKernel(0).Ioctl(IOCTL_PLAYUSB_CLAIM_CHILD_DEVICE, in, sizeof(q)).status, STATUS_SUCCESS);
  OpenLink(1);
}

TEST_F(Link98Test, OpenFailsWhenNoDeviceExists) {
  NewLink();
  ULONG unit = 99;
  EXPECT_FALSE(LowerOpen(link_, nullptr, &unit));
  EXPECT_FALSE(link_->Registered);
  EXPECT_EQ(unit, 99u);
}

TEST_F(Link98Test, SynchronousReadNeverAnsweredIsCancelledAfterTwoSecondsAndTheNextRequestWorks) {
  ASSERT_NE(Plug(), 0u);
  OpenLink();
  NTSTATUS st = STATUS_SUCCESS;
  LONGLONG t0 = Now();
  EXPECT_FALSE(LowerRead(link_, buffer_, 64, TRUE, &st));
  EXPECT_EQ(st, STATUS_CANCELLED);
  EXPECT_GE(Now() - t0, 2 * kSecond);
  EXPECT_LT(Now() - t0, 2 * kSecond + kSecond / 10);
  ASSERT_TRUE(SyncWrite(VersionsCommand(), &st)) << std::hex << st;
  ASSERT_TRUE(LowerRead(link_, buffer_, 64, TRUE, &st)) << std::hex << st;
  EXPECT_EQ(link_->StatusBlock.Information, 64u);
  EXPECT_TRUE(ResumeLog().empty());  // synchronous requests never resume the state machines
}

TEST_F(Link98Test, AsynchronousReadAnsweredAfter1_9sCancelsTheTimer) {
  ASSERT_NE(Plug(), 0u);
  OpenLink();
  NTSTATUS st;
  LONGLONG t0 = Now();
  ASSERT_TRUE(LowerRead(link_, buffer_, 64, FALSE, &st));
  EXPECT_EQ(st, STATUS_PENDING);
  Sleep(1900);
  ASSERT_EQ(OpenKernel().Write(VersionsCommand()).status, STATUS_SUCCESS);  // the player now answers
  Sleep(3000);
  ASSERT_EQ(ResumeLog().size(), 1u);
  EXPECT_EQ(ResumeLog()[0].status, STATUS_SUCCESS);
  EXPECT_LT(ResumeLog()[0].at - t0, 2 * kSecond);
}

TEST_F(Link98Test, AsynchronousReadNeverAnsweredEndsCancelledThroughTheDoneDpc) {
  ASSERT_NE(Plug(), 0u);
  OpenLink();
  NTSTATUS st;
  LONGLONG t0 = Now();
  ASSERT_TRUE(LowerRead(link_, buffer_, 64, FALSE, &st));
  Sleep(5000);
  ASSERT_EQ(ResumeLog().size(), 1u);
  EXPECT_EQ(ResumeLog()[0].status, STATUS_CANCELLED);
  EXPECT_GE(ResumeLog()[0].at - t0, 2 * kSecond);
}

TEST_F(Link98Test, ARequestRefusedAtOnceLeavesNoTimerForTheNextStep) {
  ASSERT_NE(Plug(), 0u);
  OpenLink();
  usbtest::UserPort& u = OpenUser();
  SetUserData(u, {1, 0, 1, 0});
  NTSTATUS st;
  ASSERT_TRUE(LowerRead(link_, buffer_, 64, FALSE, &st));  // sent, refused by the host lock
  Sleep(1);
  ASSERT_EQ(ResumeLog().size(), 1u);
  EXPECT_EQ(ResumeLog()[0].status, kBusy);
  SetUserData(u, {0, 0, 1, 0});
  Sleep(1500);
  // The next step's read: only its own timer may cancel it, 2 s after it was sent.
  LONGLONG t1 = Now();
  ASSERT_TRUE(LowerRead(link_, buffer_, 64, FALSE, &st));
  Sleep(1900);
  EXPECT_EQ(ResumeLog().size(), 1u);
  Sleep(1000);
  ASSERT_EQ(ResumeLog().size(), 2u);
  EXPECT_EQ(ResumeLog()[1].status, STATUS_CANCELLED);
  EXPECT_GE(ResumeLog()[1].at - t1, 2 * kSecond);
}

TEST_F(Link98Test, SetStatusAtDispatchLevelChangesOnlyRemovalAllowed) {
  ASSERT_NE(Plug(), 0u);
  OpenLink();
  usbtest::UserPort& u = OpenUser();
  SetUserData(u, {1, 0, 0, 0});
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  NTSTATUS st = STATUS_UNSUCCESSFUL;
  BOOLEAN ok = LowerSetStatus(link_, 1, &st);
  KeLowerIrql(old);
  EXPECT_TRUE(ok);
  EXPECT_EQ(st, STATUS_SUCCESS);
  EXPECT_EQ(GetUserData(u), (std::vector<uint32_t>{1, 0, 1, 0}));
  EXPECT_EQ(ext_->UserData.HostLock, 1u);
  EXPECT_EQ(ext_->UserData.RemovalAllowed, 1u);
  ASSERT_TRUE(LowerSetStatus(link_, 0, &st));  // and at PASSIVE_LEVEL
  EXPECT_EQ(GetUserData(u), (std::vector<uint32_t>{1, 0, 0, 0}));
}

TEST_F(Link98Test, StateCallbackSetsReadyOnlyInD0AndNeverTouchesAForgottenAdapter) {
  ASSERT_NE(Plug(), 0u);
  OpenLink();
  ext_->Ready = 1;
  LowerStateCallback(link_, PowerDeviceD3);
  EXPECT_EQ(ext_->Ready, 0);
  LowerStateCallback(link_, PowerDeviceD0);
  EXPECT_EQ(ext_->Ready, 1);
  LowerForgetExtension(link_);
  LowerStateCallback(link_, PowerDeviceD3);
  EXPECT_EQ(ext_->Ready, 1);
  // Through PlayUsb: standby and resume reach a link without an adapter harmlessly.
  Sleep(2000);
  EXPECT_EQ(avplat::ntos::Standby(), STATUS_SUCCESS);
  EXPECT_EQ(avplat::ntos::Resume(), STATUS_SUCCESS);
  EXPECT_EQ(ext_->Ready, 1);
}

TEST_F(Link98Test, StandbyAndResumeMarkTheAdapterNotReadyAndReadyAgain) {
  ASSERT_NE(Plug(), 0u);
  OpenLink();
  ext_->Ready = 1;
  Sleep(2000);
  ASSERT_EQ(avplat::ntos::Standby(), STATUS_SUCCESS);
  EXPECT_EQ(ext_->Ready, 0);
  ASSERT_EQ(avplat::ntos::Resume(), STATUS_SUCCESS);
  EXPECT_EQ(ext_->Ready, 1);
}

TEST_F(Link98Test, FreeingALinkWithARequestInFlightCancelsAndWaitsForIt) {
  ASSERT_NE(Plug(), 0u);
  UnregisteredLink();
  NTSTATUS st;
  ASSERT_TRUE(LowerRead(link_, buffer_, 64, FALSE, &st));
  Sleep(500);
  FreeMiniportBlocks(link_, link_->Flash, link_->Card);
  link_ = nullptr;
  // The teardown cancelled the read and let its operation end before anything was freed.
  ASSERT_EQ(ResumeLog().size(), 1u);
  EXPECT_EQ(ResumeLog()[0].status, STATUS_CANCELLED);
  Sleep(3000);  // no timer, DPC or completion of the freed link runs any more
  EXPECT_EQ(ResumeLog().size(), 1u);
}

TEST_F(Link98Test, UnplugWithATransferInFlightFreesTheLinkSafelyAndTheNextPlugOpens) {
  uint32_t port = Plug();
  ASSERT_NE(port, 0u);
  OpenLink();
  NTSTATUS st;
  ASSERT_TRUE(LowerRead(link_, buffer_, 64, FALSE, &st));
  Sleep(500);
  // The read fails as the player leaves the bus (the state machines hear of it); then the
  // child's removal frees the link.
  UsbBus::Get().Unplug(port);
  avplat::ntos::WaitForPnpIdle();
  link_ = nullptr;
  Sleep(3000);
  ASSERT_LE(ResumeLog().size(), 1u);
  if (!ResumeLog().empty()) EXPECT_FALSE(NT_SUCCESS(ResumeLog()[0].status));
  ASSERT_NE(Plug(), 0u);
  OpenLink();
}

TEST_F(Link98Test, DownloadWritesPiecesOf16896BytesThenPauses) {
  avplayer::PlayerSettings s;
  s.mode = avplayer::PlayerMode::Recovery;
  for (ULONG length : {2u * 16896 + 6208, 2u * 16896}) {
    uint32_t port = Plug(s);
    ASSERT_NE(port, 0u);
    link_ = nullptr;
    UnregisteredLink();
    auto* image = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, length, 'tseT'));
    RtlFillMemory(image, length, 0x5A);
    UsbBus::Get().ClearWireLog();
    LONGLONG t0 = Now();
    EXPECT_FALSE(DownloadDcc(link_, image, length));
    EXPECT_GE(Now() - t0, kSecond / 2);
    std::vector<size_t> pieces;
    for (const auto& r : UsbBus::Get().WireLog())
      if (r.kind == WireKind::BulkOut && r.result == avplat::usb::Xfer::Ok) pieces.push_back(r.data.size());
    if (length % 16896)
      EXPECT_EQ(pieces, (std::vector<size_t>{16896, 16896, 6208}));
    else
      EXPECT_EQ(pieces, (std::vector<size_t>{16896, 16896}));
    ExFreePoolWithTag(image, 'tseT');
    FreeMiniportBlocks(link_, link_->Flash, link_->Card);
    link_ = nullptr;
    UsbBus::Get().Unplug(port);
    avplat::ntos::WaitForPnpIdle();
  }
}

TEST_F(Link98Test, ReservedBlocksFollowTheInstallationsKilobytes) {
  auto& r = machine().Registry();
  const std::string params = "HKLM\\Software\\Generic\\QRV5170 Digital Audio Player\\Params";
  EXPECT_EQ(GetReservedBlocks(512, 32), 0u);  // no key
  r.Create(params);
  EXPECT_EQ(GetReservedBlocks(512, 32), 0u);  // no value
  r.SetDword(params, "TotalKiloBytesReserved", 100);
  EXPECT_EQ(GetReservedBlocks(512, 32), 7u);
  EXPECT_EQ(GetReservedBlocks(512, 16), 13u);
  EXPECT_EQ(GetReservedBlocks(0, 32), 0u);
  EXPECT_EQ(GetReservedBlocks(0xFFFF, 0xFFFF), 1u);  // the product is computed without overflow
  r.SetDword(params, "TotalKiloBytesReserved", 0);
  EXPECT_EQ(GetReservedBlocks(512, 32), 0u);
}

}  // namespace
