// Request mechanics: completion routines, STATUS_MORE_PROCESSING_REQUIRED, pending
// propagation, and the checks that catch a driver breaking the completion rules.
#include "support.h"

namespace {

using avplat::ntos::CountFindings;
using avplat::ntos::ExpectFinding;
namespace finding = avplat::ntos::finding;

// CTL_CODE puts the device type in the high word and shifts the function number left by 2: type
// 0x22 and function 0x810 give 0x222040. The five codes differ just in function number, which
// selects how LowerDispatch behaves.
constexpr ULONG kPlain = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x810, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kTwice = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x811, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kPendUnmarked = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x812, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kCompletePending = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x813, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kHold = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x814, METHOD_BUFFERED, FILE_ANY_ACCESS);

// The lower device answers control codes; kHold keeps the request until the test
// completes it.
PIRP g_held;
// The upper device is attached over the lower one, and Dispatch tells them apart by comparing
// against these pointers.
PDEVICE_OBJECT g_lower, g_upper;
std::vector<std::string> g_trace;

NTSTATUS LowerDispatch(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
  // Set before the branches, so that a held request already carries its result when a test
  // completes it later. The 3 is an arbitrary mark that the tests look for in the final byte
  // count.
  irp->IoStatus.Information = 3;
  irp->IoStatus.Status = STATUS_SUCCESS;
  if (code == kHold) {
    IoMarkIrpPending(irp);
    g_held = irp;
    return STATUS_PENDING;
  }
  if (code == kPendUnmarked) {
    g_held = irp;
    return STATUS_PENDING;  // without IoMarkIrpPending
  }
  // Completes the request with a status that is not a final one, which is the misuse under test.
  if (code == kCompletePending) irp->IoStatus.Status = STATUS_PENDING;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  if (code == kTwice) IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

// The upper device forwards every request with a completion routine that stops the
// completion, waits for it, records what it saw and completes the request again.
NTSTATUS StopCompletion(PDEVICE_OBJECT dev, PIRP irp, PVOID ctx) {
  g_trace.push_back(dev == g_upper ? "routine on upper" : "routine on ?");
  // `ctx` is the event on UpperDispatch's stack, which stays valid because UpperDispatch does not
  // return before this routine has run.
  KeSetEvent((PKEVENT)ctx, IO_NO_INCREMENT, FALSE);
  // Stops the completion at this level, so the IRP belongs to UpperDispatch again until it calls
  // IoCompleteRequest itself.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// The usual forwarding pattern: return what the lower driver returned, and let the
// completion routine carry the pending mark up.
bool g_passThrough;
NTSTATUS PropagatePending(PDEVICE_OBJECT, PIRP irp, PVOID) {
  // UpperDispatch returns the lower driver's STATUS_PENDING unchanged, so its own stack location
  // must carry the pending mark too. Without this line the returned status and the mark would
  // disagree.
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  return STATUS_SUCCESS;
}

// Runs in one of two ways. With g_passThrough set, the request is forwarded and its status
// returned as is. Otherwise the completion is stopped, the result changed and the request
// completed a second time.
NTSTATUS UpperDispatch(PDEVICE_OBJECT dev, PIRP irp) {
  if (g_passThrough) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, PropagatePending, nullptr, TRUE, TRUE, TRUE);
    return IoCallDriver(g_lower, irp);
  }
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // The copy comes before setting the routine because it clears the next location's control flags;
  // in the other order the routine would not be invoked.
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, StopCompletion, &done, TRUE, TRUE, TRUE);
  NTSTATUS st = IoCallDriver(g_lower, irp);
  // If the lower driver completed inside IoCallDriver, the routine has already run and there is
  // nothing to wait for.
  if (st == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  g_trace.push_back("upper completes again");
  // Adds to the lower device's 3, giving 13, which shows that the second completion carried the
  // upper device's change.
  irp->IoStatus.Information += 10;
  // Read before completing, since the IRP may be gone once IoCompleteRequest returns.
  st = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

NTSTATUS Dispatch(PDEVICE_OBJECT dev, PIRP irp) { return dev == g_upper ? UpperDispatch(dev, irp) : LowerDispatch(dev, irp); }

VOID Unload(PDRIVER_OBJECT drv) {
  // IoDetachDevice takes the device underneath, so this unhooks g_upper from g_lower. It has to
  // happen before either is deleted.
  IoDetachDevice(g_lower);
  IoDeleteDevice(g_upper);
  IoDeleteDevice(g_lower);
}

NTSTATUS Entry(PDRIVER_OBJECT drv, PUNICODE_STRING) {
  for (auto& f : drv->MajorFunction) f = Dispatch;
  drv->DriverUnload = Unload;
  UNICODE_STRING name = avtest::Us(u"\\Device\\AvLower");
  IoCreateDevice(drv, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_lower);
  // The upper device has no name. An open by name finds the lower device and reaches the upper one
  // through the attachment.
  IoCreateDevice(drv, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_upper);
  // Attaching also raises the upper device's StackSize to one more than the lower's, so an IRP
  // sized for the top has a location for each device.
  IoAttachDeviceToDeviceStack(g_upper, g_lower);
  return STATUS_SUCCESS;
}

class IrpTest : public avtest::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    // These globals outlive a single test, so they are reset here before the driver is loaded
    // again.
    g_trace.clear();
    g_held = nullptr;
    g_passThrough = false;
    avplat::ntos::RegisterBuiltinDriver("AvIrp", Entry);
    ASSERT_EQ(avplat::ntos::LoadDriver("AvIrp"), STATUS_SUCCESS);
  }
  // Sends a control code from kernel mode to `target` and answers (status, information).
  std::pair<NTSTATUS, ULONG_PTR> Send(PDEVICE_OBJECT target, ULONG code) {
    KEVENT ev;
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    UCHAR buf[8] = {};
    // With a kernel event and a status block supplied, completing the IRP fills `iosb` and signals
    // `ev`. The FALSE makes it an ordinary device control request rather than an internal one.
    PIRP irp = IoBuildDeviceIoControlRequest(code, target, buf, 8, buf, 8, FALSE, &ev, &iosb);
    NTSTATUS st = IoCallDriver(target, irp);
    if (st == STATUS_PENDING) KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr);
    // The answer comes from the status block, so it shows what the completed IRP carried, not what
    // the dispatch routine returned.
    return {iosb.Status, iosb.Information};
  }
};

TEST_F(IrpTest, MoreProcessingRequiredStopsCompletionAndTheDriverCompletesAgain) {
  // Takes a reference on the top device, which is given back below before the driver is unloaded.
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(g_lower);
  EXPECT_EQ(top, g_upper);
  EXPECT_EQ(g_upper->StackSize, 2);
  auto [st, info] = Send(top, kPlain);
  EXPECT_EQ(st, STATUS_SUCCESS);
  EXPECT_EQ(info, 13u);  // the lower's 3, then the upper's 10 after it completed again
  EXPECT_EQ(g_trace, (std::vector<std::string>{"routine on upper", "upper completes again"}));
  ObDereferenceObject(top);
  EXPECT_EQ(avplat::ntos::UnloadDriver("AvIrp"), STATUS_SUCCESS);
}

TEST_F(IrpTest, PendingPropagatesThroughALaterCompletion) {
  // Sent to the lower device alone: it pends, and completes from here later.
  KEVENT ev;
  KeInitializeEvent(&ev, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  // The IRP is built for g_lower, so the upper device and its completion routine take no part.
  PIRP irp = IoBuildDeviceIoControlRequest(kHold, g_lower, nullptr, 0, nullptr, 0, TRUE, &ev, &iosb);
  EXPECT_EQ(IoCallDriver(g_lower, irp), STATUS_PENDING);
  ASSERT_EQ(g_held, irp);
  // The event is still clear, so the request is really pending. Completing it below signals the
  // event and copies the status and the 3 bytes set by LowerDispatch into `iosb`.
  EXPECT_EQ(KeReadStateEvent(&ev), 0);
  IoCompleteRequest(g_held, IO_NO_INCREMENT);
  EXPECT_EQ(KeReadStateEvent(&ev), 1);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, 3u);
  EXPECT_EQ(avplat::ntos::UnloadDriver("AvIrp"), STATUS_SUCCESS);
}

TEST_F(IrpTest, ForwardingThePendingStatusOfALowerDriverIsNoMisuse) {
  g_passThrough = true;
  KEVENT ev;
  KeInitializeEvent(&ev, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(kHold, g_upper, nullptr, 0, nullptr, 0, TRUE, &ev, &iosb);
  // The STATUS_PENDING here is the lower device's, passed up unchanged. PropagatePending runs when
  // the held IRP is completed and supplies the matching mark, so no finding may be recorded.
  EXPECT_EQ(IoCallDriver(g_upper, irp), STATUS_PENDING);
  ASSERT_EQ(g_held, irp);
  IoCompleteRequest(g_held, IO_NO_INCREMENT);
  EXPECT_EQ(KeReadStateEvent(&ev), 1);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(CountFindings(finding::kPendingNotMarked), 0u);
  EXPECT_EQ(avplat::ntos::UnloadDriver("AvIrp"), STATUS_SUCCESS);
}

struct Misuse {
  const char* name;
  ULONG code;
  const char* kind;
};

class IrpMisuseTest : public IrpTest, public ::testing::WithParamInterface<Misuse> {};

TEST_P(IrpMisuseTest, IsReported) {
  ExpectFinding(GetParam().kind);
  KEVENT ev;
  KeInitializeEvent(&ev, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(GetParam().code, g_lower, nullptr, 0, nullptr, 0, TRUE, &ev, &iosb);
  IoCallDriver(g_lower, irp);
  // Set only in the PendingWithoutMark case. The other two complete the request inside the
  // dispatch routine and leave g_held null.
  if (g_held) {
    g_held->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(g_held, IO_NO_INCREMENT);
  }
  EXPECT_EQ(CountFindings(GetParam().kind), 1u);
  EXPECT_EQ(avplat::ntos::UnloadDriver("AvIrp"), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Checks, IrpMisuseTest,
                         ::testing::Values(Misuse{"CompletedTwice", kTwice, finding::kIrpCompletedTwice},
                                           Misuse{"PendingWithoutMark", kPendUnmarked, finding::kPendingNotMarked},
                                           Misuse{"CompletedWithPending", kCompletePending,
                                                  finding::kIrpCompletedPending}),
                         [](const auto& info) { return std::string(info.param.name); });

// Holds a request and ends without unloading the driver, leaving the check to the shutdown that
// follows the test.
TEST_F(IrpTest, RequestStillPendingAtShutdownIsReported) {
  ExpectFinding(finding::kIrpPendingAtShutdown);
  KEVENT ev;
  KeInitializeEvent(&ev, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(kHold, g_lower, nullptr, 0, nullptr, 0, TRUE, &ev, &iosb);
  EXPECT_EQ(IoCallDriver(g_lower, irp), STATUS_PENDING);
  // The devices go at shutdown; the held request is never completed.
}

TEST_F(IrpTest, CancelReachesTheCancelRoutineOnce) {
  // Static because the cancel routine must be a lambda without captures to convert to a plain
  // function pointer. The reset below covers a repeated run in the same process.
  static int calls;
  calls = 0;
  PIRP irp = IoAllocateIrp(1, FALSE);
  // A new IRP with one stack location starts at location 2, one past the end. Moving both the
  // index and the pointer down by one mimics the step IoCallDriver would take.
  irp->CurrentLocation = 1;  // as if a driver owned it
  irp->Tail.Overlay.CurrentStackLocation--;
  IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP i) {
    ++calls;
    // The routine is entered with the cancel spin lock held and must release it, using the IRQL
    // that was saved in the IRP.
    IoReleaseCancelSpinLock(i->CancelIrql);
  });
  // IoCancelIrp takes the routine out of the IRP before calling it. The first call therefore
  // answers TRUE, and the second finds no routine, answers FALSE and leaves the count at 1.
  EXPECT_TRUE(IoCancelIrp(irp));
  EXPECT_TRUE(irp->Cancel);
  EXPECT_FALSE(IoCancelIrp(irp));
  EXPECT_EQ(calls, 1);
  IoFreeIrp(irp);
  EXPECT_EQ(avplat::ntos::UnloadDriver("AvIrp"), STATUS_SUCCESS);
}

TEST_F(IrpTest, NamesResolveThroughLinksAndDeletedNamesGoAtOnce) {
  UNICODE_STRING link = avtest::Us(u"\\??\\AvLowerLink"), name = avtest::Us(u"\\Device\\AvLower");
  ASSERT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
  EXPECT_EQ(avplat::ntos::LookupDevice("\\DosDevices\\AvLowerLink"), g_lower);
  EXPECT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_OBJECT_NAME_COLLISION);
  PFILE_OBJECT file;
  PDEVICE_OBJECT dev;
  UNICODE_STRING missing = avtest::Us(u"\\Device\\AvNothing");
  EXPECT_EQ(IoGetDeviceObjectPointer(&missing, FILE_ALL_ACCESS, &file, &dev), STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(IoGetDeviceObjectPointer(&link, FILE_ALL_ACCESS, &file, &dev), STATUS_SUCCESS);
  EXPECT_EQ(dev, g_upper);  // the top of the named device's stack
  // The caller's hold on the device is through the file object, so that is what gets released, and
  // it must go before the driver is unloaded.
  ObDereferenceObject(file);
  EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
  EXPECT_EQ(avplat::ntos::LookupDevice("\\??\\AvLowerLink"), nullptr);
  EXPECT_EQ(avplat::ntos::UnloadDriver("AvIrp"), STATUS_SUCCESS);
  // The device name disappears with the unload, just as the link's name did on deletion.
  EXPECT_EQ(avplat::ntos::LookupDevice("\\Device\\AvLower"), nullptr);
}

}  // namespace
