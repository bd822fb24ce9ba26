// The OS predicates and the installation settings, on a booted machine.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/machine_test.h"
#include "sysinfo/SysInfo.h"

using avplat::OsIdentity;

namespace {

class SysInfoTest : public avplat::testing::MachineTest {
 protected:
  // The loader asks for a tag with a one-byte buffer, so the value has to be stored as exactly one
  // byte; a REG_DWORD would be refused as too long.
  static void PutTag(const std::string& path, const char* name, BYTE tag) { PutRegistryValue(path, name, REG_BINARY, &tag, 1); }

};

// ---------------------------------------------------------------------------------------
// OS predicates

struct OsCase {
  const char* name;
  OsIdentity os;
  // Makes the version query fail, which leaves the version fields at zero.
  bool failQuery;
  BOOL nt;
  BOOL win9598;
  BOOL me;
};

class OsPredicateTest : public SysInfoTest, public ::testing::WithParamInterface<OsCase> {
 protected:
  void ConfigureMachine(avplat::MachineSettings& s) override {
    s.os = GetParam().os;
    s.failVersionQuery = GetParam().failQuery;
  }
};

// All three predicates are asked on every system because their answers are independent: one system
// may satisfy two of them, or none.
TEST_P(OsPredicateTest, AnswersForTheRunningSystem) {
  const OsCase& c = GetParam();
  EXPECT_EQ(c.nt, IsWindowsNT());
  EXPECT_EQ(c.win9598, IsWindows95Or98());
  EXPECT_EQ(c.me, IsWindowsME());
}

// The QueryFails row runs on WinXP, where IsWindowsNT would otherwise be TRUE, so its FALSE can
// only come from the failed query. The lambda names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Systems, OsPredicateTest,
    ::testing::Values(OsCase{"Win95", OsIdentity::Win95, false, FALSE, TRUE, FALSE},
                      OsCase{"Win98", OsIdentity::Win98, false, FALSE, TRUE, FALSE},
                      OsCase{"WinMe", OsIdentity::WinMe, false, FALSE, FALSE, TRUE},
                      // NT 4.0 is version 4.0: both NT and "95 or 98", which callers rely on.
                      OsCase{"WinNT4", OsIdentity::WinNT4, false, TRUE, TRUE, FALSE},
                      OsCase{"Win2000", OsIdentity::Win2000, false, TRUE, FALSE, FALSE},
                      OsCase{"WinXP", OsIdentity::WinXP, false, TRUE, FALSE, FALSE},
                      OsCase{"QueryFails", OsIdentity::WinXP, true, FALSE, FALSE, FALSE}),
    [](const ::testing::TestParamInfo<OsCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Installation folder and the USB identity's value name

TEST_F(SysInfoTest, InstallFolderMustFitWithItsTerminator) {
  struct Case {
    DWORD chars;
    BOOL expected;
  };
  // The terminator counts: 259 characters need 260 bytes and just fit, while 260 need 261 and the
  // registry answers ERROR_MORE_DATA. The 12-character case comes last to show that a short value
  // is read normally after a refused one.
  for (const Case c : {Case{259, TRUE}, Case{260, FALSE}, Case{12, TRUE}}) {
    const std::string folder(c.chars, 'f');
    PutRegistryString(PARAMS_KEY_PATH, PARAMS_INSTALL_FOLDER, folder);
    char buffer[260];
    // No zero byte is in the buffer beforehand, so a terminator found afterwards was written by
    // the read.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(c.expected, GetInstallFolder(buffer, sizeof buffer)) << c.chars;
    if (c.expected) {
      EXPECT_EQ(folder, buffer);
    }
  }
}

TEST_F(SysInfoTest, InstallFolderWithoutTerminatorThatFillsTheBufferIsRefused) {
  const std::string raw(260, 'g');  // stored without a terminator
  // REG_BINARY keeps exactly the bytes given, and the reader does not check the value's type. The
  // query succeeds with 260 bytes and no zero among them, so the last byte is overwritten with a
  // terminator and the answer is FALSE.
  PutRegistryValue(PARAMS_KEY_PATH, PARAMS_INSTALL_FOLDER, REG_BINARY, raw.data(), 260);
  char buffer[260];
  EXPECT_FALSE(GetInstallFolder(buffer, sizeof buffer));
  EXPECT_LT(std::strlen(buffer), sizeof buffer);  // still terminated for a careless caller

  // 100 bytes leave room in the buffer, so the reader adds the terminator at index 100 and accepts
  // the value.
  PutRegistryValue(PARAMS_KEY_PATH, PARAMS_INSTALL_FOLDER, REG_BINARY, raw.data(), 100);  // room left
  // Without the added terminator the string would run on into these 'x' bytes and the comparison
  // would fail.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_TRUE(GetInstallFolder(buffer, sizeof buffer));
  EXPECT_EQ(std::string(100, 'g'), buffer);
}

// Nothing creates the Params key here. Opening it fails before the value is queried, which is why
// the buffer keeps its old text.
TEST_F(SysInfoTest, MissingParamsKey) {
  char buffer[256] = "unchanged";
  EXPECT_FALSE(GetInstallFolder(buffer, sizeof buffer));
  EXPECT_FALSE(GetUninstallFolder(buffer, sizeof buffer));
  EXPECT_STREQ("unchanged", buffer);
}

TEST_F(SysInfoTest, UsbIdentityValueName) {
  // The name has 17 characters, so 18 bytes is the smallest size that succeeds. With 17, snprintf
  // still returns 17, which is not below the size, and the answer is FALSE.
  char name[18];
  EXPECT_TRUE(FormatUsbIdValueName(0xA7C37310, name, sizeof name));
  EXPECT_STREQ("VID_a7c3&PID_7310", name);
  EXPECT_FALSE(FormatUsbIdValueName(0xA7C37310, name, 17));
}

// ---------------------------------------------------------------------------------------
// The firmware file set

const std::string kSet7300 = std::string(PARAMS_KEY_PATH) + "\\7300";
const std::string kSet7310 = std::string(PARAMS_KEY_PATH) + "\\7310";

// The guard bytes directly follow the record, so a write running past its end changes them.
struct Record {
  _BinaryFilesInformation info;
  BYTE guard[64];  // nothing may be written past the record
};

class FileSetTest : public SysInfoTest {
 protected:
  void SetUp() override {
    SysInfoTest::SetUp();
    // Zeroing first makes each member the loader leaves alone read as 0 or an empty string, which
    // the tests below depend on.
    std::memset(&rec_, 0, sizeof rec_);
    std::memset(rec_.guard, 0xC5, sizeof rec_.guard);
    rec_.info.MediaVersionA[0] = {7, 7};  // a member the loader does not own
  }
  // A complete set of `count` files under `key`.
  void PutSet(const std::string& key, DWORD count) {
    PutRegistryNumber(key, "NumberOfBinaryFiles", count);
    for (DWORD i = 1; i <= count; ++i) {
      const std::string p = "File" + std::to_string(i);
      PutRegistryString(key, (p + "_Name").c_str(), "file" + std::to_string(i) + ".s");
      PutRegistryString(key, (p + "_Description").c_str(), "File " + std::to_string(i));
      // Gives the tags 'P', 0, 1, 2 and so on: file 1 is the boot manager and file 3 gets 3 - 2 =
      // 1.
      PutTag(key, (p + "_Tag").c_str(), static_cast<BYTE>(i == 1 ? 'P' : i - 2));
      // Formats alternate 1, 0, 1, so a value read from the neighbouring entry would show.
      PutRegistryNumber(key, (p + "_FormatType").c_str(), i % 2);
    }
    // Written whatever the count is, even 0, because the loader needs all three numbers to answer
    // TRUE.
    PutRegistryNumber(key, "BootManagerFileNumber", 1);
    PutRegistryNumber(key, "RecoveryFileNumber", 3);
    PutRegistryNumber(key, "PlayerFileNumber", 2);
  }
 public:
  // Public because the spoil lambdas call it through a FileSetTest pointer, and a derived test
  // class may not reach a protected member that way.
  void DeleteValue(const std::string& key, const char* name) {
    HKEY k = NULL;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS, &k));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueA(k, name));
    RegCloseKey(k);
  }
  bool GuardIntact() const {
    for (BYTE b : rec_.guard)
      if (b != 0xC5) return false;
    return true;
  }
  Record rec_;
};

TEST_F(FileSetTest, MissingSubkeyGivesTheBuiltInSet) {
  struct Case {
    DWORD model;
    ULONG count;
    std::vector<const char*> names;
    std::vector<const char*> descriptions;
    std::vector<BYTE> tags;
    std::vector<ULONG> formats;
    // One-based position of the Recovery file. It is last of five in the 7310 set, but third of
    // four in the 7300 set, where Resource follows it.
    ULONG recovery;
  };
  const Case cases[] = {
      {7310, 5, {"Kerlo_7310.s", "Vexasys_7310.s", "usbmsc.s", "resource_7310.bin", "dcc_7310.s"},
       {"Boot Manager", "Player", "USB MSC", "Resource", "Recovery"}, {'P', 0, 1, 2, 3}, {1, 1, 1, 0, 1}, 5},
      {7300, 4, {"Kerlo.s", "Vexasys.s", "dcc.s", "resource.bin"}, {"Boot Manager", "Player", "Recovery", "Resource"},
       {'P', 0, 1, 2}, {1, 1, 1, 0}, 3},
      // A USB identity is not 7310: it selects the 7300 set.
      {0xA7C37310, 4, {"Kerlo.s", "Vexasys.s", "dcc.s", "resource.bin"},
       {"Boot Manager", "Player", "Recovery", "Resource"}, {'P', 0, 1, 2}, {1, 1, 1, 0}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    // Clears the previous case's entries, so the five files of the 7310 set cannot satisfy the
    // checks for the next model.
    std::memset(&rec_.info, 0, sizeof rec_.info);
    // FALSE although the record is filled: the answer tells whether the registry supplied the set,
    // not whether the record is usable.
    EXPECT_FALSE(LoadBinaryFilesInformation(c.model, &rec_.info));
    EXPECT_EQ(c.count, rec_.info.NumberOfBinaryFiles);
    for (ULONG i = 0; i < c.count; ++i) {
      EXPECT_STREQ(c.names[i], rec_.info.FileName[i]);
      EXPECT_STREQ(c.descriptions[i], rec_.info.FileDescription[i]);
      EXPECT_EQ(c.tags[i], rec_.info.FileTag[i]);
      EXPECT_EQ(c.formats[i], rec_.info.FileFormatType[i]);
    }
    EXPECT_EQ(1u, rec_.info.BootManagerFileNumber);
    EXPECT_EQ(c.recovery, rec_.info.RecoveryFileNumber);
    EXPECT_EQ(2u, rec_.info.PlayerFileNumber);
  }
}

TEST_F(FileSetTest, CompleteSubkeyIsReadAndNothingElseTouched) {
  PutSet(kSet7310, 3);
  EXPECT_TRUE(LoadBinaryFilesInformation(7310, &rec_.info));
  EXPECT_EQ(3u, rec_.info.NumberOfBinaryFiles);
  EXPECT_STREQ("file2.s", rec_.info.FileName[1]);
  EXPECT_STREQ("File 3", rec_.info.FileDescription[2]);
  EXPECT_EQ('P', rec_.info.FileTag[0]);
  EXPECT_EQ(1, rec_.info.FileTag[2]);
  EXPECT_EQ(1u, rec_.info.FileFormatType[2]);
  EXPECT_EQ(3u, rec_.info.RecoveryFileNumber);
  EXPECT_EQ(7, rec_.info.MediaVersionA[0].Major);
  // The fourth name is still empty, so reading stopped at the stored count of 3.
  EXPECT_EQ('\0', rec_.info.FileName[3][0]);
}

TEST_F(FileSetTest, UnreadableValuesLeaveAPartlyFilledRecord) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas capture nothing and are handed the fixture instead.
    void (*spoil)(FileSetTest*);
    ULONG filledNames;  // entries whose name was read before the failure
  };
  // Each entry is read as name, description, tag, format, and the three file numbers follow the
  // last entry. A missing File2_Description therefore leaves two names read, a bad File1_Tag one,
  // and a missing PlayerFileNumber all three. The four-byte tag fails because it exceeds the
  // one-byte buffer.
  const Case cases[] = {
      {"missing description", [](FileSetTest* t) { t->DeleteValue(kSet7300, "File2_Description"); }, 2},
      {"four-byte tag", [](FileSetTest* t) { PutRegistryNumber(kSet7300, "File1_Tag", 'P'); }, 1},
      {"missing file number", [](FileSetTest* t) { t->DeleteValue(kSet7300, "PlayerFileNumber"); }, 3},
      {"name that fills its buffer unterminated",
       [](FileSetTest* t) {
         const std::string raw(260, 'n');
         PutRegistryValue(kSet7300, "File3_Name", REG_BINARY, raw.data(), 260);
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Storing the whole set again undoes the previous case's damage, so each case fails only
    // through its own.
    PutSet(kSet7300, 3);
    c.spoil(this);
    std::memset(&rec_.info, 0, sizeof rec_.info);
    EXPECT_FALSE(LoadBinaryFilesInformation(7300, &rec_.info));
    for (ULONG i = 0; i < c.filledNames; ++i) EXPECT_EQ("file" + std::to_string(i + 1) + ".s", rec_.info.FileName[i]);
    // Holds for all twelve names: entries not reached are empty, and the refused 260-byte name was
    // cut to 259 characters and a terminator.
    for (ULONG i = 0; i < MAX_BINARY_FILES; ++i) EXPECT_LT(strnlen(rec_.info.FileName[i], 260), 260u);
  }
}

// All 13 files are complete in the registry, so only the count can cause the refusal. The loader
// lowers it to 12, reads those entries and answers FALSE at the end.
TEST_F(FileSetTest, CountAboveTwelveIsRefusedAndKeptInsideTheRecord) {
  PutSet(kSet7300, 13);
  EXPECT_FALSE(LoadBinaryFilesInformation(7300, &rec_.info));
  EXPECT_EQ(12u, rec_.info.NumberOfBinaryFiles);
  EXPECT_STREQ("file12.s", rec_.info.FileName[11]);
  // The file numbers are read after the entries, so this value shows that loading went on to the
  // end despite the excess count.
  EXPECT_EQ(2u, rec_.info.PlayerFileNumber);
  // A thirteenth entry would land in the members after each array.
  EXPECT_EQ(7, rec_.info.MediaVersionA[0].Major);
  EXPECT_STREQ("File 1", rec_.info.FileDescription[0]);
  EXPECT_TRUE(GuardIntact());
}

// With a count of 0 no entry is read, but the three file numbers still are, and their presence
// makes the answer TRUE.
TEST_F(FileSetTest, EmptySetIsComplete) {
  PutSet(kSet7300, 0);
  EXPECT_TRUE(LoadBinaryFilesInformation(7300, &rec_.info));
  EXPECT_EQ(0u, rec_.info.NumberOfBinaryFiles);
}

}  // namespace
