// The bus as a function driver sees it: URBs sent to the hub's device object of a
// loop-back device that no driver has claimed.
#include <gtest/gtest.h>

#include <ntddk.h>
#include <usbdi.h>
#include <usbdlib.h>

#include <cstring>
#include <memory>
#include <vector>

#include "loopback_device.h"
#include "ntos/kernel.h"
#include "platform/machine_test.h"
#include "platform/usbhost.h"

using namespace avplat;
using namespace avplat::usb;
using avplat::usb::testing::LoopbackDevice;

namespace {

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager's completion work, so the IRP
// stays with the Request that allocated it. The event is set last because the waiter may free the
// IRP as soon as it wakes.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID ctx) {
  KeSetEvent(static_cast<PKEVENT>(ctx), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// A URB request in flight, on an IRP of our own.
struct Request {
  PIRP irp = nullptr;
  // Its address is the completion routine's context, so a Request must stay where it is while the
  // IRP is out. Start therefore returns it by unique_ptr.
  KEVENT done;
  NTSTATUS sent = STATUS_SUCCESS;
  // The IRP must have completed by now. A test that leaves a transfer pending has to cancel it or
  // end it some other way, and wait, before the Request goes out of scope.
  ~Request() {
    if (irp) IoFreeIrp(irp);
  }
  NTSTATUS Wait() {
    // Works for requests completed inside IoCallDriver too, since the completion routine has then
    // already set the event.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
  }
  bool Finished() { return KeReadStateEvent(&done) != 0; }
};

class UsbBusTest : public avplat::testing::MachineTest {
 protected:
  // The sink discards findings as they are reported; TearDown judges them from the recorded list.
  // A port of 0 means that Plug failed.
  void SetUp() override {
    MachineTest::SetUp();
    ntos::SetFindingSink([](const ntos::Finding&) {});
    ntos::Start();
    bus = &UsbBus::Get();
    device = std::make_shared<LoopbackDevice>();
    port = bus->Plug(device);
    ASSERT_NE(port, 0u);
    pdo = bus->PdoOf(port);
    ASSERT_NE(pdo, nullptr);
  }
  // The findings are read after the base teardown, so those raised while the machine shuts down
  // count as well.
  void TearDown() override {
    MachineTest::TearDown();
    for (auto& f : ntos::UnexpectedFindings()) ADD_FAILURE() << "driver check: " << f.kind << ": " << f.text;
  }

  // Sends an internal device control request to the PDO without waiting. The argument is the URB
  // for a submit, a ULONG to fill for a port status query, or null for a port reset. A URB and its
  // buffers must outlive the request.
  std::unique_ptr<Request> Start(ULONG code, PVOID argument) {
    auto r = std::make_unique<Request>();
    // A notification event stays set once signalled, so Finished and Wait can be called in either
    // order and more than once.
    KeInitializeEvent(&r->done, NotificationEvent, FALSE);
    r->irp = IoAllocateIrp(pdo->StackSize, FALSE);
    auto* sp = IoGetNextIrpStackLocation(r->irp);
    sp->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    sp->Parameters.DeviceIoControl.IoControlCode = code;
    sp->Parameters.Others.Argument1 = argument;
    // The three TRUE values ask for the routine on success, error and cancel. Without the last
    // two, Wait would hang on a failed or cancelled request.
    IoSetCompletionRoutine(r->irp, SignalDone, &r->done, TRUE, TRUE, TRUE);
    // Keeps the immediate result, STATUS_PENDING for a transfer that has to wait; the final status
    // comes from Wait.
    r->sent = IoCallDriver(pdo, r->irp);
    return r;
  }
  // The temporary Request lives to the end of the full expression, so the IRP is freed only after
  // Wait has returned.
  NTSTATUS Submit(PURB urb) { return Start(IOCTL_INTERNAL_USB_SUBMIT_URB, urb)->Wait(); }

  // Selects configuration 1 and keeps the pipe handles.
  void Configure(ULONG maxTransfer = 0x4200) {
    // The header is read first for wTotalLength, then the whole set. A failed ASSERT leaves only
    // this helper, and the calling test carries on.
    USB_CONFIGURATION_DESCRIPTOR head;
    ASSERT_EQ(GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, &head, sizeof head), sizeof head);
    config.resize(head.wTotalLength);
    ASSERT_EQ(GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, config.data(), (ULONG)config.size()), config.size());
    auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
    // The second entry stays zero and ends the list for USBD_CreateConfigurationRequestEx.
    USBD_INTERFACE_LIST_ENTRY list[2] = {};
    list[0].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(cd, cd, 0, 0, -1, -1, -1);
    ASSERT_NE(list[0].InterfaceDescriptor, nullptr);
    PURB urb = USBD_CreateConfigurationRequestEx(cd, list);
    ASSERT_NE(urb, nullptr);
    // The limits have to be in the URB before it is submitted, as the bus takes them when the
    // configuration is selected.
    for (ULONG i = 0; i < list[0].Interface->NumberOfPipes; ++i)
      list[0].Interface->Pipes[i].MaximumTransferSize = maxTransfer;
    ASSERT_EQ(Submit(urb), STATUS_SUCCESS);
    // Copied out because the URB is freed below. The structure declares room for one pipe only, so
    // the copy doesn't include the second; both pipes are saved separately.
    iface = *list[0].Interface;
    ASSERT_EQ(iface.NumberOfPipes, 2u);
    out = list[0].Interface->Pipes[0];
    in = list[0].Interface->Pipes[1];
    ExFreePool(urb);
  }

  // Returns the number of bytes the bus reports as transferred, or 0 on failure, which makes the
  // callers' size comparison fail.
  ULONG GetDescriptor(UCHAR type, void* buf, ULONG size) {
    URB urb;
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, 0, 0, buf, nullptr, size,
                                 nullptr);
    if (!NT_SUCCESS(Submit(&urb))) return 0;
    return urb.UrbControlDescriptorRequest.TransferBufferLength;
  }

  // The flags carry the direction and whether a short transfer is acceptable. Zero means OUT.
  void BuildBulk(URB* urb, const USBD_PIPE_INFORMATION& pipe, void* buf, ULONG len, ULONG flags) {
    UsbBuildInterruptOrBulkTransferRequest(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe.PipeHandle, buf,
                                           nullptr, len, flags, nullptr);
  }

  // Copies the records of one kind, in log order.
  std::vector<WireRecord> Wire(WireKind kind) {
    std::vector<WireRecord> v;
    for (auto& r : bus->WireLog())
      if (r.kind == kind) v.push_back(r);
    return v;
  }

  UsbBus* bus = nullptr;
  std::shared_ptr<LoopbackDevice> device;
  uint32_t port = 0;
  PDEVICE_OBJECT pdo = nullptr;
  std::vector<uint8_t> config;
  USBD_INTERFACE_INFORMATION iface{};
  USBD_PIPE_INFORMATION out{}, in{};
};

TEST_F(UsbBusTest, PlugEnumeratesTheDeviceAndReportsItsIds) {
  auto attached = bus->Attached();
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0].deviceId, "USB\\VID_1234&PID_5678");
  EXPECT_EQ(bus->DescribeAttached(), "port 1: USB\\VID_1234&PID_5678 rev 0100\n");
  EXPECT_EQ(ntos::FindDeviceById("USB\\VID_1234&PID_5678"), pdo);

  WCHAR ids[256] = {};
  ULONG len = 0;
  ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyHardwareID, sizeof ids, ids, &len), STATUS_SUCCESS);
  // The hardware IDs are a list of null-terminated strings in a row. The first has 30 characters,
  // so the second starts at index 31, past its terminator.
  std::u16string first(ids), second(ids + first.size() + 1);
  EXPECT_EQ(first, u"USB\\VID_1234&PID_5678&REV_0100");
  EXPECT_EQ(second, u"USB\\VID_1234&PID_5678");
  ASSERT_EQ(IoGetDeviceProperty(pdo, DevicePropertyCompatibleIDs, sizeof ids, ids, &len), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(ids), u"USB\\Class_FF&SubClass_01&Prot_00");

  // Enumeration on the wire: attach, reset, address, descriptors.
  auto log = bus->WireLog();
  // An ASSERT, because the checks below index up to log[3].
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0].kind, WireKind::Attach);
  EXPECT_EQ(log[1].kind, WireKind::BusReset);
  EXPECT_EQ(log[2].setup.bRequest, USB_REQUEST_SET_ADDRESS);
  EXPECT_EQ(log[3].setup.bRequest, USB_REQUEST_GET_DESCRIPTOR);
}

TEST_F(UsbBusTest, SelectConfigurationFillsInterfaceAndPipes) {
  Configure();
  EXPECT_EQ(device->Configuration(), 1);
  EXPECT_EQ(iface.Class, 0xFF);
  EXPECT_EQ(iface.SubClass, 1);
  EXPECT_NE(iface.InterfaceHandle, nullptr);
  EXPECT_EQ(out.EndpointAddress, 0x01);
  EXPECT_EQ(in.EndpointAddress, 0x82);
  EXPECT_EQ(in.PipeType, UsbdPipeTypeBulk);
  EXPECT_EQ(in.MaximumPacketSize, 64);
  EXPECT_EQ(in.MaximumTransferSize, 0x4200u);
  EXPECT_NE(out.PipeHandle, in.PipeHandle);

  // A null descriptor unconfigures; the old handles are then refused, and using one is a
  // driver fault (freed memory on Windows).
  ntos::ExpectFinding(ntos::finding::kStalePipeHandle);
  URB urb;
  UsbBuildSelectConfigurationRequest(&urb, sizeof(struct _URB_SELECT_CONFIGURATION), nullptr);
  EXPECT_EQ(Submit(&urb), STATUS_SUCCESS);
  EXPECT_EQ(device->Configuration(), 0);
  // The fixture's pipe still holds the handle from before the unconfigure, which is what makes it
  // stale here.
  uint8_t b[4] = {};
  BuildBulk(&urb, out, b, sizeof b, 0);
  EXPECT_EQ(Submit(&urb), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
  // One use of the stale handle must give exactly one finding.
  EXPECT_EQ(ntos::CountFindings(ntos::finding::kStalePipeHandle), 1u);
}

TEST_F(UsbBusTest, ARemovalPassedDownWithATransferOutstandingIsAFinding) {
  Configure();
  uint8_t b[64];
  URB urb;
  BuildBulk(&urb, in, b, sizeof b, USBD_TRANSFER_DIRECTION_IN);
  auto pending = Start(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb);  // the loop-back has nothing: it waits
  // Announced beforehand, so that TearDown doesn't count the finding as unexpected.
  ntos::ExpectFinding(ntos::finding::kRemoveWithTransfers);
  EXPECT_EQ(ntos::RequestDeviceRemoval(pdo), STATUS_SUCCESS);
  EXPECT_EQ(ntos::CountFindings(ntos::finding::kRemoveWithTransfers), 1u);
  EXPECT_FALSE(pending->Finished());
  // Removal left the transfer pending. It has to be ended here because the URB and buffer are on
  // this stack frame and the Request will free the IRP.
  IoCancelIrp(pending->irp);
  EXPECT_EQ(pending->Wait(), STATUS_CANCELLED);
}

TEST_F(UsbBusTest, BulkOutThenInLoopsBack) {
  Configure();
  std::vector<uint8_t> sent(100), got(100);
  // Multiplying by 7 gives 100 different byte values, as 7 is odd and the values repeat only after
  // 256. A lost or swapped byte therefore shows up in the comparison.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = (uint8_t)(i * 7);
  URB urb;
  BuildBulk(&urb, out, sent.data(), 100, USBD_TRANSFER_DIRECTION_OUT);
  ASSERT_EQ(Submit(&urb), STATUS_SUCCESS);
  EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 100u);
  BuildBulk(&urb, in, got.data(), 100, USBD_TRANSFER_DIRECTION_IN);
  ASSERT_EQ(Submit(&urb), STATUS_SUCCESS);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(got, sent);
  auto ins = Wire(WireKind::BulkIn);
  // The wire log keeps one record per transfer, not per packet: 100 bytes need packets of 64 and
  // 36 but appear once.
  ASSERT_EQ(ins.size(), 1u);
  EXPECT_EQ(ins[0].endpoint, 0x82);
  EXPECT_EQ(ins[0].data, sent);
}

TEST_F(UsbBusTest, InWaitsForTheDeviceThenCompletesOnWake) {
  Configure();
  uint8_t buf[64];
  URB urb;
  BuildBulk(&urb, in, buf, 64, USBD_TRANSFER_DIRECTION_IN);
  auto r = Start(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb);
  EXPECT_EQ(r->sent, STATUS_PENDING);
  // Gives the bus time to finish the transfer wrongly. With nothing queued the device NAKs, so the
  // transfer must still be waiting.
  Scheduler::Get().Sleep(50 * kNsPerMs);
  EXPECT_FALSE(r->Finished());
  // Queuing alone wakes nobody; the WakeHost call after it makes the bus ask the device again.
  device->QueuePattern(64);
  device->WakeHost();
  EXPECT_EQ(r->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 64u);
  EXPECT_EQ(buf[63], 63);
}

TEST_F(UsbBusTest, CancelReachesAPendingIn) {
  Configure();
  uint8_t buf[64];
  URB urb;
  BuildBulk(&urb, in, buf, 64, USBD_TRANSFER_DIRECTION_IN);
  auto r = Start(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb);
  // If the transfer had already completed, the cancel below would prove nothing.
  ASSERT_EQ(r->sent, STATUS_PENDING);
  Scheduler::Get().Sleep(kNsPerMs);
  EXPECT_TRUE(IoCancelIrp(r->irp));
  EXPECT_EQ(r->Wait(), STATUS_CANCELLED);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_CANCELED);
  EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
  // Data that comes later goes to the next transfer.
  device->QueuePattern(64);
  BuildBulk(&urb, in, buf, 64, USBD_TRANSFER_DIRECTION_IN);
  EXPECT_EQ(Submit(&urb), STATUS_SUCCESS);
}

TEST_F(UsbBusTest, ShortInWithoutShortOkFailsAndLeavesThePipeWorking) {
  Configure();
  uint8_t buf[64];
  URB urb;
  device->QueuePattern(32);
  BuildBulk(&urb, in, buf, 64, USBD_TRANSFER_DIRECTION_IN);
  // 32 bytes arrive for a 64-byte buffer and the flags don't allow a short transfer, so it fails.
  EXPECT_EQ(Submit(&urb), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_ERROR_SHORT_TRANSFER);

  // No pipe reset comes before this second read: a short transfer, unlike a stall, must not halt
  // the pipe.
  device->QueuePattern(32);
  BuildBulk(&urb, in, buf, 64, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
  EXPECT_EQ(Submit(&urb), STATUS_SUCCESS);
  EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 32u);
}

TEST_F(UsbBusTest, StallHaltsThePipeUntilItIsReset) {
  Configure();
  uint8_t buf[64];
  URB urb;
  device->StallNextIn();
  // The stall leaves these 64 bytes in the queue, and the read after the pipe reset receives them.
  device->QueuePattern(64);
  BuildBulk(&urb, in, buf, 64, USBD_TRANSFER_DIRECTION_IN);
  EXPECT_EQ(Submit(&urb), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
  // The device's stall was one-shot and it would answer now. This failure comes from the bus,
  // which keeps the pipe halted.
  BuildBulk(&urb, in, buf, 64, USBD_TRANSFER_DIRECTION_IN);
  EXPECT_EQ(Submit(&urb), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_ENDPOINT_HALTED);

  // The same URB is turned into a pipe request by hand, so its length and function must be set
  // again.
  urb.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
  urb.UrbHeader.Function = URB_FUNCTION_RESET_PIPE;
  urb.UrbPipeRequest.PipeHandle = in.PipeHandle;
  EXPECT_EQ(Submit(&urb), STATUS_SUCCESS);
  auto controls = Wire(WireKind::Control);
  // The reset must reach the device as well: a CLEAR_FEATURE with the endpoint address 0x82 in
  // wIndex.
  EXPECT_EQ(controls.back().setup.bRequest, USB_REQUEST_CLEAR_FEATURE);
  EXPECT_EQ(controls.back().setup.wIndex, 0x82);
  BuildBulk(&urb, in, buf, 64, USBD_TRANSFER_DIRECTION_IN);
  EXPECT_EQ(Submit(&urb), STATUS_SUCCESS);
}

// One row per URB function: what the driver passes in, and the bmRequestType byte expected on the
// wire.
struct RequestTypeCase {
  const char* name;
  USHORT function;
  ULONG flags;
  UCHAR reservedBits;
  UCHAR expected;
};

class VendorRequestTest : public UsbBusTest, public ::testing::WithParamInterface<RequestTypeCase> {};

TEST_P(VendorRequestTest, RequestTypeOnTheWire) {
  const auto& c = GetParam();
  URB urb;
  uint8_t data[2] = {};
  // No configuration is selected first, since these requests use the control pipe. The IN cases
  // ask for 2 bytes and the loop-back returns none, yet success is expected.
  UsbBuildVendorRequest(&urb, c.function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), c.flags,
                        c.reservedBits, 0x5A, 0x1234, 0x0002, data, nullptr,
                        (c.flags & USBD_TRANSFER_DIRECTION_IN) ? 2 : 0, nullptr);
  EXPECT_EQ(Submit(&urb), STATUS_SUCCESS);
  auto controls = Wire(WireKind::Control);
  const auto& s = controls.back().setup;
  EXPECT_EQ(s.bmRequestType, c.expected);
  EXPECT_EQ(s.bRequest, 0x5A);
  EXPECT_EQ(s.wValue, 0x1234);
  EXPECT_EQ(s.wIndex, 2);
  ASSERT_EQ(device->VendorRequests().size(), 1u);
  EXPECT_EQ(device->VendorRequests()[0].setup.bmRequestType, c.expected);
}

// The expected byte adds up the direction (0x80 for IN), type (0x20 class, 0x40 vendor) and
// recipient (0 device, 1 interface, 2 endpoint, 3 other). A vendor IN to an interface is 0x80 +
// 0x40 + 1 = 0xC1. In the first row the reserved bits 0x20 are merged into 0x40, giving 0x60.
INSTANTIATE_TEST_SUITE_P(
    Types, VendorRequestTest,
    ::testing::Values(RequestTypeCase{"VendorDeviceReservedBits", URB_FUNCTION_VENDOR_DEVICE, 0, 0x20, 0x60},
                      RequestTypeCase{"VendorDevice", URB_FUNCTION_VENDOR_DEVICE, 0, 0, 0x40},
                      RequestTypeCase{"VendorInterfaceIn", URB_FUNCTION_VENDOR_INTERFACE, USBD_TRANSFER_DIRECTION_IN,
                                      0, 0xC1},
                      RequestTypeCase{"ClassEndpoint", URB_FUNCTION_CLASS_ENDPOINT, 0, 0, 0x22},
                      RequestTypeCase{"ClassOtherIn", URB_FUNCTION_CLASS_OTHER, USBD_TRANSFER_DIRECTION_IN, 0, 0xA3}),
    [](const ::testing::TestParamInfo<RequestTypeCase>& info) { return std::string(info.param.name); });

TEST_F(UsbBusTest, ResetPortReselectsTheConfigurationAndKeepsHandles) {
  Configure();
  uint8_t buf[64];
  URB pending;
  BuildBulk(&pending, in, buf, 64, USBD_TRANSFER_DIRECTION_IN);
  auto r = Start(IOCTL_INTERNAL_USB_SUBMIT_URB, &pending);
  // The reset must cancel the transfer started above, so the wait on it afterwards can't hang.
  EXPECT_EQ(Start(IOCTL_INTERNAL_USB_RESET_PORT, nullptr)->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(r->Wait(), STATUS_CANCELLED);
  EXPECT_EQ(device->BusResets(), 2);  // enumeration and this reset
  // The device drops its configuration on a bus reset, so a value of 1 shows that the bus selected
  // it again.
  EXPECT_EQ(device->Configuration(), 1);
  device->QueuePattern(64);
  URB urb;
  // Uses the pipe handle from before the reset, without another Configure.
  BuildBulk(&urb, in, buf, 64, USBD_TRANSFER_DIRECTION_IN);
  EXPECT_EQ(Submit(&urb), STATUS_SUCCESS);

  bus->FailPortResets(1);
  EXPECT_EQ(Start(IOCTL_INTERNAL_USB_RESET_PORT, nullptr)->Wait(), STATUS_UNSUCCESSFUL);
  ULONG status = 0;
  EXPECT_EQ(Start(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status)->Wait(), STATUS_SUCCESS);
  // A failed reset must still leave the port connected and enabled.
  EXPECT_EQ(status, (ULONG)(USBD_PORT_CONNECTED | USBD_PORT_ENABLED));
}

TEST_F(UsbBusTest, UnplugFailsPendingTransfersAndRemovesTheDevice) {
  Configure();
  uint8_t buf[64];
  URB urb;
  BuildBulk(&urb, in, buf, 64, USBD_TRANSFER_DIRECTION_IN);
  auto r = Start(IOCTL_INTERNAL_USB_SUBMIT_URB, &urb);
  bus->Unplug(port);
  // The transfer was waiting for data when the device went. Unplugging has to complete it, or this
  // wait would never return.
  EXPECT_EQ(r->Wait(), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
  EXPECT_TRUE(bus->Attached().empty());
  EXPECT_EQ(bus->DescribeAttached(), "");
  EXPECT_FALSE(device->IsAttached());
  EXPECT_EQ(ntos::FindDeviceById("USB\\VID_1234&PID_5678"), nullptr);
  EXPECT_EQ(Wire(WireKind::Detach).size(), 1u);
  // The port takes the next device.
  EXPECT_EQ(bus->Plug(std::make_shared<LoopbackDevice>()), port);
}

TEST_F(UsbBusTest, TimingModelGivesFullSpeedFrames) {
  // The pipe limit is raised to 64 KB so that the whole buffer goes in one transfer.
  Configure(0x10000);
  TimingModel timing;
  timing.enabled = true;
  bus->SetTiming(timing);
  // Start on a frame boundary, so that the whole first frame is free.
  const Nanos now = Scheduler::Get().Now();
  // Sleeps to the frame boundary after the next one: at 2.3 ms, (2 + 2) - 2.3 = 1.7 ms of sleep
  // ends at 4 ms. That is always more than one full frame.
  Scheduler::Get().Sleep((now / kNsPerMs + 2) * kNsPerMs - now);
  const Nanos t0 = Scheduler::Get().Now();
  std::vector<uint8_t> buf(0x10000);
  device->QueuePattern(buf.size());
  URB urb;
  BuildBulk(&urb, in, buf.data(), (ULONG)buf.size(), USBD_TRANSFER_DIRECTION_IN);
  ASSERT_EQ(Submit(&urb), STATUS_SUCCESS);
  // 1024 packets of 64 bytes, 19 to a frame: 54 frames.
  EXPECT_EQ(Scheduler::Get().Now() - t0, 54 * kNsPerMs);
  EXPECT_EQ(urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 0x10000u);
  // The counting pattern repeats every 256 bytes, so index 0x1234 holds 0x34.
  EXPECT_EQ(buf[0x1234], (uint8_t)0x34);

  // Device busy time adds to the transfer.
  device->SetBusyPerTransfer(3 * kNsPerMs);
  const Nanos t1 = Scheduler::Get().Now();
  uint8_t small[64];
  BuildBulk(&urb, out, small, 64, 0);
  ASSERT_EQ(Submit(&urb), STATUS_SUCCESS);
  // The previous transfer ended on a frame boundary, so the single packet takes one 1 ms frame,
  // and the 3 ms of device time make it 4.
  EXPECT_EQ(Scheduler::Get().Now() - t1, 4 * kNsPerMs);
}

// The same 64 KB transfer without a timing model must not move the scheduler's clock at all, hence
// the exact comparison.
TEST_F(UsbBusTest, TimingOffCostsNoTime) {
  Configure(0x10000);
  const Nanos t0 = Scheduler::Get().Now();
  std::vector<uint8_t> buf(0x10000);
  device->QueuePattern(buf.size());
  URB urb;
  BuildBulk(&urb, in, buf.data(), (ULONG)buf.size(), USBD_TRANSFER_DIRECTION_IN);
  ASSERT_EQ(Submit(&urb), STATUS_SUCCESS);
  EXPECT_EQ(Scheduler::Get().Now(), t0);
}

TEST_F(UsbBusTest, TransferLongerThanThePipeTakesIsRefused) {
  Configure(64);
  uint8_t buf[128];
  URB urb;
  BuildBulk(&urb, out, buf, 128, 0);
  EXPECT_EQ(Submit(&urb), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
  // The refusal has to come before any traffic: 128 bytes exceed the 64-byte limit set by
  // Configure, and the device sees nothing.
  EXPECT_TRUE(Wire(WireKind::BulkOut).empty());
}

}  // namespace

namespace {
// Doesn't derive from UsbBusTest, whose SetUp plugs a device and needs that to succeed. Here the
// attach failure has to be armed before the first Plug.
class UsbHubAttachTest : public avplat::testing::MachineTest {};
TEST_F(UsbHubAttachTest, AFailedHubAttachLeavesNothingBehind) {
  ntos::SetFindingSink([](const ntos::Finding&) {});
  ntos::Start();
  ntos::FailDeviceAttach(1);
  UsbBus& bus = UsbBus::Get();
  uint32_t port = bus.Plug(std::make_shared<LoopbackDevice>());
  // Plug still hands out a port although the attach failed, so the device can be unplugged in the
  // usual way.
  EXPECT_NE(port, 0u);
  bus.Unplug(port);
  bus.Plug(std::make_shared<LoopbackDevice>());
  // Called by hand so that findings from the teardown can be checked in the test body. The
  // framework calls it again afterwards, so it must tolerate running twice.
  MachineTest::TearDown();
  for (auto& f : ntos::UnexpectedFindings()) ADD_FAILURE() << "driver check: " << f.kind << ": " << f.text;
}
}  // namespace
