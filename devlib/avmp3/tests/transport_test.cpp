// The device connection and its transfers, against the test driver on the kernel stand-in,
// on the virtual clock.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "AvMp3.h"
#include "machine_fixture.h"
#include "test_player_driver.h"

using avmp3test::FindTestDevice;
using avmp3test::ScriptedRead;
using avmp3test::TestDevice;
using avplat::OsIdentity;

namespace {

// The values count up from `first` and wrap at 256, so Bytes(64, 0x40) runs from 0x40 to 0x7F.
// Different start values let a test tell its own reply from an older one, and a shifted or missing
// byte shows up in the comparison.
std::vector<BYTE> Bytes(ULONG n, BYTE first = 0) {
  std::vector<BYTE> v(n);
  for (ULONG i = 0; i < n; ++i) v[i] = static_cast<BYTE>(first + i);
  return v;
}

// `Count` is both the next free slot and the final total: two pairs land in slots 0 and 1 and
// leave it at 2. The caller must not pass more pairs than `Pairs` holds. The packet has the full
// REPLY_PACKET_SIZE; tests that want a failed query send a shorter one.
std::vector<BYTE> VersionsPacket(std::initializer_list<VersionPair> pairs) {
  VersionsReply v = {};
  for (const VersionPair& p : pairs) v.Pairs[v.Count++] = p;
  std::vector<BYTE> packet(REPLY_PACKET_SIZE);
  EncodeVersionsReply(packet.data(), REPLY_PACKET_SIZE, v);
  return packet;
}

std::vector<BYTE> WordPacket(ULONG word) {
  std::vector<BYTE> packet(REPLY_PACKET_SIZE);
  EncodeWordReply(packet.data(), REPLY_PACKET_SIZE, word);
  return packet;
}

// Queues a reply that completes at once. Queue it before the call that reads it, because a read
// that finds nothing scripted is withheld until the library gives up. `reads` is shared with the
// driver, so the push happens under `mu`.
void Answer(TestDevice* d, std::vector<BYTE> data) {
  std::lock_guard<std::mutex> lock(d->mu);
  ScriptedRead r;
  r.data = std::move(data);
  d->reads.push_back(r);
}

// A read the driver completes `delayMs` after it arrives, whatever cancel comes meanwhile.
ScriptedRead LateRead(ULONG delayMs, std::vector<BYTE> data) {
  ScriptedRead r;
  r.kind = ScriptedRead::Late;
  r.delayMs = delayMs;
  r.data = std::move(data);
  return r;
}

// Like Answer, but for a request that is late or withheld. Answers queued afterwards line up
// behind it.
void Script(TestDevice* d, const ScriptedRead& r) {
  std::lock_guard<std::mutex> lock(d->mu);
  d->reads.push_back(r);
}

ULONG Count(const std::vector<ULONG>& codes, ULONG code) {
  return static_cast<ULONG>(std::count(codes.begin(), codes.end(), code));
}

class TransportTest : public avmp3test::MachineFixture {
 protected:
  // The order matters: the close still talks to the device, so it comes before the devices go, and
  // both come before the base class ends the machine. The close result is ignored because many
  // tests have already closed, and a second close returns 0. Without a current machine there is
  // nothing to undo.
  void TearDown() override {
    if (avplat::Machine::Current() != nullptr) {
      AvMp3CloseDriver();
      avmp3test::RemoveTestDevices();
    }
    MachineFixture::TearDown();
  }
  // Boots a machine with the test driver's devices and opens "QRV5170r0" without the host
  // lock (the connection every transfer test uses).
  TestDevice* OpenPlayer(OsIdentity os = OsIdentity::Win2000) {
    BootWithDevices(os, {"QRV5170r0"});
    TestDevice* d = FindTestDevice("QRV5170r0");
    // DEVICE_STATUS_FAILED keeps the open from sending the versions query, so `writes` is still
    // empty and `reads` untouched when a test starts counting. EXPECT is used because an ASSERT
    // cannot leave a function that returns a value.
    EXPECT_EQ(1, AvMp3OpenDriverNoBlock(0, DEVICE_STATUS_FAILED));
    return d;
  }
};

// ---------------------------------------------------------------------------------------
// Which device each open reaches

enum class Opener { Scan, Ex, NoBlock, NoBlockEx };

// One row of the open matrix. The first fields set up the machine and choose the call; `opened`,
// `hostLock` and `versionQuery` are what must be seen afterwards. The last two are checked only on
// the device that was opened.
struct OpenCase {
  const char* name;
  OsIdentity os;
  Opener opener;
  DEVICE_STATUS status;
  // Only Ex and NoBlock pass this on; Scan and NoBlockEx search for a unit by themselves.
  char index;
  std::vector<std::string> devices;
  const char* opened;  // null: the open fails
  bool hostLock;
  bool versionQuery;
};

class OpenMatrixTest : public TransportTest, public ::testing::WithParamInterface<OpenCase> {
 protected:
  void ConfigureMachine(avplat::MachineSettings& s) override { s.os = GetParam().os; }
};

TEST_P(OpenMatrixTest, OpensTheNamedUnitWithItsMode) {
  const OpenCase& c = GetParam();
  BootWithDevices(c.os, c.devices);
  // The open itself sends the versions command and reads the answer, so the reply has to be
  // waiting before the call.
  if (c.versionQuery && c.opened) Answer(FindTestDevice(c.opened), VersionsPacket({{0, 0x101}, {1, 0x101}}));

  int result = 0;
  switch (c.opener) {
    case Opener::Scan: result = AvMp3OpenDriver(c.status); break;
    case Opener::Ex: result = AvMp3OpenDriverEx(c.index, c.status); break;
    case Opener::NoBlock: result = AvMp3OpenDriverNoBlock(c.index, c.status); break;
    case Opener::NoBlockEx: result = AvMp3OpenDriverNoBlockEx(c.status); break;
  }

  EXPECT_EQ(c.opened ? 1 : 0, result);
  for (const std::string& name : c.devices) {
    TestDevice* d = FindTestDevice(name);
    // The null check comes first because comparing a string with a null pointer is undefined.
    const bool isOpened = c.opened && name == c.opened;
    // Devices that should stay closed are checked too, so a scan that opens a wrong unit on its
    // way to the right one fails here.
    EXPECT_EQ(isOpened ? 1u : 0u, d->opens) << name;
    if (!isOpened) continue;
    if (c.hostLock) {
      // Exactly one write of the record is allowed. The device starts with RemovalAllowed at 1 and
      // FormatStatus at 0, and both must survive the setting of the lock.
      ASSERT_EQ(1u, d->userDataWritten.size());
      EXPECT_EQ(1u, d->userData.HostLock);
      EXPECT_EQ(0u, d->userData.FormatStatus);
      EXPECT_EQ(1u, d->userData.RemovalAllowed);
    } else {
      EXPECT_TRUE(d->userDataWritten.empty());
    }
    if (c.versionQuery) {
      ASSERT_EQ(1u, d->writes.size());
      EXPECT_EQ((std::vector<BYTE>{0x03, 0x00, 0x00}), d->writes[0]);
      // The version is logged in hexadecimal, so 0x101 appears as 101. The newline in the search
      // text stops a longer number from matching.
      EXPECT_NE(std::string::npos, DebugLog().find("Smartmedia DCC Version: 101\n"));
    } else {
      EXPECT_TRUE(d->writes.empty());
    }
  }
  if (result) {
    EXPECT_EQ(1, AvMp3CloseDriver());
  }
}

// Unit 3 exists in both name families, so the operating system alone decides which one an open by
// index reaches.
const std::vector<std::string> kBothFamiliesUnit3 = {"QRV5170u3", "QRV5170r3"};

// With unit 3 in both families, 95 and 98 reach the "u" name while Me and 2000 reach the "r" name.
// The NT4 scan passes over u2 and stops at r7 before r9. A recovery scan ignores r0 and goes up to
// unit 99 of the recovery name. The last two rows fail because the unit number or the family does
// not match. Each `name` becomes part of the test name, so it must be unique and free of spaces
// and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Opens, OpenMatrixTest,
    ::testing::Values(
        OpenCase{"Ex3On2000", OsIdentity::Win2000, Opener::Ex, DEVICE_STATUS_NORMAL, 3, kBothFamiliesUnit3,
                 "QRV5170r3", true, true},
        OpenCase{"Ex3On98", OsIdentity::Win98, Opener::Ex, DEVICE_STATUS_NORMAL, 3, kBothFamiliesUnit3, "QRV5170u3",
                 true, true},
        OpenCase{"Ex3OnMe", OsIdentity::WinMe, Opener::Ex, DEVICE_STATUS_NORMAL, 3, kBothFamiliesUnit3, "QRV5170r3",
                 true, true},
        OpenCase{"Ex3On95", OsIdentity::Win95, Opener::Ex, DEVICE_STATUS_NORMAL, 3, kBothFamiliesUnit3, "QRV5170u3",
                 true, true},
        OpenCase{"ScanOnNT4", OsIdentity::WinNT4, Opener::Scan, DEVICE_STATUS_NORMAL, 0,
                 {"QRV5170u2", "QRV5170r7", "QRV5170r9"}, "QRV5170r7", true, true},
        OpenCase{"ScanRecovery", OsIdentity::WinXP, Opener::Scan, DEVICE_STATUS_RECOVERY, 0,
                 {"QRV5170r0", "AvMp3RecDevice99"}, "AvMp3RecDevice99", true, false},
        OpenCase{"NoBlockExScans", OsIdentity::WinXP, Opener::NoBlockEx, DEVICE_STATUS_FAILED, 0, {"QRV5170r5"},
                 "QRV5170r5", false, false},
        OpenCase{"NoBlockNoVersionsForUnknown", OsIdentity::Win2000, Opener::NoBlock, DEVICE_STATUS_UNKNOWN, 4,
                 {"QRV5170r4"}, "QRV5170r4", false, false},
        OpenCase{"NoBlockWrongUnit", OsIdentity::Win98, Opener::NoBlock, DEVICE_STATUS_NORMAL, 1, {"QRV5170u2"},
                 nullptr, false, false},
        OpenCase{"ExOtherFamilyOnly", OsIdentity::Win98, Opener::Ex, DEVICE_STATUS_NORMAL, 3, {"QRV5170r3"}, nullptr,
                 false, false}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

TEST_F(TransportTest, VersionQueryThatFailsLeavesVersionZeroAndStillOpens) {
  BootWithDevices(OsIdentity::Win2000, {"QRV5170r0"});
  Answer(FindTestDevice("QRV5170r0"), Bytes(10));  // short: the versions query fails
  EXPECT_EQ(1, AvMp3OpenDriverEx(0, DEVICE_STATUS_NORMAL));
  EXPECT_NE(std::string::npos, DebugLog().find("Smartmedia DCC Version: 0\n"));
}

// There is no close between the two opens, so the lock on unit 0 can only have been released by
// the second open.
TEST_F(TransportTest, AnOpenReplacesTheOpenConnectionAndReleasesItsHostLock) {
  BootWithDevices(OsIdentity::Win2000, {"QRV5170r0", "QRV5170r1"});
  ASSERT_EQ(1, AvMp3OpenDriverEx(0, DEVICE_STATUS_FAILED));
  ASSERT_EQ(1, AvMp3OpenDriverEx(1, DEVICE_STATUS_FAILED));
  EXPECT_EQ(0u, FindTestDevice("QRV5170r0")->userData.HostLock);
  EXPECT_EQ(1u, FindTestDevice("QRV5170r1")->userData.HostLock);
  EXPECT_EQ(1, AvMp3CloseDriver());
  // Connections do not stack: after two opens a single close ends everything, and the next one
  // reports 0.
  EXPECT_EQ(0, AvMp3CloseDriver());
}

// ---------------------------------------------------------------------------------------
// Reads: 64-byte packets, the bounce buffer and its limit

TEST_F(TransportTest, ReadLengthsAndPackets) {
  TestDevice* d = OpenPlayer();
  struct Case {
    ULONG length;
    ULONG delivered;
    int result;
    ULONG requested;  // 0: no request reaches the driver
  };
  // The request is the length rounded up to 64, and the read succeeds only if the whole request is
  // filled: 3 bytes ask for 64, so 32 delivered bytes fail although they would cover the caller. A
  // length that is not a multiple of 64 must round to at most 4096: 4033 does, but 4097 would need
  // 4160 and is refused before any request. Multiples of 64 are not held to that limit, as 16896
  // (264 packets) shows.
  const Case cases[] = {
      {3, 64, 1, 64},          {3, 32, 0, 64},          {63, 64, 1, 64},   {64, 64, 1, 64}, {64, 63, 0, 64},
      {4033, 4096, 1, 4096},   {4096, 4096, 1, 4096},   {4100, 0, 0, 0},   {4097, 0, 0, 0},
      {16896, 16896, 1, 16896}, {16896, 16895, 0, 16896},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "length " << c.length << " delivered " << c.delivered);
    const std::vector<BYTE> sent = Bytes(c.delivered, 7);
    // A refused length sends no request, so a reply queued for it would stay behind and answer the
    // next case.
    if (c.requested) Answer(d, sent);
    d->readLengths.clear();
    // Eight guard bytes follow the caller's range. For length 3 the packet carries 61 bytes too
    // many, and copying them all would overwrite the guard.
    std::vector<BYTE> buffer(c.length + 8, 0xEE);
    EXPECT_EQ(c.result, AvMp3DDRead(buffer.data(), c.length));
    if (c.requested) {
      EXPECT_EQ(std::vector<ULONG>{c.requested}, d->readLengths);
    } else {
      EXPECT_TRUE(d->readLengths.empty());
    }
    if (c.result) {
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + c.length, sent.begin()));
    }
    // Nothing is written past the caller's length.
    EXPECT_TRUE(std::all_of(buffer.begin() + c.length, buffer.end(), [](BYTE b) { return b == 0xEE; }));
  }
}

// The 21 bytes are deliberately not a multiple of 64: unlike a read, a write is not rounded up or
// padded.
TEST_F(TransportTest, WriteIsOneTransferOfExactlyItsLength) {
  TestDevice* d = OpenPlayer();
  std::vector<BYTE> packet = Bytes(21, 1);
  EXPECT_EQ(1, AvMp3DDWrite(packet.data(), static_cast<ULONG>(packet.size())));
  ASSERT_EQ(1u, d->writes.size());
  EXPECT_EQ(packet, d->writes[0]);
}

TEST_F(TransportTest, TransfersFailCleanlyWithoutAConnection) {
  // The device exists but is never opened, so the failures come from the absent connection and not
  // from an absent device.
  BootWithDevices(OsIdentity::Win2000, {"QRV5170r0"});
  BYTE buffer[64] = {};
  EXPECT_EQ(0, AvMp3DDWrite(buffer, 3));
  EXPECT_EQ(0, AvMp3DDRead(buffer, 64));
}

// ---------------------------------------------------------------------------------------
// Time-outs and late completions

TEST_F(TransportTest, TimedOutReadCollectsItsLateCompletionBeforeReturning) {
  TestDevice* d = OpenPlayer();
  ScriptedRead withheld;
  withheld.kind = ScriptedRead::Withhold;
  withheld.cancelDelayMs = 300;  // the cancelled request comes back 300 ms after the cancel
  Script(d, withheld);

  BYTE reply[6] = {};
  const DWORD start = GetTickCount();
  EXPECT_EQ(0, AvMp3DDRead(reply, sizeof reply));
  // The read times out after 1000 ms and the cancelled request needs 300 ms more. The virtual
  // clock makes the exact comparison possible.
  EXPECT_EQ(1300u, GetTickCount() - start);
  EXPECT_EQ(1u, d->cancelledReads);
  EXPECT_EQ(1u, d->completedReads);  // nothing of it is still out

  // The connection stays usable: the next exchange gets its own answer.
  const std::vector<BYTE> next = Bytes(64, 0x40);
  // The pattern starts at 0x40, so bytes left over from the first exchange could not pass for this
  // answer.
  Answer(d, next);
  BYTE command[3] = {0x03, 0, 0};
  EXPECT_EQ(1, AvMp3DDWrite(command, 3));
  std::vector<BYTE> buffer(64);
  EXPECT_EQ(1, AvMp3DDRead(buffer.data(), 64));
  EXPECT_EQ(next, buffer);
}

TEST_F(TransportTest, LateDataOfATimedOutReadNeverLandsInTheReusedBuffer) {
  TestDevice* d = OpenPlayer();
  ScriptedRead late;
  late.kind = ScriptedRead::Late;  // the driver does not honour the cancel
  // Later than the 1000 ms time-out but soon enough for the library to wait for it after the
  // cancel.
  late.delayMs = 1500;
  late.data = std::vector<BYTE>(64, 0xAA);
  Script(d, late);

  std::vector<BYTE> buffer(64, 0);
  const DWORD start = GetTickCount();
  EXPECT_EQ(0, AvMp3DDRead(buffer.data(), 64));
  // The call returns when the request is really back, at 1500 ms, and still reports failure
  // although all 64 bytes arrived. Returning at 1000 ms would leave the driver a request whose
  // data could land in the caller's memory.
  EXPECT_EQ(1500u, GetTickCount() - start);

  std::fill(buffer.begin(), buffer.end(), 0x55);  // the caller reuses its buffer
  BYTE command[3] = {0x0A, 0, 0};
  EXPECT_EQ(1, AvMp3DDWrite(command, 3));
  Sleep(5000);
  // Sleep is not alertable, so it runs no completion routines. This zero-length alertable wait
  // delivers whatever is still queued to the thread; without it a stray completion could stay
  // hidden from the check below.
  SleepEx(0, TRUE);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](BYTE b) { return b == 0x55; }));
}

TEST_F(TransportTest, ReadThatNeverComesBackIsCancelledAndTheConnectionGoesOn) {
  TestDevice* d = OpenPlayer();
  ScriptedRead withheld;
  withheld.kind = ScriptedRead::Withhold;
  Script(d, withheld);
  BYTE reply[64];
  const DWORD start = GetTickCount();
  EXPECT_EQ(0, AvMp3DDRead(reply, 64));
  // The cancel completes at once here, so only the time-out itself is left: 1000 ms.
  EXPECT_EQ(1000u, GetTickCount() - start);
  Answer(d, Bytes(64));
  EXPECT_EQ(1, AvMp3DDRead(reply, 64));
}

// Thread entry for a single read. `result` points at an int of the creating thread, which must
// keep it alive until this thread has ended.
DWORD WINAPI ReadOnce(LPVOID result) {
  std::vector<BYTE> buffer(64);
  *static_cast<int*>(result) = AvMp3DDRead(buffer.data(), 64);
  return 0;
}

TEST_F(TransportTest, CloseOnAnotherThreadWaitsForTheTransferInFlight) {
  TestDevice* d = OpenPlayer();
  Script(d, LateRead(300, Bytes(64, 3)));  // the reply comes 300 ms late
  // -1 is neither of the read's results, so a thread that never stored one is noticed.
  int readResult = -1;
  HANDLE reader = CreateThread(nullptr, 0, ReadOnce, &readResult, 0, nullptr);
  ASSERT_NE(reader, nullptr);
  // Gives the reader time to send its request, so that the close meets a transfer in flight.
  Sleep(100);
  const DWORD start = GetTickCount();
  EXPECT_EQ(1, AvMp3CloseDriver());  // waits for the reader's transfer, frees nothing under it
  // The reply is due 300 ms after the read began and 100 ms have passed, which leaves 200 ms for
  // the close to wait.
  EXPECT_EQ(200u, GetTickCount() - start);
  // `readResult` is on this stack and written by the other thread, so it may be looked at only
  // after that thread has finished.
  WaitForSingleObject(reader, INFINITE);
  CloseHandle(reader);
  EXPECT_EQ(1, readResult);
  // The library is not left wedged.
  ASSERT_EQ(1, AvMp3OpenDriverNoBlock(0, DEVICE_STATUS_FAILED));
  Answer(d, Bytes(64, 5));
  std::vector<BYTE> buffer(64);
  EXPECT_EQ(1, AvMp3DDRead(buffer.data(), 64));
  EXPECT_EQ(Bytes(64, 5), buffer);
}

// A driver that ignores the cancel and gives the read back only after 8 s, longer than the
// library waits for it; what happens next is the next transfer or a close and a new open.
class IgnoredCancel : public TransportTest, public ::testing::WithParamInterface<bool> {};

TEST_P(IgnoredCancel, TheLateReplyNeverReachesTheCallerAndTheConnectionRecovers) {
  const bool reopen = GetParam();
  TestDevice* d = OpenPlayer();
  Script(d, LateRead(8000, std::vector<BYTE>(64, 0xAA)));
  std::vector<BYTE> buffer(64, 0x11);
  const DWORD start = GetTickCount();
  EXPECT_EQ(0, AvMp3DDRead(buffer.data(), 64));
  // 1000 ms of time-out plus 5000 ms of waiting for the cancelled request. The reply is due at
  // 8000 ms, so the call returns with the request still out.
  EXPECT_EQ(6000u, GetTickCount() - start);  // the time-out and the collect window
  std::fill(buffer.begin(), buffer.end(), 0x55);  // the caller reuses its buffer
  BYTE command[3] = {0x0A, 0, 0};
  if (reopen) {
    // The close succeeds even though the driver still holds the old read.
    EXPECT_EQ(1, AvMp3CloseDriver());
    ASSERT_EQ(1, AvMp3OpenDriverNoBlock(0, DEVICE_STATUS_FAILED));
    EXPECT_EQ(1, AvMp3DDWrite(command, 3));  // a new connection starts at once
  } else {
    // The count is taken first so that the refused write can be shown never to have reached the
    // driver.
    const size_t writes = d->writes.size();
    EXPECT_EQ(0, AvMp3DDWrite(command, 3));  // the old request still holds the connection
    EXPECT_EQ(writes, d->writes.size());
  }
  // 6000 ms plus these 3000 ms passes the 8000 ms mark. Since the sleep is not alertable, the
  // library has to pick up the completion itself during the next write.
  Sleep(3000);  // the late completion has come by now; this wait does not collect it
  EXPECT_EQ(1, AvMp3DDWrite(command, 3));
  Answer(d, Bytes(64, 7));
  std::vector<BYTE> reply(64);
  EXPECT_EQ(1, AvMp3DDRead(reply.data(), 64));
  EXPECT_EQ(Bytes(64, 7), reply);
  SleepEx(0, TRUE);
  // The late reply was all 0xAA; a single such byte here would mean that it was copied into memory
  // the caller had already taken back.
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](BYTE b) { return b == 0x55; }));
}

INSTANTIATE_TEST_SUITE_P(Then, IgnoredCancel, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "CloseAndOpen" : "NextTransfer"; });

// The argument carries a pointer to a counter. It adds one instead of setting a flag, so a second
// run would be noticed.
void CALLBACK ForeignApc(ULONG_PTR ran) { *reinterpret_cast<int*>(ran) += 1; }

TEST_F(TransportTest, AnotherApcDuringTheWaitDoesNotEndTheTransfer) {
  TestDevice* d = OpenPlayer();
  ScriptedRead late;
  late.kind = ScriptedRead::Late;
  late.delayMs = 300;
  late.data = Bytes(64, 9);
  Script(d, late);

  int apcRan = 0;
  // An APC queued to the running thread stays pending until the thread waits alertably. It
  // therefore runs inside the read and ends that wait early.
  ASSERT_NE(0u, QueueUserAPC(ForeignApc, GetCurrentThread(), reinterpret_cast<ULONG_PTR>(&apcRan)));
  std::vector<BYTE> buffer(64);
  const DWORD start = GetTickCount();
  EXPECT_EQ(1, AvMp3DDRead(buffer.data(), 64));
  // The full 300 ms show that the library went back to waiting for its own completion after the
  // foreign APC.
  EXPECT_EQ(300u, GetTickCount() - start);
  EXPECT_EQ(1, apcRan);
  EXPECT_EQ(late.data, buffer);
}

// ---------------------------------------------------------------------------------------
// Control calls

TEST_F(TransportTest, DeviceStatusMapping) {
  TestDevice* d = OpenPlayer();
  struct Case {
    bool fail;
    bool noBytes;
    ULONG subclass;
    DEVICE_STATUS expected;
  };
  // The checks have an order. A failed call gives FAILED; a call that succeeds without bytes gives
  // UNKNOWN even though the subclass is 1; only then does the subclass count, where 1 is NORMAL
  // and both 0 and 2 are RECOVERY.
  const Case cases[] = {
      {true, false, 1, DEVICE_STATUS_FAILED},  {false, true, 1, DEVICE_STATUS_UNKNOWN},
      {false, false, 1, DEVICE_STATUS_NORMAL}, {false, false, 0, DEVICE_STATUS_RECOVERY},
      {false, false, 2, DEVICE_STATUS_RECOVERY},
  };
  for (const Case& c : cases) {
    // The device keeps its settings between cases, so the list is also emptied when a case needs
    // no failure.
    d->failingCodes = c.fail ? std::vector<ULONG>{IOCTL_PLAYUSB_GET_DEVICE_STATUS} : std::vector<ULONG>{};
    d->statusAnswersNoBytes = c.noBytes;
    d->subclass = c.subclass;
    EXPECT_EQ(static_cast<ULONG>(c.expected), AvMp3DDGetDeviceStatus()) << c.subclass;
    EXPECT_EQ(c.expected, AvMp3GetDeviceStatus());
  }
}

TEST_F(TransportTest, ChipIdVersionAndTheirFailures) {
  TestDevice* d = OpenPlayer();
  d->chipId = 0xA7C37300;
  d->deviceVersion = 0x0123;
  EXPECT_EQ(0xA7C37300u, AvMp3DDGetChipId());
  EXPECT_EQ(0xA7C37300u, AvMp3GetChipId(0));
  ULONG version = 0;
  EXPECT_EQ(1, AvMp3DDGetDeviceVersion(&version));
  EXPECT_EQ(0x0123u, version);
  d->failingCodes = {IOCTL_PLAYUSB_GET_CHIP_ID, IOCTL_PLAYUSB_GET_DEVICE_VERSION};
  // A failed query gives the fixed value 0xA7C37310. The device last answered 0xA7C37300, so this
  // is not a remembered answer.
  EXPECT_EQ(0xA7C37310u, AvMp3DDGetChipId());
  // 77 marks the variable: a failed call must leave the caller's value alone.
  version = 77;
  EXPECT_EQ(0, AvMp3GetDeviceVersion(&version));
  EXPECT_EQ(77u, version);
}

TEST_F(TransportTest, ReconfigureGivesUpAfterElevenAttempts) {
  TestDevice* d = OpenPlayer();
  d->failingCodes = {IOCTL_PLAYUSB_RECONFIGURE};
  const DWORD start = GetTickCount();
  EXPECT_EQ(0, AvMp3DDReconfigure());
  // Eleven attempts at 250 ms each, so the pause also follows the last one.
  EXPECT_EQ(2750u, GetTickCount() - start);
  EXPECT_EQ(11u, Count(d->codesReceived, IOCTL_PLAYUSB_RECONFIGURE));
  d->failingCodes.clear();
  EXPECT_EQ(1, AvMp3DDReconfigure());
}

TEST_F(TransportTest, FormatStatusSetsTheHostLockWithTheValue) {
  TestDevice* d = OpenPlayer();
  // Starts with the lock and the format status clear, so both ones seen below come from the call.
  // RemovalAllowed must keep its 1, because the call changes the record it read and writes it
  // back.
  d->userData = {0, 0, 1, 0};
  EXPECT_EQ(1, AvMp3DDSetFormatStatus(1));
  EXPECT_EQ(1u, d->userData.HostLock);
  EXPECT_EQ(1u, d->userData.FormatStatus);
  EXPECT_EQ(1u, d->userData.RemovalAllowed);
  // Without the current record the other words are unknown, so nothing may be written.
  d->failingCodes = {IOCTL_PLAYUSB_GET_USER_DATA};
  d->userDataWritten.clear();
  EXPECT_EQ(0, AvMp3DDSetFormatStatus(1));
  EXPECT_TRUE(d->userDataWritten.empty());
}

TEST_F(TransportTest, StatusRecordRoundTrip) {
  TestDevice* d = OpenPlayer();
  _USER_DATA set = {1, 1, 0, 9};
  EXPECT_EQ(1, AvMp3SetStatus(&set));
  _USER_DATA got = {};
  EXPECT_EQ(1, AvMp3GetStatus(&got));
  EXPECT_EQ(1u, got.HostLock);
  EXPECT_EQ(1u, got.FormatStatus);
  EXPECT_EQ(0u, got.RemovalAllowed);
  // A null record is refused with 0, even on an open connection.
  EXPECT_EQ(0, AvMp3GetStatus(nullptr));
  (void)d;
}

// ---------------------------------------------------------------------------------------
// Close

TEST_F(TransportTest, CloseReleasesTheHostLockAndKeepsTheOtherWords) {
  BootWithDevices(OsIdentity::Win2000, {"QRV5170r0"});
  TestDevice* d = FindTestDevice("QRV5170r0");
  ASSERT_EQ(1, AvMp3OpenDriverEx(0, DEVICE_STATUS_FAILED));
  ASSERT_EQ(1, AvMp3DDSetFormatStatus(1));
  // Changed directly in the device, without the library knowing. If the close wrote back a copy
  // kept from earlier, this word would return to 1; staying 0 proves that the close reads the
  // record afresh.
  d->userData.RemovalAllowed = 0;
  EXPECT_EQ(1, AvMp3CloseDriver());
  EXPECT_EQ(0u, d->userData.HostLock);
  EXPECT_EQ(1u, d->userData.FormatStatus);
  EXPECT_EQ(0u, d->userData.RemovalAllowed);
}

TEST_F(TransportTest, CloseWithoutHostLockSendsNoWriteBack) {
  TestDevice* d = OpenPlayer();
  EXPECT_EQ(1, AvMp3CloseDriver());
  // Counted over the open and the close together: one read of the record, which shows no host
  // lock, and therefore no write.
  EXPECT_EQ(1u, Count(d->codesReceived, IOCTL_PLAYUSB_GET_USER_DATA));
  EXPECT_EQ(0u, Count(d->codesReceived, IOCTL_PLAYUSB_SET_USER_DATA));
}

TEST_F(TransportTest, CloseWhoseStatusReadFailsStillCloses) {
  BootWithDevices(OsIdentity::Win2000, {"QRV5170r0"});
  TestDevice* d = FindTestDevice("QRV5170r0");
  ASSERT_EQ(1, AvMp3OpenDriverEx(0, DEVICE_STATUS_FAILED));
  // Set only after the open, which needs this code to take the host lock. Only the close meets the
  // failure.
  d->failingCodes = {IOCTL_PLAYUSB_GET_USER_DATA};
  EXPECT_EQ(1, AvMp3CloseDriver());
  EXPECT_EQ(1u, Count(d->codesReceived, IOCTL_PLAYUSB_SET_USER_DATA));  // only the open's
  BYTE b[64];
  EXPECT_EQ(0, AvMp3DDRead(b, 64));
}

// The library lock lives for the whole process: locked exports are safe before the first
// open, between connections and after the last close.
TEST_F(TransportTest, LockedExportsAreSafeWithoutAConnection) {
  BootWithDevices(OsIdentity::Win2000, {"QRV5170r0"});
  _USER_DATA rec = {};
  ULONG value = 0;
  // Each export has its own failure value: a status, 0, ACCESS_DEVICE_FAILED or the fallback chip
  // ID. None of these calls may block or crash without a connection.
  EXPECT_EQ(DEVICE_STATUS_FAILED, AvMp3GetDeviceStatus());
  EXPECT_EQ(0, AvMp3GetStatus(&rec));
  ASSERT_EQ(1, AvMp3OpenDriverNoBlock(0, DEVICE_STATUS_FAILED));
  EXPECT_EQ(1, AvMp3GetStatus(&rec));
  ASSERT_EQ(1, AvMp3CloseDriver());
  EXPECT_EQ(0, AvMp3GetDeviceVersion(&value));
  EXPECT_EQ(ACCESS_DEVICE_FAILED, AvMp3GetPowerStatus(&value));
  EXPECT_EQ(0xA7C37310u, AvMp3GetChipId(0));
  ASSERT_EQ(1, AvMp3OpenDriverNoBlock(0, DEVICE_STATUS_FAILED));
  EXPECT_EQ(DEVICE_STATUS_NORMAL, AvMp3GetDeviceStatus());
}

// ---------------------------------------------------------------------------------------
// The small protocol queries

TEST_F(TransportTest, ChipModelFromTheRevisionCommand) {
  TestDevice* d = OpenPlayer();
  struct Case {
    ULONG systemVersion;
    bool revisionAnswered;
    ULONG revision;
    ULONG model;
    size_t writes;
  };
  // Version 0x100 gets no revision command, so there is one write and the model is 7310. From
  // 0x101 on a second command is sent, and the upper two of the three revision bytes decide:
  // 0x730001 gives 7300, while 0x7310FF gives 7310 whatever the low byte is. An unusable revision
  // reply also gives 7310.
  const Case cases[] = {
      {0x100, false, 0, 7310, 1},
      {0x101, true, 0x731001, 7310, 2},
      {0x101, true, 0x730001, 7300, 2},
      {0x102, true, 0x7310FF, 7310, 2},
      {0x101, false, 0, 7310, 2},  // the revision reply never comes
  };
  for (const Case& c : cases) {
    d->writes.clear();
    Answer(d, VersionsPacket({{0, c.systemVersion}}));
    // Three bytes are a short read, which fails the revision query at once instead of after a
    // time-out. Nothing is queued when no second command is expected, or the next case would read
    // it as its versions reply.
    if (c.writes == 2) Answer(d, c.revisionAnswered ? WordPacket(c.revision) : Bytes(3));
    EXPECT_EQ(c.model, AvMp3GetChipId(1)) << std::hex << c.revision;
    EXPECT_EQ(c.writes, d->writes.size());
  }
}

TEST_F(TransportTest, PowerWord) {
  TestDevice* d = OpenPlayer();
  Answer(d, WordPacket(1));
  ULONG power = 0;
  EXPECT_EQ(ACCESS_DEVICE_SUCCESS, AvMp3GetPowerStatus(&power));
  EXPECT_EQ(1u, power);
  // Two bytes are too short for a reply packet, so the query fails and the 5 stored below must
  // remain.
  Answer(d, Bytes(2));
  power = 5;
  EXPECT_EQ(ACCESS_DEVICE_FAILED, AvMp3GetPowerStatus(&power));
  EXPECT_EQ(5u, power);
}

}  // namespace
