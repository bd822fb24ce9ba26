// The device library's opens and small queries against the simulated player through the
// real USB function driver: the packets on the wire, the replies, and what the library
// makes of them.
#include <functional>
#include <string>

#include "AvMp3.h"
#include "rig/rig.h"

namespace {

using avplat::OsIdentity;
using rig::Bytes;

// An opcode and two zero bytes, compared with the wire at exactly this length, so a command padded
// to a full packet would fail the tests. The faults injected below pick their command by the same
// opcode, 0x03, 0x0A or 0x0C.
const Bytes kVersionsCommand = {0x03, 0x00, 0x00};
const Bytes kPowerCommand = {0x0A, 0x00, 0x00};
const Bytes kRevisionCommand = {0x0C, 0x00, 0x00};

// A 64-byte packet starting with `head`, zero-filled.
Bytes Packet(Bytes head) {
  // Tests compare replies as whole packets, so the zero tail counts as much as the head.
  head.resize(64, 0);
  return head;
}
// Writes the low 24 bits of v, lowest byte first, and drops the top byte: 0x010203 becomes 03 02
// 01. The buffer must already reach at + 2, since nothing is resized here.
void Put24(Bytes& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8), b[at + 2] = uint8_t(v >> 16);
}
// The versions reply as the protocol lays it out: count, then tag and value per pair.
Bytes VersionsReplyBytes(const std::vector<avplayer::VersionPair>& pairs) {
  // One packet has room for ten pairs, 3 + 6 * 10 = 63 bytes, so callers must not pass more.
  Bytes b(64, 0);
  Put24(b, 0, uint32_t(pairs.size()));
  for (size_t i = 0; i < pairs.size(); ++i) {
    // Pair i takes six bytes after the three of the count: pair 0 has its tag at 3 and its value
    // at 6, pair 1 at 9 and 12.
    Put24(b, 3 + 6 * i, pairs[i].tag);
    Put24(b, 6 + 6 * i, pairs[i].value);
  }
  return b;
}

// The version prints as bare hex, so 0x101 gives "101" and zero gives "0". The newline is part of
// the searched text and keeps a short version from matching the start of a longer one.
std::string Trace(uint32_t version) {
  char text[64];
  std::snprintf(text, sizeof text, "Smartmedia DCC Version: %x\n", version);
  return text;
}

// A reply lost on the wire stays in the player; with Discard the next command replaces it.
avplayer::PlayerSettings DiscardingUntakenReplies() {
  avplayer::PlayerSettings s;
  s.untakenReply = avplayer::UntakenReply::Discard;
  return s;
}

class Library : public rig::RigTest {
 protected:
  // The settings must be complete on entry, because the open already queries the versions. A test
  // that needs a fault during the open has to plug the player and open by itself.
  avplayer::Player& PlugAndOpen(avplayer::PlayerSettings s = {}) {
    avplayer::Player& p = PlugPlayer(s);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
    // function returns a reference.
    EXPECT_EQ(AvMp3OpenDriverEx(0, DEVICE_STATUS_NORMAL), 1);
    AtTearDown([] { AvMp3CloseDriver(); });
    return p;
  }
  // Covers everything since the wire log was last cleared, so a test clears the log right before
  // the call it measures.
  std::vector<Bytes> Out() { return rig::BulkOut(WireLog()); }
  // The command packets the player received, also those whose transfer then failed.
  static std::vector<Bytes> Received(const avplayer::Player& p) {
    // This comes from the player's log, which has its own ClearLog, so a test using both views
    // clears both.
    std::vector<Bytes> out;
    for (const avplayer::LogEntry& e : p.Log()) out.push_back(e.command);
    return out;
  }
  std::vector<Bytes> In() { return rig::BulkIn(WireLog()); }
};

// ---------------------------------------------------------------------------------------
// Opens on both system families
// ---------------------------------------------------------------------------------------

struct OpenCase {
  const char* name;
  std::function<int()> open;
  // True for the opens given DEVICE_STATUS_NORMAL; with DEVICE_STATUS_FAILED the open sends no
  // command at all.
  bool queriesVersions;
  // What AvMp3GetStatus reports while the connection is open: 1 after the plain opens, 0 after the
  // NoBlock ones.
  ULONG hostLock;
};

class Opens : public rig::RigTestWithOs {};

// Runs once for each system identity. One plugged player serves all the cases in turn, so each
// case has to close what it opened before the next one starts.
TEST_P(Opens, EveryOpenReachesThePlayerThroughTheSystemsDriver) {
  const OpenCase cases[] = {
      {"OpenDriver", [] { return AvMp3OpenDriver(DEVICE_STATUS_NORMAL); }, true, 1},
      {"OpenDriverEx", [] { return AvMp3OpenDriverEx(0, DEVICE_STATUS_NORMAL); }, true, 1},
      {"OpenDriverNoBlock", [] { return AvMp3OpenDriverNoBlock(0, DEVICE_STATUS_NORMAL); }, true, 0},
      {"OpenDriverNoBlockEx", [] { return AvMp3OpenDriverNoBlockEx(DEVICE_STATUS_NORMAL); }, true, 0},
      {"OpenDriverEx without versions", [] { return AvMp3OpenDriverEx(0, DEVICE_STATUS_FAILED); }, false, 1},
  };
  PlugPlayer();
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both logs are emptied for each case; otherwise the version trace of an earlier case would
    // satisfy the search, or break the case that expects none.
    ClearWireLog();
    machine().ClearDebugLog();
    ASSERT_EQ(c.open(), 1);
    _USER_DATA user = {};
    ASSERT_EQ(AvMp3GetStatus(&user), 1);
    EXPECT_EQ(user.HostLock, c.hostLock);
    EXPECT_EQ(AvMp3GetDeviceStatus(), DEVICE_STATUS_NORMAL);
    ULONG release = 0;
    EXPECT_EQ(AvMp3GetDeviceVersion(&release), 1);
    EXPECT_EQ(release, 0x0100u);
    if (c.queriesVersions) {
      // Comparing the whole list also proves that the open sent nothing else. The expected reply
      // is built from the default settings, whose flash command set version is the 0x101 traced
      // below.
      EXPECT_EQ(rig::BulkOut(WireLog()), std::vector<Bytes>{kVersionsCommand});
      EXPECT_EQ(rig::BulkIn(WireLog()), std::vector<Bytes>{VersionsReplyBytes(avplayer::PlayerSettings{}.versions)});
      EXPECT_NE(DebugLog().find(Trace(0x101)), std::string::npos) << DebugLog();
    } else {
      EXPECT_TRUE(rig::BulkTraffic(WireLog()).empty());
      EXPECT_EQ(DebugLog().find("Smartmedia DCC Version"), std::string::npos);
    }
    EXPECT_EQ(AvMp3CloseDriver(), 1);
    // The close gives the host lock back.
    ASSERT_EQ(AvMp3OpenDriverNoBlock(0, DEVICE_STATUS_FAILED), 1);
    ASSERT_EQ(AvMp3GetStatus(&user), 1);
    // This second open takes no lock itself, so a 1 here could only be left over from the case's
    // first open.
    EXPECT_EQ(user.HostLock, 0u);
    EXPECT_EQ(AvMp3CloseDriver(), 1);
  }
}

TEST_P(Opens, AnAbsentUnitDoesNotOpen) {
  PlugPlayer();
  // The player is plugged in, so the refusal comes from the unit number 1 and not from an empty
  // bus.
  EXPECT_EQ(AvMp3OpenDriverEx(1, DEVICE_STATUS_NORMAL), 0);
  EXPECT_TRUE(rig::BulkTraffic(WireLog()).empty());
}

INSTANTIATE_TEST_SUITE_P(Os, Opens, ::testing::Values(OsIdentity::Win98, OsIdentity::Win2000),
                         avplat::testing::OsParamName);

// ---------------------------------------------------------------------------------------
// Versions: the trace and the direction byte of the flash commands
// ---------------------------------------------------------------------------------------

struct VersionsCase;
// gtest finds this overload when it prints a parameter; without it a failure would show the raw
// bytes of the struct.
void PrintTo(const VersionsCase& c, std::ostream* os);
struct VersionsCase {
  const char* name;
  std::vector<avplayer::VersionPair> pairs;
  uint32_t smVersion;  // what the library takes
};

void PrintTo(const VersionsCase& c, std::ostream* os) { *os << c.name; }
class Versions : public Library, public ::testing::WithParamInterface<VersionsCase> {};

// The version is the value of the first pair with tag 1. It is checked twice: in the debug trace
// of the open, and through the third byte of a later read-ID command.
TEST_P(Versions, TheFlashCommandSetVersionIsTracedAndSetsTheDirectionByte) {
  avplayer::PlayerSettings s;
  s.versions = GetParam().pairs;
  PlugAndOpen(s);
  EXPECT_EQ(Out(), std::vector<Bytes>{kVersionsCommand});
  EXPECT_EQ(In(), std::vector<Bytes>{VersionsReplyBytes(GetParam().pairs)});
  EXPECT_NE(DebugLog().find(Trace(GetParam().smVersion)), std::string::npos) << DebugLog();

  // The flash-size query's read-ID command carries the direction only above 0x100.
  ClearWireLog();
  ULONG sizes[1] = {0}, failed = 9;
  EXPECT_EQ(AvMp3GetFlashSizes(sizes, &failed), ACCESS_DEVICE_SUCCESS);
  // 0x101, 0x102 and 0x10A give 0x80, while 0x100 and 0 give 0x00, so the FirstRelease case sits
  // right on the boundary.
  const uint8_t direction = GetParam().smVersion > 0x100 ? 0x80 : 0x00;
  EXPECT_EQ(Out(), std::vector<Bytes>{Bytes({0x06, 0x01, direction, 0x00, 0x00, 0x00})});
}

// Pairs with other tags never supply the version: NoFlashPair has only tags 0 and 2 and yields 0.
// Of two pairs with tag 1 the first wins, 0x102 over 0x100. The names become part of the test
// names, where gtest takes no spaces.
INSTANTIATE_TEST_SUITE_P(
    Replies, Versions,
    ::testing::Values(VersionsCase{"AllThree", {{0, 0x101}, {1, 0x101}, {2, 0x101}}, 0x101},
                      VersionsCase{"FirstRelease", {{0, 0x101}, {1, 0x100}}, 0x100},
                      VersionsCase{"NoPairs", {}, 0},
                      VersionsCase{"NoFlashPair", {{0, 0x102}, {2, 0x103}}, 0},
                      VersionsCase{"FirstFlashPairCounts", {{1, 0x102}, {1, 0x100}, {0, 0x101}}, 0x102},
                      VersionsCase{"UnknownTagsIgnored", {{7, 0x100}, {1, 0x10A}}, 0x10A}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Library, AFailedVersionsQueryLeavesVersionZeroAndTheOpenStands) {
  avplayer::PlayerSettings s = DiscardingUntakenReplies();
  s.strict = false;  // the player's own version is 0x101; the library sends as for 0
  avplayer::Player& p = PlugPlayer(s);
  // The fault has to be in place before the open, which is why PlugAndOpen is not used here.
  p.AddFault({.kind = avplayer::FaultKind::Error, .phase = avplayer::FaultPhase::Data, .cls = 0, .opcode = 0x03});
  ASSERT_EQ(AvMp3OpenDriverEx(0, DEVICE_STATUS_NORMAL), 1);
  AtTearDown([] { AvMp3CloseDriver(); });
  EXPECT_NE(DebugLog().find(Trace(0)), std::string::npos) << DebugLog();
  // The failed reply left the host's pipe halted, and the flash query needs it working. This comes
  // before ClearWireLog so that no traffic of the reconfiguration is counted.
  ASSERT_EQ(AvMp3DDReconfigure(), 1);
  ClearWireLog();
  ULONG sizes[1] = {0}, failed = 9;
  EXPECT_EQ(AvMp3GetFlashSizes(sizes, &failed), ACCESS_DEVICE_SUCCESS);
  // The direction byte stays 0x00 although the player itself is at 0x101: the reconfiguration does
  // not make up for the lost versions reply.
  EXPECT_EQ(Out(), std::vector<Bytes>{Bytes({0x06, 0x01, 0x00, 0x00, 0x00, 0x00})});
}

// ---------------------------------------------------------------------------------------
// Power
// ---------------------------------------------------------------------------------------

TEST_F(Library, PowerWordIsReadWithOneCommandAndOnePacket) {
  avplayer::Player& p = PlugAndOpen();
  // The last word has three different bytes, so a wrong byte order would show: 0xABCDEF travels as
  // EF CD AB.
  for (uint32_t word : {0x000000u, 0x000001u, 0xABCDEFu}) {
    SCOPED_TRACE(word);
    p.Adjust([&](avplayer::PlayerSettings& s) { s.powerWord = word; });
    ClearWireLog();
    // The top byte starts nonzero, so the comparison below also proves that all 32 bits are
    // written and not just the three that arrive.
    ULONG power = 0x55555555;
    EXPECT_EQ(AvMp3GetPowerStatus(&power), ACCESS_DEVICE_SUCCESS);
    EXPECT_EQ(power, word);
    EXPECT_EQ(Out(), std::vector<Bytes>{kPowerCommand});
    EXPECT_EQ(In(), std::vector<Bytes>{Packet({uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16)})});
  }
}

TEST_F(Library, AFailedPowerQueryStoresNothing) {
  avplayer::Player& p = PlugAndOpen(DiscardingUntakenReplies());
  const avplayer::Fault faults[] = {
      {.kind = avplayer::FaultKind::Error, .phase = avplayer::FaultPhase::Command, .cls = 0, .opcode = 0x0A},
      {.kind = avplayer::FaultKind::Error, .phase = avplayer::FaultPhase::Data, .cls = 0, .opcode = 0x0A},
      {.kind = avplayer::FaultKind::Short, .phase = avplayer::FaultPhase::Data, .cls = 0, .opcode = 0x0A},
  };
  // Covers a command that fails, a reply that fails and a reply that comes up short. All three
  // must report failure and leave the caller's variable as it was.
  for (const avplayer::Fault& f : faults) {
    p.AddFault(f);
    ULONG power = 0x55555555;
    EXPECT_EQ(AvMp3GetPowerStatus(&power), ACCESS_DEVICE_FAILED);
    EXPECT_EQ(power, 0x55555555u);
    // The fault goes first, so that it cannot strike the query that shows the recovery.
    p.ClearFaults();
    // A transfer error halts the host's pipe; the reconfiguration (a port reset) clears it.
    ASSERT_EQ(AvMp3DDReconfigure(), 1);
    EXPECT_EQ(AvMp3GetPowerStatus(&power), ACCESS_DEVICE_SUCCESS) << "the next query works again";
  }
}

// ---------------------------------------------------------------------------------------
// Chip model and USB identity
// ---------------------------------------------------------------------------------------

struct ChipCase;
void PrintTo(const ChipCase& c, std::ostream* os);
struct ChipCase {
  const char* name;
  std::vector<avplayer::VersionPair> pairs;
  uint32_t revision;
  // Empty means that the revision command runs undisturbed.
  std::optional<avplayer::FaultPhase> revisionFault;  // fault on the revision command
  // Whether the library should send the revision command at all; a command that is sent and then
  // fails still counts as asked.
  bool asksRevision;
  ULONG model;
};

void PrintTo(const ChipCase& c, std::ostream* os) { *os << c.name; }
class ChipModel : public Library, public ::testing::WithParamInterface<ChipCase> {};

// Each mode 1 call queries the versions afresh, even right after an open, and the value under tag
// 0 decides whether the revision command follows. Without a revision to go by, the answer is 7310.
TEST_P(ChipModel, ModeOneAsksTheRevisionOnlyFromSystemVersion0x101) {
  const ChipCase& c = GetParam();
  avplayer::PlayerSettings s;
  s.versions = c.pairs;
  s.chipRevision = c.revision;
  avplayer::Player& p = PlugAndOpen(s);
  // Drops the versions command of the open, so that only the commands of the chip query are
  // compared.
  p.ClearLog();
  if (c.revisionFault)
    p.AddFault({.kind = avplayer::FaultKind::Error, .phase = *c.revisionFault, .cls = 0, .opcode = 0x0C});
  ClearWireLog();
  EXPECT_EQ(AvMp3GetChipId(1), c.model);
  std::vector<Bytes> expected = {kVersionsCommand};
  if (c.asksRevision) expected.push_back(kRevisionCommand);
  EXPECT_EQ(Received(p), expected);
  // With a fault the wire log may lack the failed transfer, so only the player's own log is
  // compared then.
  if (!c.revisionFault) {
    EXPECT_EQ(Out(), expected);
  }
  if (c.asksRevision && !c.revisionFault) {
    // The last packet, because the versions reply comes before it.
    EXPECT_EQ(In().back(), Packet({uint8_t(c.revision), uint8_t(c.revision >> 8), uint8_t(c.revision >> 16)}));
  }
}

const std::vector<avplayer::VersionPair> kSys101 = {{0, 0x101}, {1, 0x101}};
// The low byte of the revision does not matter: 0x7310FF still gives 7310. Any other revision
// tried gives 7300, the near miss 0x731100 and zero included. An old or absent system version, or
// a failed revision query, gives 7310 even though the player holds 0x730000.
INSTANTIATE_TEST_SUITE_P(
    Revisions, ChipModel,
    ::testing::Values(ChipCase{"Rev7310", kSys101, 0x731000, {}, true, 7310},
                      ChipCase{"Rev7310AnyLowByte", kSys101, 0x7310FF, {}, true, 7310},
                      ChipCase{"Rev7300", kSys101, 0x730000, {}, true, 7300},
                      ChipCase{"RevNeighbour", kSys101, 0x731100, {}, true, 7300},
                      ChipCase{"RevZero", kSys101, 0x000000, {}, true, 7300},
                      ChipCase{"System0x100", {{0, 0x100}, {1, 0x101}}, 0x730000, {}, false, 7310},
                      ChipCase{"NoSystemPair", {{1, 0x101}}, 0x730000, {}, false, 7310},
                      ChipCase{"RevisionCommandFails", kSys101, 0x730000, avplayer::FaultPhase::Command, true, 7310},
                      ChipCase{"RevisionReplyFails", kSys101, 0x730000, avplayer::FaultPhase::Data, true, 7310}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Library, ModeOneAnswers7310WhenTheVersionsQueryFails) {
  avplayer::PlayerSettings s;
  // This revision would give 7300 if it were read, so the 7310 below can only be the fallback.
  s.chipRevision = 0x730000;
  avplayer::Player& p = PlugAndOpen(s);
  // Added after the open, so it strikes the versions query of the chip call and not the one of the
  // open.
  p.AddFault({.kind = avplayer::FaultKind::Error, .phase = avplayer::FaultPhase::Data, .cls = 0, .opcode = 0x03});
  ClearWireLog();
  EXPECT_EQ(AvMp3GetChipId(1), 7310u);
  EXPECT_EQ(Out(), std::vector<Bytes>{kVersionsCommand});
}

TEST_F(Library, OtherModesAnswerTheUsbIdentityWithoutACommand) {
  avplayer::PlayerSettings s;
  // Differs from the 0x7310 in the fallback identity, so the answers before and after the open can
  // be told apart.
  s.productId = 0x7300;
  EXPECT_EQ(AvMp3GetChipId(0), 0xA7C37310u) << "no connection: the fallback identity";
  PlugAndOpen(s);
  ClearWireLog();
  // The low half is the product ID set above.
  EXPECT_EQ(AvMp3GetChipId(0), 0xA7C37300u);
  EXPECT_EQ(AvMp3GetChipId(2), 0xA7C37300u);
  EXPECT_TRUE(rig::BulkTraffic(WireLog()).empty());
}

// ---------------------------------------------------------------------------------------
// Flash size
// ---------------------------------------------------------------------------------------

struct SizeCase;
void PrintTo(const SizeCase& c, std::ostream* os);
struct SizeCase {
  const char* name;
  uint8_t maker, device;
  uint32_t readIdStatus;
  ULONG row;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
class FlashSize : public Library, public ::testing::WithParamInterface<SizeCase> {};

// Each case sets the maker, device and status that the player answers to read-ID, and expects one
// table row number back in the first entry.
TEST_P(FlashSize, TheReadIdAnswerNamesTheRow) {
  const SizeCase& c = GetParam();
  avplayer::PlayerSettings s;
  s.nandMaker = c.maker;
  s.nandDevice = c.device;
  s.readIdStatus = c.readIdStatus;
  // Identifications the player's table lacks still need a flash behind them.
  if (!avplayer::NandGeometryForId(c.maker, c.device)) s.nandGeometry = avplayer::NandGeometry{0, 32, 1024};
  PlugAndOpen(s);
  ClearWireLog();
  // The starting values are ones the call should not produce here, so an entry that was written
  // can be told from one left alone.
  ULONG sizes[2] = {0x55, 0x66}, failed = 9;
  EXPECT_EQ(AvMp3GetFlashSizes(sizes, &failed), ACCESS_DEVICE_SUCCESS);
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(sizes[0], c.row);
  EXPECT_EQ(sizes[1], 0x66u) << "only the first entry is written";
  EXPECT_EQ(Out(), std::vector<Bytes>{Bytes({0x06, 0x01, 0x80, 0x00, 0x00, 0x00})});
  ASSERT_EQ(In().size(), 1u);
  EXPECT_EQ(In()[0].size(), 64u);
}

// With a real maker the device byte picks the row, 0xEC and 0x73 giving 4. With maker 0 it is read
// as a size code, so 36 gives row 12 and 128 gives row 35. Row 36 stands for no match, and a
// nonzero status leads there too, even with the known pair 0xEC and 0x73. The query itself
// succeeds in all these cases.
INSTANTIATE_TEST_SUITE_P(Identifications, FlashSize,
                         ::testing::Values(SizeCase{"Maker16MB", 0xEC, 0x73, 0, 4}, SizeCase{"Maker64MB", 0xEC, 0x76, 0, 7},
                                           SizeCase{"Maker128MB", 0x98, 0x79, 0, 11},
                                           SizeCase{"SizeCode144MB", 0x00, 36, 0, 12},
                                           SizeCase{"SizeCode512MB", 0x00, 128, 0, 35},
                                           SizeCase{"UnknownDevice", 0x98, 0xE3, 0, 36},
                                           SizeCase{"UnknownSizeCode", 0x00, 6, 0, 36},
                                           SizeCase{"NoMedia", 0xEC, 0x73, 1, 36}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Library, AFailedReadIdLeavesTheSizeAndReportsTheFailure) {
  avplayer::Player& p = PlugAndOpen(DiscardingUntakenReplies());
  for (avplayer::FaultPhase phase : {avplayer::FaultPhase::Command, avplayer::FaultPhase::Data}) {
    p.AddFault({.kind = avplayer::FaultKind::Error, .phase = phase, .cls = 1, .opcode = 0x06});
    ULONG sizes[1] = {0x55}, failed = 0;
    EXPECT_EQ(AvMp3GetFlashSizes(sizes, &failed), ACCESS_DEVICE_FAILED);
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(sizes[0], 0x55u);
    // Clears the halted pipe before the next phase is tried and before the final query, which has
    // to succeed.
    ASSERT_EQ(AvMp3DDReconfigure(), 1);
  }
  ULONG sizes[1] = {0x55}, failed = 9;
  EXPECT_EQ(AvMp3GetFlashSizes(sizes, &failed), ACCESS_DEVICE_SUCCESS);
  EXPECT_EQ(sizes[0], 4u);
}

TEST_F(Library, MediaNumbersWithoutARowAreHarmless) {
  PlugAndOpen();
  // Asked before anything has been freed; the loop asks again after each free and expects the same
  // answer.
  EXPECT_EQ(AvMp3FatPrepareSupported(0), 1);
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int media = 0; media < 256; ++media) {
    EXPECT_EQ(AvMp3FreeMemoryDevice(uint8_t(media)), 1);
    EXPECT_EQ(AvMp3FatPrepareSupported(uint8_t(media)), 1);
  }
  EXPECT_EQ(AvMp3FreeMemoryDevice(0), 1) << "freeing twice is safe";
}

}  // namespace
