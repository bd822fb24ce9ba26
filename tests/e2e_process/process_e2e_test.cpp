// Programs as processes: two programs (and two instances of one) on one machine share its
// named objects, registry, devices and clock; a program that crashes or is killed leaves
// the machine and the other programs going.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <string>

#include "platform/kobjects.h"
#include "platform/machine_server.h"
#include "platform/registry.h"
#include "platform/user.h"
#include "recording_driver.h"
#include "rig/rig.h"

namespace {

using avplat::InstallProgram;

const char* kProgram = "C:\\Program Files\\AvTest\\avtest.exe";
const char* kOther = "C:\\Program Files\\Other Vendor\\other.exe";

class ProcessTest : public rig::RigTest {
 protected:
  void SetUp() override {
    rig::RigTest::SetUp();
    ASSERT_TRUE(InstallProgram(AV_TESTPROG, kProgram));
    ASSERT_TRUE(InstallProgram(AV_TESTPROG, kOther));
  }

  // Starts `image` with the arguments; fails the test when it does not start.
  PROCESS_INFORMATION Start(const std::string& image, const std::string& args) {
    return StartLine("\"" + image + "\" " + args);
  }
  PROCESS_INFORMATION StartLine(const std::string& line) {
    std::vector<char> cmd(line.begin(), line.end());
    cmd.push_back(0);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    EXPECT_TRUE(CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        << line << ": error " << GetLastError();
    return pi;
  }

  // Waits (machine time) for the program's end and answers its exit code.
  DWORD Finish(PROCESS_INFORMATION& pi, DWORD ms = 60000) {
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, ms), WAIT_OBJECT_0);
    DWORD code = STILL_ACTIVE;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
  }

  DWORD Run(const std::string& image, const std::string& args) {
    PROCESS_INFORMATION pi = Start(image, args);
    return Finish(pi);
  }

  HANDLE Event(const char* name) { return CreateEventA(nullptr, TRUE, FALSE, name); }
};

TEST_F(ProcessTest, ASecondInstanceAndAnotherProgramSeeTheFirstInstancesMutex) {
  HANDLE ready = Event("AvReady"), go = Event("AvGo");
  PROCESS_INFORMATION first = Start(kProgram, "instance AvSingle AvReady AvGo");
  ASSERT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0);

  EXPECT_EQ(Run(kProgram, "instance AvSingle AvReady AvGo"), 183u);  // ERROR_ALREADY_EXISTS
  EXPECT_EQ(Run(kOther, "instance AvSingle AvReady AvGo"), 183u);
  // The machine sees the program's mutex under its name too.
  HANDLE seen = OpenMutexA(SYNCHRONIZE, FALSE, "AvSingle");
  EXPECT_NE(seen, nullptr);
  CloseHandle(seen);

  SetEvent(go);
  EXPECT_EQ(Finish(first), 0u);
  // The last handle went with the program: the name is free again.
  EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "AvSingle"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  CloseHandle(ready);
  CloseHandle(go);
}

TEST_F(ProcessTest, ProgramsShareTheMachinesRegistry) {
  EXPECT_EQ(Run(kProgram, "reg-write SOFTWARE\\AvTest Shared 4660"), 0u);
  EXPECT_EQ(machine().Registry().GetDword("HKLM\\SOFTWARE\\AvTest", "Shared"), 4660u);
  EXPECT_EQ(Run(kOther, "reg-read SOFTWARE\\AvTest Shared"), 4660u);
  machine().Registry().SetDword("HKLM\\SOFTWARE\\AvTest", "FromMachine", 77);
  EXPECT_EQ(Run(kProgram, "reg-read software\\avtest FROMMACHINE"), 77u);
  EXPECT_EQ(Run(kProgram, "reg-read SOFTWARE\\AvTest Missing"), 1000u + ERROR_FILE_NOT_FOUND);
}

TEST_F(ProcessTest, ProgramsStartWaitAndEndAsTheCallerAsks) {
  // A program starting another, and waiting for it, from its own process.
  std::string spawn = std::string("spawn \"") + kOther + "\" sleep 10";
  EXPECT_EQ(Run(kProgram, spawn), 7u);
  EXPECT_EQ(Run(kProgram, "spawn C:\\nowhere\\x.exe"), 2000u + ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(Run(kProgram, "spawn C:\\missing.exe"), 2000u + ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Run(kProgram, "winexec C:\\missing.exe"), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_GT(Run(kProgram, std::string("winexec \"") + kOther + "\" sleep 1"), 31u);

  // The command line as the program sees it, and its arguments part.
  std::string line = std::string("\"") + kProgram + "\" cmdline SOFTWARE\\AvTest\\Cmd";
  PROCESS_INFORMATION pi = StartLine(line);
  EXPECT_EQ(Finish(pi), 0u);
  EXPECT_EQ(machine().Registry().GetString("HKLM\\SOFTWARE\\AvTest\\Cmd", "CommandLine"), line);
  EXPECT_EQ(machine().Registry().GetString("HKLM\\SOFTWARE\\AvTest\\Cmd", "Arguments"), "cmdline SOFTWARE\\AvTest\\Cmd");

  // A file that is no program of this machine is refused.
  WriteHostFile("C:\\notes.exe", "not a program");
  char cmd[] = "C:\\notes.exe";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  EXPECT_FALSE(CreateProcessA(nullptr, cmd, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_EXE_FORMAT));
}

TEST_F(ProcessTest, AnUnquotedPathWithBlanksStartsTheFirstPrefixThatIsAProgram) {
  // Windows tries "C:\Program.exe" first, then "C:\Program Files\AvTest\avtest.exe"; the
  // arguments part still begins after the first blank, so the program sees
  // "Files\AvTest\avtest.exe sleep 1" and refuses it (100).
  const std::string line = std::string(kProgram) + " sleep 1";
  auto startUnquoted = [&] {
    PROCESS_INFORMATION pi = StartLine(line);
    EXPECT_EQ(Finish(pi), 100u);
    return avplat::MachineServer::Get().Processes().back().image;
  };
  EXPECT_EQ(startUnquoted(), kProgram);
  ASSERT_TRUE(InstallProgram(AV_TESTPROG, "C:\\Program.exe"));
  EXPECT_EQ(startUnquoted(), "C:\\Program.exe");
}

TEST_F(ProcessTest, LongWaitsAcrossProcessesCostNoRealTime) {
  HANDLE never = Event("AvNever");
  const DWORD t0 = GetTickCount();
  const auto real0 = std::chrono::steady_clock::now();
  PROCESS_INFORMATION a = Start(kProgram, "wait-event AvNever 40000");
  PROCESS_INFORMATION b = Start(kOther, "sleep 25000");
  EXPECT_EQ(Finish(b), 7u);
  EXPECT_EQ(Finish(a), DWORD(WAIT_TIMEOUT));
  const DWORD elapsed = GetTickCount() - t0;
  EXPECT_GE(elapsed, 40000u);
  EXPECT_LT(elapsed, 41000u);
  EXPECT_LT(std::chrono::steady_clock::now() - real0, std::chrono::seconds(20));
  CloseHandle(never);
}

TEST_F(ProcessTest, AProgramThatCrashesMidReadReleasesItsDeviceAndMutex) {
  avproctest::LoadRecordingDriver();
  AtTearDown([] { avproctest::RemoveRecordingDevice(); });
  HANDLE ready = Event("AvReady");
  PROCESS_INFORMATION pi = Start(kProgram, "read-then-abort AvProcTest0 AvReady");
  ASSERT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(avproctest::Counts().readsHeld, 1);
  EXPECT_EQ(Finish(pi), 3u);  // abort()

  auto c = avproctest::Counts();
  EXPECT_EQ(c.creates, 1);
  EXPECT_EQ(c.cleanups, 1);
  EXPECT_EQ(c.closes, 1);
  EXPECT_EQ(c.readsHeld, 0);
  EXPECT_EQ(c.readsCancelled, 1);
  // Its mutex went with it; the machine goes on.
  HANDLE m = CreateMutexA(nullptr, FALSE, "AvTestOwned");
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  CloseHandle(m);
  EXPECT_EQ(Run(kOther, "sleep 1"), 7u);
  CloseHandle(ready);
}

TEST_F(ProcessTest, AKilledOwnerLeavesItsMutexAbandoned) {
  HANDLE ready = Event("AvReady");
  HANDLE held = CreateMutexA(nullptr, FALSE, "AvHeld");
  PROCESS_INFORMATION pi = Start(kProgram, "hold-owned AvHeld AvReady");
  ASSERT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(held, 10), DWORD(WAIT_TIMEOUT));
  ASSERT_TRUE(TerminateProcess(pi.hProcess, 9));
  EXPECT_EQ(Finish(pi), 9u);
  EXPECT_EQ(WaitForSingleObject(held, 0), DWORD(WAIT_ABANDONED));
  EXPECT_TRUE(ReleaseMutex(held));
  EXPECT_EQ(WaitForSingleObject(held, 0), WAIT_OBJECT_0);
  ReleaseMutex(held);
  CloseHandle(held);
  CloseHandle(ready);
}

TEST_F(ProcessTest, EachProgramKeepsItsOwnDeviceLibraryConnection) {
  PlugPlayer();
  HANDLE readyA = Event("AvReadyA"), goA = Event("AvGoA"), readyB = Event("AvReadyB"), goB = Event("AvGoB");
  PROCESS_INFORMATION a = Start(kProgram, "devlib AvReadyA AvGoA SOFTWARE\\AvTest\\A");
  ASSERT_EQ(WaitForSingleObject(readyA, 30000), WAIT_OBJECT_0);
  PROCESS_INFORMATION b = Start(kOther, "devlib AvReadyB AvGoB SOFTWARE\\AvTest\\B");
  ASSERT_EQ(WaitForSingleObject(readyB, 30000), WAIT_OBJECT_0);
  // The first closes its connection; the second's still answers.
  SetEvent(goA);
  EXPECT_EQ(Finish(a), 0u);
  SetEvent(goB);
  EXPECT_EQ(Finish(b), 0u);
  EXPECT_EQ(machine().Registry().GetDword("HKLM\\SOFTWARE\\AvTest\\A", "Status"), 1u);
  EXPECT_EQ(machine().Registry().GetDword("HKLM\\SOFTWARE\\AvTest\\B", "Status"), 1u);
  for (HANDLE h : {readyA, goA, readyB, goB}) CloseHandle(h);
}

TEST_F(ProcessTest, AProgramFindsAnothersWindowSendsItAMessageAndOwnsABoxWithIt) {
  HANDLE ready = Event("AvReady");
  PROCESS_INFORMATION a = Start(kProgram, "window Format Audio Player AvReady");
  ASSERT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0);
  // The machine's own process sees the program's window too, by title without case.
  HWND h = FindWindowA(nullptr, "FORMAT AUDIO PLAYER");
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(IsWindow(h));
  EXPECT_EQ(SendMessageA(h, WM_APP + 1, 0, 0), 78);

  // Another program finds it, its message reaches the window procedure, and its box is
  // recorded with the other process's window as owner.
  EXPECT_EQ(Run(kOther, "find-send Format Audio Player"), 77u);
  auto& r = machine().Registry();
  EXPECT_EQ(r.GetDword("HKLM\\SOFTWARE\\AvTest\\Win", "Received"), DWORD('E' | (':' << 8)));
  EXPECT_EQ(r.GetDword("HKLM\\SOFTWARE\\AvTest\\Win", "FoundWindow"), DWORD(uintptr_t(h)));
  EXPECT_EQ(r.GetDword("HKLM\\SOFTWARE\\AvTest\\Win", "BoxOwner"), DWORD(uintptr_t(h)));
  // Its WM_CLOSE ended the first program, whose window is gone.
  EXPECT_EQ(Finish(a), 0u);
  EXPECT_EQ(FindWindowA(nullptr, "Format Audio Player"), nullptr);
  EXPECT_FALSE(IsWindow(h));
  CloseHandle(ready);
}

TEST_F(ProcessTest, AProgramThatCrashesLeavesNoWindowBehind) {
  HANDLE ready = Event("AvReady");
  PROCESS_INFORMATION a = Start(kProgram, "window-then-abort Upgrade Firmware AvReady");
  ASSERT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(Finish(a), 3u);
  EXPECT_EQ(FindWindowA(nullptr, "Upgrade Firmware"), nullptr);
  EXPECT_EQ(Run(kOther, "find-send Upgrade Firmware"), 121u);  // not found
  CloseHandle(ready);
}

}  // namespace
