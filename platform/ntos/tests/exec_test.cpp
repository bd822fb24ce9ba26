// Execution: timers and DPCs on the virtual clock, IRQL rules, spin locks, pool checks.
#include <functional>

#include "support.h"

namespace {

using avplat::ntos::CountFindings;
using avplat::ntos::ExpectFinding;
namespace finding = avplat::ntos::finding;

struct Fired {
  char name;
  ULONGLONG at;  // interrupt time, 100 ns
  KIRQL irql;
};
std::vector<Fired> g_fired;
// Set by the DPC named 'A', which the ordering test arranges to fire last.
KEVENT g_last;

// The context carries a character, not a pointer. Only 'A' touches g_last, so a test using another
// letter need not initialise the event.
VOID RecordDpc(PKDPC, PVOID ctx, PVOID, PVOID) {
  g_fired.push_back({(char)(ULONG_PTR)ctx, KeQueryInterruptTime(), KeGetCurrentIrql()});
  if ((char)(ULONG_PTR)ctx == 'A') KeSetEvent(&g_last, IO_NO_INCREMENT, FALSE);
}

using ExecTest = avtest::KernelTest;

// The arming order is deliberately not the firing order. A is armed first but due at 30 ms, B is
// due at 10 ms, and C is queued directly with no timer, so the expected sequence is C, B, A.
TEST_F(ExecTest, TimersAndDpcsFireInVirtualTimeInOrder) {
  g_fired.clear();
  KeInitializeEvent(&g_last, NotificationEvent, FALSE);
  KDPC a, b, c;
  KTIMER ta, tb;
  KeInitializeDpc(&a, RecordDpc, (PVOID)'A');
  KeInitializeDpc(&b, RecordDpc, (PVOID)'B');
  KeInitializeDpc(&c, RecordDpc, (PVOID)'C');
  KeInitializeTimer(&ta);
  KeInitializeTimer(&tb);
  ULONGLONG start = KeQueryInterruptTime();
  LARGE_INTEGER thirtyMs{}, tenMs{};
  // Negative due times are relative, in units of 100 ns: 300000 units are 30 ms.
  thirtyMs.QuadPart = -300000;
  tenMs.QuadPart = -100000;
  // KeSetTimer answers whether the timer was already queued, so FALSE is right for a first arming.
  EXPECT_FALSE(KeSetTimer(&ta, thirtyMs, &a));
  EXPECT_FALSE(KeSetTimer(&tb, tenMs, &b));
  EXPECT_TRUE(KeInsertQueueDpc(&c, nullptr, nullptr));
  // Besides ordering the checks, this wait keeps the timers and DPCs, which live on this stack
  // frame, in place until all three have fired.
  EXPECT_EQ(KeWaitForSingleObject(&g_last, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(g_fired.size(), 3u);
  EXPECT_EQ(g_fired[0].name, 'C');
  EXPECT_EQ(g_fired[1].name, 'B');
  EXPECT_EQ(g_fired[2].name, 'A');
  // Exact equality is possible because the clock is virtual; a real one would add some delay.
  EXPECT_EQ(g_fired[1].at - start, 100000u);
  EXPECT_EQ(g_fired[2].at - start, 300000u);
  for (auto& f : g_fired) EXPECT_EQ(f.irql, DISPATCH_LEVEL);
  EXPECT_TRUE(KeReadStateTimer(&ta));
  EXPECT_FALSE(KeCancelTimer(&ta));  // already expired
}

TEST_F(ExecTest, CancelledTimerNeverFires) {
  g_fired.clear();
  KDPC a;
  KTIMER t;
  KeInitializeDpc(&a, RecordDpc, (PVOID)'X');
  KeInitializeTimer(&t);
  LARGE_INTEGER due{};
  due.QuadPart = -100000;
  KeSetTimer(&t, due, &a);
  EXPECT_TRUE(KeCancelTimer(&t));
  LARGE_INTEGER wait{};
  // Waits 100 ms, ten times the timer's 10 ms, so a timer that was still queued would have fired
  // by the end.
  wait.QuadPart = -1000000;
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  EXPECT_TRUE(g_fired.empty());
}

TEST_F(ExecTest, WaitWithTimeoutTimesOutOnTheMachineClock) {
  KEVENT ev;
  KeInitializeEvent(&ev, SynchronizationEvent, FALSE);
  ULONGLONG start = KeQueryInterruptTime();
  LARGE_INTEGER fiveMinutes{};
  // 3000000000 units of 100 ns are 300 seconds, which pass on the virtual clock.
  fiveMinutes.QuadPart = -3000000000LL;
  EXPECT_EQ(KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &fiveMinutes), STATUS_TIMEOUT);
  EXPECT_EQ(KeQueryInterruptTime() - start, 3000000000ull);
  KeSetEvent(&ev, 0, FALSE);
  // A zero timeout polls without waiting, whereas a null timeout pointer would wait forever. The
  // first poll consumes the synchronization event and the second finds it clear.
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);  // auto-reset
}

TEST_F(ExecTest, SpinLockRaisesToDispatchLevel) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  KeAcquireSpinLock(&lock, &old);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(ExecTest, PoolFailureInjectionFailsTheChosenCall) {
  // Only allocations with this tag are counted: `a` is the first, `other` is skipped, `b` is the
  // second and fails, and `c`, the third, succeeds because keepFailing is off. That leaves `a` and
  // `c`, two blocks, in use.
  avplat::ntos::SetPoolFailure({.failCall = 2, .keepFailing = false, .tag = 'tseT'});
  PVOID a = ExAllocatePoolWithTag(NonPagedPool, 16, 'tseT');
  PVOID other = ExAllocatePoolWithTag(NonPagedPool, 16, 'rhtO');  // another tag does not count
  PVOID b = ExAllocatePoolWithTag(NonPagedPool, 16, 'tseT');
  PVOID c = ExAllocatePoolWithTag(PagedPool, 16, 'tseT');
  EXPECT_NE(a, nullptr);
  EXPECT_NE(other, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(avplat::ntos::PoolAllocationsInUse('tseT'), 2u);
  ExFreePoolWithTag(a, 'tseT');
  ExFreePool(other);
  ExFreePool(c);
}

// Each case misuses the kernel once; the check must name it.
struct MisuseCase {
  // Becomes the test's name suffix, so it is limited to characters GoogleTest accepts there.
  const char* name;
  const char* kind;
  std::function<void()> act;
};

KTIMER* g_pooledTimer;

const MisuseCase kMisuse[] = {
    {"WaitWithTimeoutAtDispatch", finding::kWaitAtDispatch,
     [] {
       KEVENT ev;
       KeInitializeEvent(&ev, NotificationEvent, FALSE);
       KIRQL old;
       KeRaiseIrql(DISPATCH_LEVEL, &old);
       LARGE_INTEGER t{};
       // The timeout of 1 ms must not be zero, since a zero-timeout wait is allowed at
       // DISPATCH_LEVEL.
       t.QuadPart = -10000;
       EXPECT_EQ(KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
       KeLowerIrql(old);
     }},
    {"PagedPoolAtDispatch", finding::kPagedPoolAtDispatch,
     [] {
       KIRQL old;
       KeRaiseIrql(DISPATCH_LEVEL, &old);
       PVOID p = ExAllocatePoolWithTag(PagedPool, 8, 'gaPX');
       // Lowered before the free, because paged pool may not be freed at DISPATCH_LEVEL either and
       // the case should contain a single misuse.
       KeLowerIrql(old);
       ExFreePool(p);
     }},
    {"PoolLeak", finding::kPoolLeak, [] { ExAllocatePoolWithTag(NonPagedPool, 24, 'kaeL'); }},
    {"PoolDoubleFree", finding::kPoolDoubleFree,
     [] {
       PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, 'lbuD');
       ExFreePool(p);
       ExFreePool(p);
     }},
    {"FreedTimerStillSet", finding::kFreedWhileQueued,
     [] {
       g_pooledTimer = (KTIMER*)ExAllocatePoolWithTag(NonPagedPool, sizeof(KTIMER), 'mitT');
       KeInitializeTimer(g_pooledTimer);
       LARGE_INTEGER due{};
       // Due one second ahead, so the timer is still queued when its memory is freed on the next
       // line but one.
       due.QuadPart = -10000000;
       KeSetTimer(g_pooledTimer, due, nullptr);
       ExFreePool(g_pooledTimer);
     }},
    {"RegistryAtDispatch", finding::kPassiveOnly,
     [] {
       KIRQL old;
       KeRaiseIrql(DISPATCH_LEVEL, &old);
       UNICODE_STRING name = avtest::Us(u"\\Registry\\Machine\\SYSTEM");
       OBJECT_ATTRIBUTES oa;
       InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
       HANDLE h;
       NTSTATUS st = ZwOpenKey(&h, KEY_READ, &oa);
       // Back to the old level before ZwClose, which also requires PASSIVE_LEVEL, so that opening
       // the key is the one offence.
       KeLowerIrql(old);
       if (NT_SUCCESS(st)) ZwClose(h);
     }},
    {"LowerIrqlAbove", finding::kIrqlMisuse, [] { KeLowerIrql(DISPATCH_LEVEL); }},
};

class ExecMisuseTest : public avtest::KernelTest, public ::testing::WithParamInterface<MisuseCase> {};

// The finding is announced before the misuse happens and counted after shutdown, since a leak
// shows up only then. The count must be exactly one, so an act that triggers the same check twice
// fails.
TEST_P(ExecMisuseTest, IsReported) {
  ExpectFinding(GetParam().kind);
  GetParam().act();
  avplat::Machine::Shutdown();  // leaks are found at shutdown
  EXPECT_EQ(CountFindings(GetParam().kind), 1u);
}

INSTANTIATE_TEST_SUITE_P(Checks, ExecMisuseTest, ::testing::ValuesIn(kMisuse),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
