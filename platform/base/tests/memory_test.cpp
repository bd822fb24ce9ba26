// Allocation failure injection and the leak report of the Win32 allocators.
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/memory.h"

using namespace avplat;

namespace {

// The failure policy and the allocation records are shared by the whole process. Both are reset
// before a test, and the policy is cleared afterwards so that injected failures cannot reach
// unrelated tests.
class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mem::ClearFailurePolicy();
    mem::ResetTracking();
  }
  void TearDown() override { mem::ClearFailurePolicy(); }
};

TEST_F(MemoryTest, FailsRequestsFromASizeOn) {
  // The limit is inclusive: 4096 and 10000 bytes fail and are counted, while 4095 passes.
  mem::SetFailurePolicy({.failAtOrAbove = 4096});
  SetLastError(0);
  EXPECT_EQ(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE), nullptr);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0, 10000), nullptr);
  void* small = HeapAlloc(GetProcessHeap(), 0, 4095);
  EXPECT_NE(small, nullptr);
  EXPECT_EQ(mem::InjectedFailures(), 2u);
  HeapFree(GetProcessHeap(), 0, small);
}

TEST_F(MemoryTest, FailsTheNthCall) {
  // Only the second call fails; with keepFailing every call from the second on.
  for (bool keep : {false, true}) {
    // Setting a policy restarts the call count. Without that, the second round would begin past
    // call 2, and with keepFailing its first allocation would fail too.
    mem::SetFailurePolicy({.failCall = 2, .keepFailing = keep});
    HLOCAL a = LocalAlloc(LPTR, 16);
    HLOCAL b = LocalAlloc(LPTR, 16);
    HLOCAL c = LocalAlloc(LPTR, 16);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(c != nullptr, !keep) << "keepFailing " << keep;
    LocalFree(a);
    // In the keepFailing round this is null, which LocalFree accepts.
    LocalFree(c);
  }
}

TEST_F(MemoryTest, PolicyCoversOnlyTheChosenAllocators) {
  // A limit of 1 fails every request that isn't empty, so only the kind mask lets the heap call
  // through.
  mem::SetFailurePolicy({.failAtOrAbove = 1, .kinds = unsigned(mem::Kind::Virtual)});
  void* h = HeapAlloc(GetProcessHeap(), 0, 64);
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(VirtualAlloc(nullptr, 64, MEM_COMMIT, PAGE_READWRITE), nullptr);
  HeapFree(GetProcessHeap(), 0, h);
}

TEST_F(MemoryTest, LeakReportListsWhatIsStillAllocated) {
  void* v = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  void* h = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 100);
  HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, 33);
  ASSERT_TRUE(v && h && g);
  EXPECT_EQ(static_cast<unsigned char*>(v)[4095], 0);  // committed pages are zeroed
  ASSERT_TRUE(VirtualFree(v, 0, MEM_RELEASE));
  auto left = mem::Outstanding();
  // The released VirtualAlloc block is gone, and the other two are listed in the order they were
  // allocated.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].kind, mem::Kind::Heap);
  EXPECT_EQ(left[0].size, 100u);
  EXPECT_EQ(left[1].kind, mem::Kind::Global);
  EXPECT_EQ(left[1].size, 33u);
  EXPECT_NE(mem::LeakReport().find("Heap 100 bytes"), std::string::npos);
  HeapFree(GetProcessHeap(), 0, h);
  GlobalFree(g);
  EXPECT_EQ(mem::LeakReport(), "");
}

TEST_F(MemoryTest, BadFreesFailWithoutHarm) {
  void* v = VirtualAlloc(nullptr, 100, MEM_COMMIT, PAGE_READWRITE);
  EXPECT_FALSE(VirtualFree(v, 100, MEM_RELEASE));  // a release names the whole region, size 0
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(VirtualFree(v, 0, MEM_RELEASE));
  EXPECT_FALSE(VirtualFree(v, 0, MEM_RELEASE));
  void* h = HeapAlloc(GetProcessHeap(), 0, 8);
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, h));
  EXPECT_FALSE(HeapFree(GetProcessHeap(), 0, h));
  // Three frees fail above but two are recorded, so not every failed free counts as misuse.
  EXPECT_EQ(mem::Misuses().size(), 2u);
  EXPECT_EQ(VirtualAlloc(nullptr, 0, MEM_COMMIT, PAGE_READWRITE), nullptr);  // zero bytes
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(MemoryTest, MovableGlobalMemoryLocks) {
  HGLOBAL g = GlobalAlloc(GHND, 10);
  char* p = static_cast<char*>(GlobalLock(g));
  ASSERT_NE(p, nullptr);
  // A movable block is named by a handle; its memory is reached only through the pointer that
  // GlobalLock returns.
  EXPECT_NE((void*)p, (void*)g);
  EXPECT_EQ(p[9], 0);
  EXPECT_EQ(GlobalSize(g), 10u);
  // FALSE has two meanings here: the lock count reached zero, or the call failed. The last error,
  // NO_ERROR, tells which.
  EXPECT_FALSE(GlobalUnlock(g));  // unlocked now
  EXPECT_EQ(GetLastError(), (DWORD)NO_ERROR);
  SetLastError(1234);
  EXPECT_EQ(GlobalFree(g), nullptr);
  HLOCAL l = LocalAlloc(LPTR, 4);
  EXPECT_EQ(LocalFree(l), nullptr);
  EXPECT_EQ(GetLastError(), 1234u);  // a successful free leaves the last error alone
}

}  // namespace
