// The user-mode device path: a device opened by its "\\.\" name, control codes, reads,
// writes, overlapped reads with completion routines, cancel and close.
#include <cstring>
#include <deque>

#include "support.h"

namespace {

// All four codes are buffered, so input and output share one system buffer. EchoDispatch has no
// branch for kRefuse, which therefore ends in its invalid-parameter case.
constexpr ULONG kReverse = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kNothing = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kRefuse = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kMode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS);

// A small device: writes append to a buffer, reads take from it (or wait, cancellable,
// until a write brings data), and control codes reverse, answer nothing or refuse.
struct Echo {
  KSPIN_LOCK lock;
  std::vector<UCHAR> data;
  // Pended reads, oldest first, linked through their Tail.Overlay.ListEntry. This list and data
  // are guarded by the cancel spin lock, so that cancelling and completing a read cannot overlap.
  LIST_ENTRY waiting;
  int creates = 0, cleanups = 0, closes = 0;
  KPROCESSOR_MODE lastMode = KernelMode;
};
// Created by EchoEntry and deleted by EchoUnload, so tests may look at the counters only until
// they call Unload.
Echo* g_echo;

// Moves up to the requested length from the front of data into the read's buffer and sets the
// result, but leaves IoCompleteRequest to the caller, which holds the cancel spin lock here. With
// 13 bytes stored, a read of 5 takes the first 5 and leaves 8.
void CompleteRead(PIRP irp, Echo* e) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  ULONG n = std::min<ULONG>(sp->Parameters.Read.Length, (ULONG)e->data.size());
  memcpy(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority), e->data.data(), n);
  e->data.erase(e->data.begin(), e->data.begin() + n);
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = n;
}

// Called with the cancel spin lock held. The read is unlinked before the lock is released, so a
// write cannot pick it up as well, and it is completed only after the release.
VOID CancelRead(PDEVICE_OBJECT, PIRP irp) {
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  IoReleaseCancelSpinLock(irp->CancelIrql);
  irp->IoStatus.Status = STATUS_CANCELLED;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Handles every major function of the device. Most cases set st and fall through to the common
// completion at the end; reads complete or pend on their own and return early.
NTSTATUS EchoDispatch(PDEVICE_OBJECT dev, PIRP irp) {
  Echo* e = g_echo;
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  e->lastMode = irp->RequestorMode;
  NTSTATUS st = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  switch (sp->MajorFunction) {
    case IRP_MJ_CREATE:
      ++e->creates;
      break;
    case IRP_MJ_CLEANUP:
      ++e->cleanups;
      break;
    case IRP_MJ_CLOSE:
      ++e->closes;
      break;
    case IRP_MJ_DEVICE_CONTROL: {
      auto& p = sp->Parameters.DeviceIoControl;
      auto* buf = (UCHAR*)irp->AssociatedIrp.SystemBuffer;
      if (p.IoControlCode == kReverse) {
        // The reversal happens in place and returns as many bytes as came in, so the output must
        // be at least as long: 5 bytes in and 2 out is refused.
        if (p.OutputBufferLength < p.InputBufferLength) {
          st = STATUS_BUFFER_TOO_SMALL;
          break;
        }
        std::reverse(buf, buf + p.InputBufferLength);
        irp->IoStatus.Information = p.InputBufferLength;
      } else if (p.IoControlCode == kMode) {
        *(ULONG*)buf = irp->RequestorMode;
        irp->IoStatus.Information = 4;
      } else if (p.IoControlCode == kNothing) {
      } else {
        st = STATUS_INVALID_PARAMETER;
      }
      break;
    }
    case IRP_MJ_WRITE: {
      ULONG n = sp->Parameters.Write.Length;
      // A write of zero bytes has no MDL to map; the null pointer then inserts nothing.
      auto* src = n ? (UCHAR*)MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority) : nullptr;
      KIRQL old;
      // Appending the data and choosing a waiting read form one step under the lock, so neither a
      // cancel nor another read can come in between.
      IoAcquireCancelSpinLock(&old);
      e->data.insert(e->data.end(), src, src + n);
      PIRP waiting = nullptr;
      if (!IsListEmpty(&e->waiting)) {
        waiting = CONTAINING_RECORD(RemoveHeadList(&e->waiting), IRP, Tail.Overlay.ListEntry);
        // Removed while the lock is held: once off the list, the read must no longer reach
        // CancelRead, which would unlink it a second time.
        IoSetCancelRoutine(waiting, nullptr);
        CompleteRead(waiting, e);
      }
      IoReleaseCancelSpinLock(old);
      // Completed only after the lock is released, since completion can run other code that must
      // not be entered with a spin lock held. One write serves at most one waiting read.
      if (waiting) IoCompleteRequest(waiting, IO_NO_INCREMENT);
      irp->IoStatus.Information = n;
      break;
    }
    case IRP_MJ_READ: {
      // Refused before anything is queued, which gives the tests a read that fails at once.
      if (sp->Parameters.Read.Length > 1024) {
        st = STATUS_INVALID_PARAMETER;
        break;
      }
      KIRQL old;
      IoAcquireCancelSpinLock(&old);
      if (e->data.empty()) {
        // Marking, queueing and setting the cancel routine all happen under the lock. After its
        // release a write or a cancel may complete the request at any moment, so it is not touched
        // again and STATUS_PENDING is returned directly.
        IoMarkIrpPending(irp);
        InsertTailList(&e->waiting, &irp->Tail.Overlay.ListEntry);
        IoSetCancelRoutine(irp, CancelRead);
        IoReleaseCancelSpinLock(old);
        return STATUS_PENDING;
      }
      CompleteRead(irp, e);
      IoReleaseCancelSpinLock(old);
      // The status is fetched first because the request is gone after completion.
      st = irp->IoStatus.Status;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return st;
    }
    default:
      st = STATUS_INVALID_DEVICE_REQUEST;
  }
  irp->IoStatus.Status = st;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

VOID EchoUnload(PDRIVER_OBJECT drv) {
  UNICODE_STRING link = avtest::Us(u"\\DosDevices\\AvEcho0");
  IoDeleteSymbolicLink(&link);
  IoDeleteDevice(drv->DeviceObject);
  delete g_echo;
}

// The shared state is set up before the device exists, as the first request already uses it.
NTSTATUS EchoEntry(PDRIVER_OBJECT drv, PUNICODE_STRING) {
  g_echo = new Echo();
  KeInitializeSpinLock(&g_echo->lock);
  InitializeListHead(&g_echo->waiting);
  for (auto& f : drv->MajorFunction) f = EchoDispatch;
  drv->DriverUnload = EchoUnload;
  UNICODE_STRING name = avtest::Us(u"\\Device\\AvEcho0"), link = avtest::Us(u"\\DosDevices\\AvEcho0");
  PDEVICE_OBJECT dev;
  NTSTATUS st = IoCreateDevice(drv, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &dev);
  if (!NT_SUCCESS(st)) return st;
  // Direct I/O makes reads and writes arrive with an MDL, which CompleteRead and the write case
  // map.
  dev->Flags |= DO_DIRECT_IO;
  return IoCreateSymbolicLink(&link, &name);
}

struct Completed {
  DWORD error;
  DWORD bytes;
  LPOVERLAPPED ov;
};
// Finished overlapped reads in the order their routines ran; cleared by SetUp.
std::deque<Completed> g_done;
VOID WINAPI OnDone(DWORD error, DWORD bytes, LPOVERLAPPED ov) { g_done.push_back({error, bytes, ov}); }

// Loads the echo driver for each test. The tests unload it themselves as their last step, after
// their handles are closed.
class UserIoTest : public avtest::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    g_done.clear();
    avplat::ntos::RegisterBuiltinDriver("AvEcho", EchoEntry);
    ASSERT_EQ(avplat::ntos::LoadDriver("AvEcho"), STATUS_SUCCESS);
  }
  void TearDown() override {
    KernelTest::TearDown();
  }
  // Pass FILE_FLAG_OVERLAPPED for a handle used with ReadFileEx, or 0 for synchronous calls.
  HANDLE Open(DWORD flags) {
    return CreateFileA("\\\\.\\AvEcho0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags,
                       nullptr);
  }
  void Unload() { EXPECT_EQ(avplat::ntos::UnloadDriver("AvEcho"), STATUS_SUCCESS); }
};

TEST_F(UserIoTest, OpensByLinkAndMovesBytesWithControlCodesReadsAndWrites) {
  HANDLE h = Open(0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(g_echo->creates, 1);

  char in[5] = {'a', 'b', 'c', 'd', 'e'}, out[8] = {};
  // A value the call would not return, so a later 5 or 0 must have been stored by it.
  DWORD got = 99;
  ASSERT_TRUE(DeviceIoControl(h, kReverse, in, 5, out, sizeof out, &got, nullptr));
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(std::string(out, 5), "edcba");
  EXPECT_EQ(out[5], 0);  // only Information bytes are copied back

  ULONG mode = 7;
  ASSERT_TRUE(DeviceIoControl(h, kMode, nullptr, 0, &mode, 4, &got, nullptr));
  EXPECT_EQ(mode, (ULONG)UserMode);

  got = 99;
  EXPECT_TRUE(DeviceIoControl(h, kNothing, in, 5, out, sizeof out, &got, nullptr));
  EXPECT_EQ(got, 0u);

  EXPECT_FALSE(DeviceIoControl(h, kRefuse, nullptr, 0, nullptr, 0, &got, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  // The driver's STATUS_BUFFER_TOO_SMALL reaches the caller as this Win32 error.
  EXPECT_FALSE(DeviceIoControl(h, kReverse, in, 5, out, 2, &got, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);

  const char msg[] = "hello, player";
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(h, msg, 13, &written, nullptr));
  EXPECT_EQ(written, 13u);
  char back[32] = {};
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(h, back, 5, &read, nullptr));
  EXPECT_EQ(read, 5u);
  EXPECT_EQ(std::string(back, 5), "hello");
  // Asks for 32 bytes but gets the 8 that the first read left: a read with some data at hand does
  // not wait for more.
  ASSERT_TRUE(ReadFile(h, back, sizeof back, &read, nullptr));
  EXPECT_EQ(read, 8u);
  EXPECT_EQ(std::string(back, 8), ", player");

  ASSERT_TRUE(CloseHandle(h));
  EXPECT_EQ(g_echo->cleanups, 1);
  EXPECT_EQ(g_echo->closes, 1);
  Unload();
}

// The driver is loaded but has only a link ending in 0, so the name with 7 is not found.
TEST_F(UserIoTest, MissingNameIsFileNotFound) {
  HANDLE h = CreateFileA("\\\\.\\AvEcho7", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  Unload();
}

// Follows one read from pending to its routine. The write completes it in the driver, but the
// routine runs only when the thread that issued the read waits alertably; the plain sleeps before
// and after the write must not run it.
TEST_F(UserIoTest, PendedReadCompletesOnlyInTheIssuersAlertableWait) {
  HANDLE h = Open(FILE_FLAG_OVERLAPPED), writer = Open(0);
  char buf[16] = {};
  OVERLAPPED ov = {};
  ov.hEvent = (HANDLE)(ULONG_PTR)0x1234;  // the Ex calls leave it alone
  ASSERT_TRUE(ReadFileEx(h, buf, 4, &ov, OnDone));
  EXPECT_EQ(SleepEx(0, FALSE), 0u);
  EXPECT_TRUE(g_done.empty());

  DWORD n;
  ASSERT_TRUE(WriteFile(writer, "wxyz", 4, &n, nullptr));  // completes the pended read
  EXPECT_TRUE(g_done.empty());                              // queued, not yet run
  EXPECT_EQ(SleepEx(0, FALSE), 0u);
  EXPECT_TRUE(g_done.empty());
  EXPECT_EQ(SleepEx(100, TRUE), (DWORD)WAIT_IO_COMPLETION);
  ASSERT_EQ(g_done.size(), 1u);
  EXPECT_EQ(g_done[0].error, 0u);
  EXPECT_EQ(g_done[0].bytes, 4u);
  EXPECT_EQ(g_done[0].ov, &ov);
  EXPECT_EQ(std::string(buf, 4), "wxyz");
  EXPECT_EQ(ov.hEvent, (HANDLE)(ULONG_PTR)0x1234);
  CloseHandle(h);
  CloseHandle(writer);
  Unload();
}

// The cancelled read must leave the driver's waiting list; otherwise the write would give its data
// to that read and the second one would find nothing.
TEST_F(UserIoTest, CancelledReadArrivesWithOperationAbortedAndIsNotTakenForTheNext) {
  HANDLE h = Open(FILE_FLAG_OVERLAPPED), writer = Open(0);
  char first[8] = {}, second[8] = {};
  OVERLAPPED ov1 = {}, ov2 = {};
  ASSERT_TRUE(ReadFileEx(h, first, 4, &ov1, OnDone));
  ASSERT_TRUE(CancelIo(h));
  EXPECT_TRUE(g_done.empty());

  DWORD n;
  ASSERT_TRUE(WriteFile(writer, "data", 4, &n, nullptr));
  ASSERT_TRUE(ReadFileEx(h, second, 4, &ov2, OnDone));  // data is there: completes at once
  // A single alertable wait runs both queued routines, in the order in which the reads finished.
  EXPECT_EQ(SleepEx(0, TRUE), (DWORD)WAIT_IO_COMPLETION);
  ASSERT_EQ(g_done.size(), 2u);
  EXPECT_EQ(g_done[0].ov, &ov1);
  EXPECT_EQ(g_done[0].error, (DWORD)ERROR_OPERATION_ABORTED);
  EXPECT_EQ(g_done[0].bytes, 0u);
  EXPECT_EQ(g_done[1].ov, &ov2);
  EXPECT_EQ(g_done[1].error, 0u);
  EXPECT_EQ(std::string(second, 4), "data");
  // Still all zero: the cancelled read received no data.
  EXPECT_EQ(std::string(first, 4), std::string(4, '\0'));
  CloseHandle(h);
  CloseHandle(writer);
  Unload();
}

// 2000 bytes exceed the driver's limit of 1024, so ReadFileEx itself fails. No routine may follow,
// hence the alertable sleep returns 0 and g_done stays empty.
TEST_F(UserIoTest, SynchronousFailureQueuesNothing) {
  HANDLE h = Open(FILE_FLAG_OVERLAPPED);
  OVERLAPPED ov = {};
  static char big[2000];
  EXPECT_FALSE(ReadFileEx(h, big, sizeof big, &ov, OnDone));  // the device refuses it at once
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SleepEx(0, TRUE), 0u);
  EXPECT_TRUE(g_done.empty());
  CloseHandle(h);
  Unload();
}

TEST_F(UserIoTest, ClosingTheHandleLeavesPendingReadsWithTheDriver) {
  // As on Windows: the close sends IRP_MJ_CLEANUP and cancels nothing; the read completes
  // when the driver completes it, its routine still runs, and IRP_MJ_CLOSE follows.
  HANDLE h = Open(FILE_FLAG_OVERLAPPED);
  char buf[4] = {};
  OVERLAPPED ov = {};
  ASSERT_TRUE(ReadFileEx(h, buf, 4, &ov, OnDone));
  ASSERT_TRUE(CloseHandle(h));
  EXPECT_EQ(g_echo->cleanups, 1);
  // The pended read still holds the file, so only the cleanup has been sent.
  EXPECT_EQ(g_echo->closes, 0);
  EXPECT_EQ(SleepEx(0, TRUE), 0u);
  EXPECT_TRUE(g_done.empty());

  // A second handle is needed to bring data, since the first one is closed.
  HANDLE other = Open(0);
  DWORD wrote = 0;
  ASSERT_TRUE(WriteFile(other, "abcd", 4, &wrote, nullptr));
  // The write completed the read and so released the first file. The second handle is still open,
  // so this one close can only belong to the first.
  EXPECT_EQ(g_echo->closes, 1);
  EXPECT_EQ(SleepEx(0, TRUE), (DWORD)WAIT_IO_COMPLETION);
  ASSERT_EQ(g_done.size(), 1u);
  EXPECT_EQ(g_done[0].error, 0u);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  CloseHandle(other);
  Unload();
}

}  // namespace
