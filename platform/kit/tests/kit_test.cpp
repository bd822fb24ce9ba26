// A driver on the kit, bound to the loop-back device through the registry, on Windows 98
// and on Windows 2000: start, bulk traffic, removal in each family's order, and the
// kit's policy for requests outside the started state.
#include <gtest/gtest.h>

#include <ntddk.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "loop_driver.h"
#include "loopback_device.h"
#include "ntos/kernel.h"
#include "platform/machine_test.h"
#include "platform/registry.h"
#include "platform/usbdesc.h"
#include "platform/usbhost.h"

using namespace avplat;
using avplat::usb::UsbBus;
using avplat::usb::WireKind;
using avplat::usb::testing::LoopbackDevice;
using avplat::usb::testing::LoopbackSettings;
using looptest::g_trace;

namespace {

// Runs a small driver built on the kit against a simulated USB bus, once per operating system
// family. SetUp writes the registry entries that lead from the hardware id to the avloop service,
// and plugging in the loop-back device then makes the system load and start the driver. Tests send
// IRPs like a kernel client and compare three views: the driver's g_trace, the simulated device
// and bus, and the system's own records. Where the families differ, Nt() picks the expected
// result.
constexpr const char* kDeviceId = "USB\\VID_1234&PID_5678";

class KitTest : public avplat::testing::MachineTestWithOs {
 protected:
  void SetUp() override {
    MachineTestWithOs::SetUp();
    // Findings are not handled as they occur; TearDown turns the unexpected ones into test
    // failures.
    ntos::SetFindingSink([](const ntos::Finding&) {});
    ntos::Start();
    auto& r = machine().Registry();
    const std::string svc = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\avloop";
    r.Create(svc + "\\Parameters");
    r.SetDword(svc, "Type", 1);
    r.SetDword(svc, "Start", 3);
    // An arbitrary value that the first test expects back in g_trace.breakOnEntry, which shows
    // that the driver read its Parameters key.
    r.SetDword(svc + "\\Parameters", "BreakOnEntry", 5);
    const std::string map = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\HardwareIdServices";
    r.Create(map);
    r.SetString(map, "USB\\VID_1234&PID_5678&REV_0100", "avloop");
    ntos::RegisterBuiltinDriver("avloop", &DriverEntry);
    bus = &UsbBus::Get();
  }
  void TearDown() override {
    // The base teardown runs first, so that findings it causes are reported too.
    MachineTestWithOs::TearDown();
    for (auto& f : ntos::UnexpectedFindings()) ADD_FAILURE() << "driver check: " << f.kind << ": " << f.text;
  }

  void PlugLoopback(LoopbackSettings s = {}) {
    device = std::make_shared<LoopbackDevice>(s);
    port = bus->Plug(device);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_NE(port, 0u);
  }
  bool Nt() const { return IsNtFamily(GetParam()); }

  // Opens the driver's device by name, as a kernel client does.
  PDEVICE_OBJECT Open() {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\AvLoop0");
    PDEVICE_OBJECT dev = nullptr;
    // The reference to the file object keeps the device open until CloseHandle drops it, which the
    // removal tests depend on.
    EXPECT_EQ(IoGetDeviceObjectPointer(&name, FILE_ALL_ACCESS, &file, &dev), STATUS_SUCCESS);
    return dev;
  }
  void CloseHandle() {
    if (file) ObDereferenceObject(file);
    file = nullptr;
  }

  NTSTATUS ReadWrite(PDEVICE_OBJECT dev, UCHAR major, void* buf, ULONG len, ULONG_PTR* moved = nullptr) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER offset{};
    PIRP irp = IoBuildSynchronousFsdRequest(major, dev, buf, len, &offset, &done, &iosb);
    // The builder does not set a file object, so it is added by hand to make the request belong to
    // the handle from Open.
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    // The event and iosb are on this stack, so the function must not return while the request is
    // pending.
    if (IoCallDriver(dev, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    if (moved) *moved = iosb.Information;
    return iosb.Status;
  }

  NTSTATUS Control(PDEVICE_OBJECT dev, ULONG code, ULONG* out) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, dev, nullptr, 0, out, out ? sizeof *out : 0, FALSE, &done, &iosb);
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    if (IoCallDriver(dev, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return iosb.Status;
  }

  // The Plug and Play minors the loop-back device's stack received, in order.
  std::vector<UCHAR> PnpMinors() {
    std::vector<UCHAR> v;
    for (auto& r : ntos::PnpLog())
      if (r.major == IRP_MJ_PNP && r.deviceId == kDeviceId) v.push_back(r.minor);
    return v;
  }

  UsbBus* bus = nullptr;
  std::shared_ptr<LoopbackDevice> device;
  uint32_t port = 0;
  PFILE_OBJECT file = nullptr;
};

TEST_P(KitTest, DriverFoundByHardwareIdReadsDescriptorsAndSelectsConfiguration) {
  PlugLoopback();
  EXPECT_EQ(g_trace.breakOnEntry, 5u);
  EXPECT_EQ(g_trace.devicesMade, 1);
  EXPECT_EQ(g_trace.vendorId, 0x1234);
  // 9 bytes of configuration, 9 of interface and 2 x 7 of endpoint descriptors make 32.
  EXPECT_EQ(g_trace.configBytesRead, 32u);
  EXPECT_EQ(g_trace.configStatus, kit::ConfigStatus::Active);
  EXPECT_EQ(device->Configuration(), 1);
  PDEVICE_OBJECT dev = ntos::LookupDevice("\\Device\\AvLoop0");
  ASSERT_NE(dev, nullptr);
  // The symbolic link lives in a different directory in each family, but has to lead to the same
  // device object.
  EXPECT_EQ(ntos::LookupDevice(Nt() ? "\\??\\AvLoop0" : "\\DosDevices\\AvLoop0"), dev);
  EXPECT_TRUE(dev->Flags & DO_DIRECT_IO);
  auto* obj = kit::PnpDevice::FromDeviceObject(dev);
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->State(), kit::DeviceState::Started);
  // The capabilities came up from the hub after the start.
  EXPECT_TRUE(obj->Capabilities().SurpriseRemovalOK);
  EXPECT_EQ(obj->Capabilities().DeviceState[PowerSystemSleeping3], PowerDeviceD3);

  dev = Open();
  ULONG subClass = 0;
  EXPECT_EQ(Control(dev, looptest::kIoctlSubClass, &subClass), STATUS_SUCCESS);
  EXPECT_EQ(subClass, 1u);
  EXPECT_EQ(obj->OpenHandles(), 1u);
  CloseHandle();
}

TEST_P(KitTest, BulkWriteAndReadGoToTheDevice) {
  PlugLoopback();
  PDEVICE_OBJECT dev = Open();
  std::vector<uint8_t> sent(200), got(200);
  // The bytes run from 3 to 202, so none equals the zeros that got starts with and a read that
  // moves nothing is noticed.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = (uint8_t)(i + 3);
  // Drops the traffic of the start, so the log holds just the two transfers below.
  bus->ClearWireLog();
  ULONG_PTR moved = 0;
  EXPECT_EQ(ReadWrite(dev, IRP_MJ_WRITE, sent.data(), 200, &moved), STATUS_SUCCESS);
  EXPECT_EQ(moved, 200u);
  EXPECT_EQ(ReadWrite(dev, IRP_MJ_READ, got.data(), 200, &moved), STATUS_SUCCESS);
  EXPECT_EQ(moved, 200u);
  EXPECT_EQ(got, sent);
  auto wire = bus->WireLog();
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(wire[0].kind, WireKind::BulkOut);
  EXPECT_EQ(wire[0].endpoint, 0x01);
  EXPECT_EQ(wire[1].kind, WireKind::BulkIn);
  // Bit 7 marks the IN direction, so 0x82 is endpoint 2 towards the host.
  EXPECT_EQ(wire[1].endpoint, 0x82);

  // The kit's vendor request builder: reserved bits 0x20 on a vendor device request.
  EXPECT_EQ(Control(dev, looptest::kIoctlVendor, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(device->VendorRequests().size(), 1u);
  // 0x60 is 0x40 for a vendor request plus the reserved bit 0x20; direction (host to device) and
  // recipient (device) add 0.
  EXPECT_EQ(device->VendorRequests()[0].setup.bmRequestType, 0x60);
  CloseHandle();
}

TEST_P(KitTest, DetachRemovesTheDeviceInTheFamilysOrder) {
  PlugLoopback();
  // Removes the minors of the start, so the comparison sees the removal alone.
  ntos::ClearPnpLog();
  bus->Unplug(port);
  ntos::WaitForPnpIdle();
  const std::vector<UCHAR> expected =
      Nt() ? std::vector<UCHAR>{IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}
           : std::vector<UCHAR>{IRP_MN_STOP_DEVICE, IRP_MN_REMOVE_DEVICE};
  EXPECT_EQ(PnpMinors(), expected);
  EXPECT_EQ(g_trace.devicesDestroyed, 1);
  EXPECT_EQ(ntos::LookupDevice("\\Device\\AvLoop0"), nullptr);
  EXPECT_EQ(ntos::LookupDevice(Nt() ? "\\??\\AvLoop0" : "\\DosDevices\\AvLoop0"), nullptr);
  // A new device gets the name again.
  PlugLoopback();
  // This works only if the removal deleted both the old device object and its name.
  EXPECT_NE(ntos::LookupDevice("\\Device\\AvLoop0"), nullptr);
}

TEST_P(KitTest, RequestOnAHandleThatOutlivesTheDeviceFails) {
  PlugLoopback();
  PDEVICE_OBJECT dev = Open();
  bus->Unplug(port);
  ntos::WaitForPnpIdle();
  // NT: surprise-removed, the removal waits for the handle. 9x: stopped and removed.
  EXPECT_EQ(g_trace.devicesDestroyed, Nt() ? 0 : 1);
  uint8_t buf[64];
  // The client sees the same status in both families, although on NT the C++ object still exists
  // and on 9x KitDispatch answers from the header that outlived it.
  EXPECT_EQ(ReadWrite(dev, IRP_MJ_READ, buf, 64), STATUS_DELETE_PENDING);
  EXPECT_EQ(Control(dev, looptest::kIoctlSubClass, nullptr), STATUS_DELETE_PENDING);
  CloseHandle();
  // On NT the close releases the waiting removal, so the count goes from 0 to 1; on 9x it must
  // stay at 1.
  ntos::WaitForPnpIdle();
  EXPECT_EQ(g_trace.devicesDestroyed, 1);
}

TEST_P(KitTest, QueryRemoveIsGrantedWithAHandleOpen) {
  PlugLoopback();
  PDEVICE_OBJECT dev = Open();
  EXPECT_EQ(ntos::RequestDeviceRemoval(bus->PdoOf(port)), STATUS_SUCCESS);
  ntos::WaitForPnpIdle();
  // Unlike a surprise removal on NT, an orderly removal does not wait for the handle: the object
  // is destroyed in both families while file is still open.
  EXPECT_EQ(g_trace.devicesDestroyed, 1);
  uint8_t buf[64];
  EXPECT_EQ(ReadWrite(dev, IRP_MJ_WRITE, buf, 64), STATUS_DELETE_PENDING);
  CloseHandle();
}

TEST_P(KitTest, RequestBeforeStartFails) {
  // Set before plugging in, because the start already happens during PlugLoopback and the probe
  // has to come before it.
  g_trace.probeBeforeStart = true;
  PlugLoopback();
  EXPECT_EQ(g_trace.readBeforeStart, STATUS_DEVICE_NOT_READY);
}

TEST_P(KitTest, MalformedConfigurationFailsTheStartCleanly) {
  LoopbackSettings s;
  avplat::usb::InterfaceSpec i;
  i.endpoints = {{0x01}, {0x82}};
  s.configuration = avplat::usb::BuildConfiguration(1, {i});
  s.configuration[4] = 3;  // three interfaces named, one there
  PlugLoopback(s);
  EXPECT_EQ(g_trace.configStatus, kit::ConfigStatus::BadDescriptor);
  // The descriptor check fails before the select request is sent, so the device stays
  // unconfigured.
  EXPECT_EQ(device->Configuration(), 0);
  EXPECT_EQ(g_trace.devicesDestroyed, 1);
  EXPECT_EQ(ntos::LookupDevice("\\Device\\AvLoop0"), nullptr);
}

TEST_P(KitTest, EndpointsWithoutPipeObjectsStillConfigure) {
  LoopbackSettings s;
  avplat::usb::InterfaceSpec i;
  // The third endpoint, 0x83, has no pipe object in the driver, which makes the result
  // ActiveUnmatchedPipes instead of Active.
  i.endpoints = {{0x01}, {0x82}, {0x83, USB_ENDPOINT_TYPE_INTERRUPT, 8, 10}};
  s.configuration = avplat::usb::BuildConfiguration(1, {i});
  PlugLoopback(s);
  EXPECT_EQ(g_trace.configStatus, kit::ConfigStatus::ActiveUnmatchedPipes);
  EXPECT_EQ(device->Configuration(), 1);
}

TEST_P(KitTest, StandbyAndResumeMoveTheDevicePowerState) {
  PlugLoopback();
  PDEVICE_OBJECT dev = ntos::LookupDevice("\\Device\\AvLoop0");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(ntos::Standby(), STATUS_SUCCESS);
  EXPECT_EQ(kit::PnpDevice::FromDeviceObject(dev)->PowerState(), PowerDeviceD3);
  // The kit's own record and the system's must agree, so both are checked.
  EXPECT_EQ(ntos::DevicePowerStateOf(dev), PowerDeviceD3);
  EXPECT_EQ(ntos::Resume(), STATUS_SUCCESS);
  EXPECT_EQ(kit::PnpDevice::FromDeviceObject(dev)->PowerState(), PowerDeviceD0);
}

// The parameter reaches the tests through GetParam, so each one runs in both families.
INSTANTIATE_TEST_SUITE_P(Os, KitTest, ::testing::Values(OsIdentity::Win98, OsIdentity::Win2000),
                         avplat::testing::OsParamName);

}  // namespace
