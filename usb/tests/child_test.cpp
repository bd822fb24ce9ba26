// PlayUsb's child SCSI host adapter on the simulated machine, with the probe driver of
// child_probe.h installed on it in place of the miniport.
#include <gtest/gtest.h>

#include <functional>

#include "PlayUsbChild.h"
#include "child_probe.h"
#include <windows.h>

#include "ntos/kernel.h"
#include "usbfn_fixture.h"

namespace {

using avplat::OsIdentity;
using avplat::usb::UsbBus;
using avplat::usb::WireKind;
using usbtest::Probe;

// What a claim gets while an earlier claim of the same child still stands.
constexpr NTSTATUS kAlreadyAttached = (NTSTATUS)0xC0000038;

// Keeps the finished IRP from the I/O manager, so that Send can read its status block and free it
// itself.
NTSTATUS Signal(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

struct Answer {
  NTSTATUS status;
  ULONG_PTR info;
};

// One request sent straight to a device object, as the Plug and Play or power manager does.
Answer Send(PDEVICE_OBJECT device, UCHAR major, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup = {},
            NTSTATUS initial = STATUS_NOT_SUPPORTED) {
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  // A driver with nothing to say completes a Plug and Play request with the status it arrived
  // with. The initial value therefore decides what such a request returns, and a test picks one
  // that differs from the answer it expects from the child.
  irp->IoStatus.Status = initial;
  irp->IoStatus.Information = 0;
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction = major;
  sp->MinorFunction = minor;
  if (setup) setup(sp);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, Signal, &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(device, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  // Copied before the IRP goes. When Information points to an allocation, the test now owns it and
  // has to free it.
  Answer a{irp->IoStatus.Status, irp->IoStatus.Information};
  IoFreeIrp(irp);
  return a;
}

class ChildTest : public usbtest::UsbFnTest {
 protected:
  explicit ChildTest(OsIdentity os = OsIdentity::Win98) : UsbFnTest(os) {}
  // The order matters. The probe's state is static and outlives a test, so it is reset;
  // BindPlayUsb replaces the service binding, which on Windows Me and 2000 would pick AvMscDrv, a
  // driver without a child; and the probe has to be bound before a test plugs a player in.
  void SetUp() override {
    UsbFnTest::SetUp();
    Probe() = usbtest::ChildProbeState{};
    BindPlayUsb();  // the miniport runs on PlayUsb on every system these tests model
    usbtest::InstallChildProbe();
  }

  // Looks the main device up by its kernel name; null once the driver has deleted it.
  PDEVICE_OBJECT Main(unsigned unit = 0) {
    return avplat::ntos::LookupDevice("\\Device\\QRV5170u" + std::to_string(unit));
  }
  std::vector<PDEVICE_OBJECT> Children(unsigned unit = 0) { return avplat::ntos::ChildDevices(PlayerPdo(unit)); }

  // The record holds addresses of this frame's locals, so copying its bytes into the input buffer
  // keeps them valid for the call. The child and unit are dropped: only the status matters, and a
  // claim that succeeds here takes the child.
  NTSTATUS ClaimAgain(unsigned unit = 0) {
    PDEVICE_OBJECT child = nullptr;
    ULONG u = 0;
    DeviceObjectQuery q{&child, &u};
    std::vector<uint8_t> in(sizeof(q));
    memcpy(in.data(), &q, sizeof(q));
    return OpenKernel(unit).Ioctl(IOCTL_PLAYUSB_CLAIM_CHILD_DEVICE, in, sizeof(q)).status;
  }
};

class Child98Test : public ChildTest {};
class Child2000Test : public ChildTest {
 protected:
  Child2000Test() : ChildTest(OsIdentity::Win2000) {}
};
class ChildOsTest : public ChildTest, public ::testing::WithParamInterface<OsIdentity> {
 protected:
  ChildOsTest() : ChildTest(GetParam()) {}
};

// ---- creation, identity and the claim --------------------------------------------------------

TEST_P(ChildOsTest, VendorPlayerGetsTheChildAndTheDriverOnItClaimsAndRegisters) {
  ASSERT_NE(Plug(), 0u);
  ASSERT_EQ(Children().size(), 1u);
  PDEVICE_OBJECT child = Children()[0];
  EXPECT_EQ(avplat::ntos::DeviceState(child), avplat::ntos::DevNodeState::Started);
  EXPECT_EQ(Probe().addDevices, 1);
  EXPECT_EQ(Probe().starts, 1);
  EXPECT_EQ(Probe().claimStatus, STATUS_SUCCESS);
  EXPECT_EQ(Probe().registerStatus, STATUS_SUCCESS);
  EXPECT_EQ(Probe().unit, 0u);
  EXPECT_EQ(Probe().claimedChild, child);
  EXPECT_EQ(child->DeviceType, (DEVICE_TYPE)FILE_DEVICE_UNKNOWN);
  EXPECT_TRUE(child->Flags & DO_DIRECT_IO);
  EXPECT_TRUE(child->Flags & DO_POWER_PAGABLE);
  EXPECT_FALSE(child->Flags & DO_DEVICE_INITIALIZING);
  // A second claim is refused; the first stands.
  EXPECT_EQ(ClaimAgain(), kAlreadyAttached);

  // The identity the Plug and Play manager read.
  auto ids = [&](BUS_QUERY_ID_TYPE t) {
    Answer a = Send(child, IRP_MJ_PNP, IRP_MN_QUERY_ID, [&](PIO_STACK_LOCATION sp) { sp->Parameters.QueryId.IdType = t; });
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    auto* w = reinterpret_cast<const WCHAR*>(a.info);
    std::u16string s;
    // The instance id ends at the first null, the other ids at a double null. An inner null
    // becomes a bar, so A, null, B, null, null would read as A|B; the expected strings below have
    // no bar and so prove a list of one.
    if (w)
      for (size_t i = 0; w[i] || (t != BusQueryInstanceID && w[i + 1]); ++i) s.push_back(w[i] ? w[i] : u'|');
    if (w) ExFreePool((PVOID)a.info);
    return s;
  };
  EXPECT_EQ(ids(BusQueryDeviceID), u"QRV5170\\VEN_A7C3&DEV_8035");
  EXPECT_EQ(ids(BusQueryHardwareIDs), u"QRV5170\\VEN_A7C3&DEV_8035");
  EXPECT_EQ(ids(BusQueryCompatibleIDs), u"QRV5170\\VEN_A7C3&DEV_8035");
  EXPECT_EQ(ids(BusQueryInstanceID), u"0000");
  // Send starts with STATUS_NOT_SUPPORTED, so success with a null pointer is the child's own
  // answer: it has no serial number.
  Answer serial = Send(child, IRP_MJ_PNP, IRP_MN_QUERY_ID,
                       [](PIO_STACK_LOCATION sp) { sp->Parameters.QueryId.IdType = BusQueryDeviceSerialNumber; });
  EXPECT_EQ(serial.status, STATUS_SUCCESS);
  EXPECT_EQ(serial.info, 0u);

  Answer text = Send(child, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_TEXT, [](PIO_STACK_LOCATION sp) {
    sp->Parameters.QueryDeviceText.DeviceTextType = DeviceTextDescription;
  });
  ASSERT_EQ(text.status, STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<const WCHAR*>(text.info)), u"Generic QRV5170 SCSI Host Adapter");
  ExFreePool((PVOID)text.info);

  // Both minors must give the same answer. Of the GUID the first field and the last byte are
  // compared.
  for (UCHAR minor : {(UCHAR)IRP_MN_QUERY_BUS_INFORMATION, (UCHAR)IRP_MN_QUERY_LEGACY_BUS_INFORMATION}) {
    Answer bus = Send(child, IRP_MJ_PNP, minor);
    ASSERT_EQ(bus.status, STATUS_SUCCESS);
    auto* info = reinterpret_cast<PPNP_BUS_INFORMATION>(bus.info);
    EXPECT_EQ(info->BusTypeGuid.Data1, 0xA441A6E1u);
    EXPECT_EQ(info->BusTypeGuid.Data4[7], 0x34);
    EXPECT_EQ(info->LegacyBusType, Isa);
    EXPECT_EQ(info->BusNumber, 0u);
    ExFreePool(info);
  }

  Answer target = Send(child, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS,
                       [](PIO_STACK_LOCATION sp) { sp->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation; });
  ASSERT_EQ(target.status, STATUS_SUCCESS);
  auto* rel = reinterpret_cast<PDEVICE_RELATIONS>(target.info);
  ASSERT_EQ(rel->Count, 1u);
  EXPECT_EQ(rel->Objects[0], child);
  // The relations answer carries a reference on each device it lists; kept, it would hold the
  // child object past its deletion.
  ObDereferenceObject(rel->Objects[0]);
  ExFreePool(rel);
}

INSTANTIATE_TEST_SUITE_P(Systems, ChildOsTest,
                         ::testing::Values(OsIdentity::Win98, OsIdentity::WinMe, OsIdentity::Win2000),
                         avplat::testing::OsParamName);

TEST_F(Child98Test, SecondRelationsQueryReportsTheSameChildReferencedAgain) {
  ASSERT_NE(Plug(), 0u);
  PDEVICE_OBJECT child = Children().at(0);
  // The manager already asked once when the player started, which created the child. Asking again
  // has to find that one: a second child would show in the count of Children() below.
  Answer a = Send(Main(), IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS,
                  [](PIO_STACK_LOCATION sp) { sp->Parameters.QueryDeviceRelations.Type = BusRelations; });
  ASSERT_EQ(a.status, STATUS_SUCCESS);
  auto* rel = reinterpret_cast<PDEVICE_RELATIONS>(a.info);
  ASSERT_EQ(rel->Count, 1u);
  EXPECT_EQ(rel->Objects[0], child);
  ObDereferenceObject(child);  // the reference the answer carried
  ExFreePool(rel);
  EXPECT_EQ(Children().size(), 1u);
}

TEST_F(Child98Test, ResourcesArePortsOfTheUnitAndRequirementsTheSameForEveryUnit) {
  // Four players take units 0 to 3, so the loop can compare the first unit with a later one.
  for (int i = 0; i < 4; ++i) ASSERT_NE(Plug(), 0u);
  for (unsigned unit : {0u, 3u}) {
    PDEVICE_OBJECT child = Children(unit).at(0);
    Answer res = Send(child, IRP_MJ_PNP, IRP_MN_QUERY_RESOURCES);
    ASSERT_EQ(res.status, STATUS_SUCCESS);
    auto* list = reinterpret_cast<PCM_RESOURCE_LIST>(res.info);
    ASSERT_EQ(list->Count, 1u);
    EXPECT_EQ(list->List[0].InterfaceType, Isa);
    const CM_PARTIAL_RESOURCE_LIST& parts = list->List[0].PartialResourceList;
    ASSERT_EQ(parts.Count, 1u);
    EXPECT_EQ(parts.Version, 0);
    const CM_PARTIAL_RESOURCE_DESCRIPTOR& port = parts.PartialDescriptors[0];
    EXPECT_EQ(port.Type, CmResourceTypePort);
    EXPECT_EQ(port.ShareDisposition, CmResourceShareShared);
    EXPECT_EQ(port.Flags, 0x11);
    // Each unit has four ports of its own: unit 0 starts at 0x130 and unit 3 at 0x130 + 12 =
    // 0x13C, so neighbours do not overlap.
    EXPECT_EQ(port.u.Port.Start.QuadPart, 0x130 + 4 * (LONGLONG)unit);
    EXPECT_EQ(port.u.Port.Length, 4u);
    ExFreePool(list);

    Answer req = Send(child, IRP_MJ_PNP, IRP_MN_QUERY_RESOURCE_REQUIREMENTS);
    ASSERT_EQ(req.status, STATUS_SUCCESS);
    auto* r = reinterpret_cast<PIO_RESOURCE_REQUIREMENTS_LIST>(req.info);
    // The structure already includes one list with one descriptor, so its plain size is the full
    // size of this answer.
    EXPECT_EQ(r->ListSize, sizeof(IO_RESOURCE_REQUIREMENTS_LIST));
    EXPECT_EQ(r->InterfaceType, Isa);
    ASSERT_EQ(r->AlternativeLists, 1u);
    EXPECT_EQ(r->List[0].Version, 1);
    EXPECT_EQ(r->List[0].Revision, 1);
    ASSERT_EQ(r->List[0].Count, 1u);
    const IO_RESOURCE_DESCRIPTOR& d = r->List[0].Descriptors[0];
    EXPECT_EQ(d.Type, CmResourceTypePort);
    EXPECT_EQ(d.ShareDisposition, CmResourceShareShared);
    EXPECT_EQ(d.Flags, 0x11);
    EXPECT_EQ(d.u.Port.Length, 4u);
    EXPECT_EQ(d.u.Port.Alignment, 4u);
    // The requirements accept any 4-aligned block in the 16-bit port space and do not name the
    // unit's own ports; the same numbers hold for units 0 and 3.
    EXPECT_EQ(d.u.Port.MinimumAddress.QuadPart, 0);
    EXPECT_EQ(d.u.Port.MaximumAddress.QuadPart, 0xFFFF);
    ExFreePool(r);
  }
}

TEST_F(Child98Test, TranslatorRewritesAlternativeZeroAndCopiesTheDescriptor) {
  ASSERT_NE(Plug(), 0u);
  PDEVICE_OBJECT child = Children().at(0);
  TRANSLATOR_INTERFACE ti{};
  // Odd values, so that a driver filling in the header would be noticed.
  ti.Size = 0x55;
  ti.Version = 7;
  Answer a = Send(child, IRP_MJ_PNP, IRP_MN_QUERY_INTERFACE, [&](PIO_STACK_LOCATION sp) {
    sp->Parameters.QueryInterface.InterfaceType = &GUID_TRANSLATOR_INTERFACE_STANDARD;
    sp->Parameters.QueryInterface.Interface = (PINTERFACE)&ti;
  });
  ASSERT_EQ(a.status, STATUS_SUCCESS);
  EXPECT_EQ(ti.Size, 0x55);  // left as the requester filled them
  EXPECT_EQ(ti.Version, 7);
  ASSERT_NE(ti.TranslateResources, nullptr);
  CM_PARTIAL_RESOURCE_DESCRIPTOR source{}, target{};
  source.Type = CmResourceTypePort;
  source.u.Port.Start.QuadPart = 0x134;
  source.u.Port.Length = 4;
  IO_RESOURCE_DESCRIPTOR alt[2]{};
  // A marker in the second alternative: it has to survive, since only entry 0 is rewritten.
  alt[1].Type = 0x77;
  EXPECT_EQ(ti.TranslateResources(ti.Context, &source, TranslateParentToChild, 2, alt, child, &target), STATUS_SUCCESS);
  // The translation is an identity: a port range at 0x134 comes out at 0x134.
  EXPECT_EQ(memcmp(&source, &target, sizeof(source)), 0);
  EXPECT_EQ(alt[0].Type, CmResourceTypePort);
  EXPECT_EQ(alt[0].ShareDisposition, CmResourceShareDeviceExclusive);
  EXPECT_EQ(alt[0].Flags, 0x11);
  EXPECT_EQ(alt[0].u.Port.MaximumAddress.QuadPart, 0xFFFF);
  EXPECT_EQ(alt[1].Type, 0x77);
  ULONG count = 0;
  PIO_RESOURCE_DESCRIPTOR copy = nullptr;
  ASSERT_EQ(ti.TranslateResourceRequirements(ti.Context, &alt[1], child, &count, &copy), STATUS_SUCCESS);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(copy->Type, 0x77);
  ExFreePool(copy);
  // Gives back the reference that came with the interface.
  ti.InterfaceDereference(ti.Context);

  // One bit in Data1 makes it another interface. The unusual initial status shows that the child
  // leaves the request untouched rather than failing it with a code of its own.
  GUID other = GUID_TRANSLATOR_INTERFACE_STANDARD;
  other.Data1 ^= 1;
  Answer b = Send(
      child, IRP_MJ_PNP, IRP_MN_QUERY_INTERFACE,
      [&](PIO_STACK_LOCATION sp) {
        sp->Parameters.QueryInterface.InterfaceType = &other;
        sp->Parameters.QueryInterface.Interface = (PINTERFACE)&ti;
      },
      (NTSTATUS)0xC0000123);
  EXPECT_EQ(b.status, (NTSTATUS)0xC0000123);  // completed with the status it came with
}

TEST_F(Child98Test, CapabilitiesKeepFiveFlagsAndMapSleepStatesToD3) {
  ASSERT_NE(Plug(), 0u);
  PDEVICE_OBJECT child = Children().at(0);
  DEVICE_CAPABILITIES caps;
  // With every bit set beforehand, a field that ends as zero was written by the driver and one
  // that is still all ones was not. UINumber and the first DeviceState entry get marks that have
  // to survive.
  memset(&caps, 0xFF, sizeof(caps));
  caps.Size = sizeof(caps);
  caps.Version = 1;
  caps.UINumber = 42;
  caps.DeviceState[PowerSystemUnspecified] = PowerDeviceD2;
  ASSERT_EQ(Send(child, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES,
                 [&](PIO_STACK_LOCATION sp) { sp->Parameters.DeviceCapabilities.Capabilities = &caps; })
                .status,
            STATUS_SUCCESS);
  ULONG flags = 0;
  // The flags are bit-fields, whose address cannot be taken; they fill the 32-bit word just before
  // Address, so that word is copied instead.
  memcpy(&flags, reinterpret_cast<UCHAR*>(&caps) + offsetof(DEVICE_CAPABILITIES, Address) - sizeof(ULONG), sizeof(flags));
  // 0xC124 is bits 2, 5, 8, 14 and 15: these five of the low sixteen stay set and the other eleven
  // are cleared.
  EXPECT_EQ(flags & 0xFFFF, 0xC124u);
  EXPECT_EQ(flags >> 16, 0xFFFFu);  // bits 16 and up as they came
  EXPECT_EQ(caps.Address, 0xFFFFFFFFu);
  EXPECT_EQ(caps.UINumber, 42u);
  EXPECT_EQ(caps.DeviceState[PowerSystemUnspecified], PowerDeviceD2);
  EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
  for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s) EXPECT_EQ(caps.DeviceState[s], PowerDeviceD3);
  EXPECT_EQ(caps.SystemWake, PowerSystemUnspecified);
  EXPECT_EQ(caps.DeviceWake, PowerDeviceUnspecified);
  EXPECT_EQ(caps.D1Latency + caps.D2Latency + caps.D3Latency, 0u);
}

TEST_F(Child98Test, MinorsAPdoMustNotFailAreNotFailed) {
  ASSERT_NE(Plug(), 0u);
  PDEVICE_OBJECT child = Children().at(0);
  // From the default STATUS_NOT_SUPPORTED, success on these three is set by the child itself.
  EXPECT_EQ(Send(child, IRP_MJ_PNP, IRP_MN_CANCEL_STOP_DEVICE).status, STATUS_SUCCESS);
  EXPECT_EQ(Send(child, IRP_MJ_PNP, IRP_MN_CANCEL_REMOVE_DEVICE).status, STATUS_SUCCESS);
  EXPECT_EQ(Send(child, IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE).status, STATUS_SUCCESS);
  // Requests the child has nothing to add to keep the status they came with.
  for (UCHAR minor : {(UCHAR)IRP_MN_QUERY_PNP_DEVICE_STATE, (UCHAR)IRP_MN_FILTER_RESOURCE_REQUIREMENTS,
                      (UCHAR)IRP_MN_DEVICE_USAGE_NOTIFICATION, (UCHAR)IRP_MN_QUERY_STOP_DEVICE}) {
    // Each minor goes out twice with different initial statuses; getting both back proves that the
    // status is passed through and not set to a fixed value.
    EXPECT_EQ(Send(child, IRP_MJ_PNP, minor).status, STATUS_NOT_SUPPORTED) << (int)minor;
    EXPECT_EQ(Send(child, IRP_MJ_PNP, minor, {}, STATUS_SUCCESS).status, STATUS_SUCCESS) << (int)minor;
  }
  EXPECT_EQ(Send(child, IRP_MJ_SYSTEM_CONTROL, 0).status, STATUS_UNSUCCESSFUL);
  // The child has no wake.
  EXPECT_EQ(Send(child, IRP_MJ_POWER, IRP_MN_WAIT_WAKE, {}, STATUS_SUCCESS).status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Send(child, IRP_MJ_POWER, IRP_MN_POWER_SEQUENCE).status, STATUS_SUCCESS);
}

TEST_F(Child98Test, MassStoragePlayerGetsNoChildAndOneVendorRequestPerRelationsQuery) {
  avplayer::PlayerSettings s;
  s.mode = avplayer::PlayerMode::MassStorage;
  ASSERT_NE(Plug(s), 0u);
  EXPECT_TRUE(Children().empty());
  EXPECT_EQ(Probe().addDevices, 0);
  auto vendorRequests = [] {
    int n = 0;
    // The mask 0xC0 keeps the direction bit and the upper type bit, so 0x40 selects vendor
    // requests from host to device for any recipient; the other fields must all be zero.
    for (const auto& r : UsbBus::Get().WireLog())
      if (r.kind == WireKind::Control && (r.setup.bmRequestType & 0xC0) == 0x40 && r.setup.bRequest == 0 &&
          r.setup.wValue == 0 && r.setup.wIndex == 0 && r.setup.wLength == 0)
        ++n;
    return n;
  };
  int before = vendorRequests();
  EXPECT_GE(before, 1);  // the manager's bus-relations query after the start
  for (DEVICE_RELATION_TYPE t : {BusRelations, RemovalRelations, EjectionRelations}) {
    Answer a = Send(Main(), IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS,
                    [&](PIO_STACK_LOCATION sp) { sp->Parameters.QueryDeviceRelations.Type = t; });
    EXPECT_EQ(a.info, 0u);
  }
  // The driver sends the request for each of the three relation types, not just for bus relations.
  EXPECT_EQ(vendorRequests(), before + 3);
  EXPECT_TRUE(Children().empty());
}

// ---- stop, removal and the miniport's objects -------------------------------------------------

TEST_F(Child98Test, UnplugFreesTheObjectsAndTheNextPlayerIsClaimedAgain) {
  uint32_t port = Plug();
  ASSERT_NE(port, 0u);
  ASSERT_EQ(Probe().registerStatus, STATUS_SUCCESS);
  // The log already holds the plug-in's requests; its size now marks where the unplug's begin.
  auto before = avplat::ntos::PnpLog().size();
  UsbBus::Get().Unplug(port);
  avplat::ntos::WaitForPnpIdle();
  // Windows 9x: the child stops (its objects are freed there) and is removed first.
  std::vector<std::pair<std::string, UCHAR>> order;
  auto log = avplat::ntos::PnpLog();
  for (size_t i = before; i < log.size(); ++i)
    if (log[i].major == IRP_MJ_PNP) order.push_back({log[i].deviceId.substr(0, 7), log[i].minor});
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(order[0], (std::pair<std::string, UCHAR>{"QRV5170", IRP_MN_STOP_DEVICE}));
  EXPECT_EQ(order[1], (std::pair<std::string, UCHAR>{"QRV5170", IRP_MN_REMOVE_DEVICE}));
  EXPECT_EQ(Probe().removedCallbacks, 0);  // PlayUsb never calls it

  ASSERT_NE(Plug(), 0u);
  EXPECT_EQ(Probe().starts, 2);
  EXPECT_EQ(Probe().claimStatus, STATUS_SUCCESS);
  // The unplugged player's unit was given back, so the next one is unit 0 again.
  EXPECT_EQ(Probe().unit, 0u);
  // The leak and double-free checks of the machine's shutdown see every object freed once.
}

TEST_F(Child98Test, ARestartOfTheAdapterReleasesTheClaimAndFreesTheObjects) {
  ASSERT_NE(Plug(), 0u);
  PDEVICE_OBJECT child = Children().at(0);
  ASSERT_EQ(avplat::ntos::RestartDevice(child), STATUS_SUCCESS);
  EXPECT_EQ(Probe().starts, 2);
  EXPECT_EQ(Probe().claimStatus, STATUS_SUCCESS);  // the stop released the first claim
  EXPECT_EQ(Probe().registerStatus, STATUS_SUCCESS);
}

TEST_F(Child2000Test, TheChildRefusesARebalanceStopAndKeepsServing) {
  ASSERT_NE(Plug(), 0u);
  PDEVICE_OBJECT child = Children().at(0);
  // The query-stop keeps the status it came with, a refusal: the adapter goes on as it was.
  EXPECT_EQ(avplat::ntos::RestartDevice(child), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(avplat::ntos::DeviceState(child), avplat::ntos::DevNodeState::Started);
  EXPECT_EQ(Probe().starts, 1);
  // The claim made at the first start still holds, so nothing was released by the refused stop.
  EXPECT_EQ(ClaimAgain(), kAlreadyAttached);
}

TEST_F(Child2000Test, OrderlyRemovalKeepsTheChildAtItsRemovalAndTheParentDeletesIt) {
  ASSERT_NE(Plug(), 0u);
  PDEVICE_OBJECT pdo = PlayerPdo();
  ASSERT_EQ(Children().size(), 1u);
  auto before = avplat::ntos::PnpLog().size();
  ASSERT_EQ(avplat::ntos::RequestDeviceRemoval(pdo), STATUS_SUCCESS);
  auto log = avplat::ntos::PnpLog();
  // Counts the removals the adapter gets in the whole sequence; rfind with position 0 matches only
  // at the start of the id.
  int childRemovals = 0;
  for (size_t i = before; i < log.size(); ++i)
    if (log[i].major == IRP_MJ_PNP && log[i].minor == IRP_MN_REMOVE_DEVICE &&
        log[i].deviceId.rfind("QRV5170", 0) == 0)
      ++childRemovals;
  EXPECT_EQ(childRemovals, 1);
  EXPECT_EQ(Main(), nullptr);
  // No device is left behind: the shutdown's "device never deleted" check stays quiet.
}

TEST_F(Child2000Test, DisablingAndEnablingTheAdapterLetsTheMiniportClaimAgain) {
  ASSERT_NE(Plug(), 0u);
  PDEVICE_OBJECT child = Children().at(0);
  ASSERT_EQ(avplat::ntos::RequestDeviceRemoval(child), STATUS_SUCCESS);
  // The NT family keeps the child at this first removal; the next enumeration finds it again.
  IoInvalidateDeviceRelations(PlayerPdo(), BusRelations);
  avplat::ntos::WaitForPnpIdle();
  ASSERT_EQ(Children().size(), 1u);
  // The same device object, not a new one with the same ids. The claim below succeeds only because
  // the first removal released the earlier claim.
  EXPECT_EQ(Children()[0], child);
  EXPECT_EQ(Probe().starts, 2);
  EXPECT_EQ(Probe().claimStatus, STATUS_SUCCESS);
  EXPECT_EQ(Probe().registerStatus, STATUS_SUCCESS);
}

TEST_F(Child2000Test, UnplugDeletesTheSurpriseRemovedChildAndTheNextPlugWorks) {
  uint32_t port = Plug();
  ASSERT_NE(port, 0u);
  UsbBus::Get().Unplug(port);
  avplat::ntos::WaitForPnpIdle();
  // Removal has finished: the main device's name is free for the next player.
  EXPECT_EQ(Main(), nullptr);
  ASSERT_NE(Plug(), 0u);
  ASSERT_EQ(Children().size(), 1u);
  EXPECT_EQ(Probe().claimStatus, STATUS_SUCCESS);
}

// ---- power ------------------------------------------------------------------------------------

TEST_P(ChildOsTest, StandbyAndResumeReachTheMiniportAsD3AtTheQueryAndD0AtTheResume) {
  ASSERT_NE(Plug(), 0u);
  Sleep(2000);  // past the refusal window of the start's traffic
  ASSERT_EQ(avplat::ntos::Standby(), STATUS_SUCCESS);
  // Standby sends a query and a set, yet the callback ran once: the query already reported D3 and
  // the set brought no change.
  EXPECT_EQ(Probe().stateCalls, (std::vector<ULONG>{PowerDeviceD3}));
  ASSERT_EQ(avplat::ntos::Resume(), STATUS_SUCCESS);
  // These are raw enumeration values, 4 for D3 and 1 for D0, while powerSeen holds the number less
  // one.
  EXPECT_EQ(Probe().stateCalls, (std::vector<ULONG>{PowerDeviceD3, PowerDeviceD0}));
  // The system requests reach the adapter's stack: the query and the set going down, the set
  // coming back.
  std::vector<std::string> system;
  // An entry such as S D0 has the kind at index 2, after the letter and the space; this drops the
  // device requests and keeps the system ones.
  for (auto& s : Probe().powerSeen)
    if (s[2] == 'S') system.push_back(s);
  EXPECT_EQ(system, (std::vector<std::string>{"Q S3", "S S3", "S S0"}));
}

TEST_F(Child98Test, StandbyWithinASecondOfATransferIsRefusedByTheChild) {
  ASSERT_NE(Plug(), 0u);
  Sleep(2000);
  auto& k = OpenKernel();
  ASSERT_EQ(k.Write({}).status, STATUS_SUCCESS);  // a zero-length write still counts as a transfer
  Sleep(1000);                                    // exactly one second later: still within
  // The window includes its end: at 1000 ms the query is refused, and one more millisecond below,
  // at 1001 ms, lets it through.
  EXPECT_EQ(avplat::ntos::Standby(), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(Probe().stateCalls.empty());  // the main device was never asked
  Sleep(1);
  EXPECT_EQ(avplat::ntos::Standby(), STATUS_SUCCESS);
  EXPECT_EQ(Probe().stateCalls, (std::vector<ULONG>{PowerDeviceD3}));
  ASSERT_EQ(avplat::ntos::Resume(), STATUS_SUCCESS);
}

}  // namespace
