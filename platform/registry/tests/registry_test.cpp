// The registry store: names, order, deletion, faults and the saved text form.
#include "platform/registry.h"

#include <gtest/gtest.h>

#include "winerror.h"
#include "winnt.h"

using namespace avplat::reg;

namespace {

// The key is made under one spelling and reached under others: a short root name, the long one and
// the \Registry\Machine form. The first creation fixes the spelling, so the second Create finds
// the same key and leaves its name alone.
TEST(RegistryTest, NamesIgnoreCaseAndKeepIt) {
  Registry r;
  KeyRef k;
  bool created = false;
  ASSERT_EQ(r.Create("HKLM\\Software\\Generic\\Params", &k, &created), ERROR_SUCCESS);
  EXPECT_TRUE(created);
  ASSERT_EQ(r.Create("hkey_local_machine\\SOFTWARE\\generic\\PARAMS", &k, &created), ERROR_SUCCESS);
  EXPECT_FALSE(created);
  // SOFTWARE comes back in capitals although the path said Software, because that key was there
  // before and kept its own spelling.
  EXPECT_EQ(r.PathOf(k), "HKEY_LOCAL_MACHINE\\SOFTWARE\\Generic\\Params");
  EXPECT_TRUE(r.KeyExists("\\Registry\\Machine\\software\\GENERIC"));
  r.SetString("HKLM\\Software\\Generic\\Params", "Install Folder", "C:\\X");
  EXPECT_EQ(r.GetString("HKLM\\SOFTWARE\\GENERIC\\PARAMS", "install folder"), "C:\\X");
  // The unnamed default value and a value named "Default" are two values.
  r.SetString("HKLM\\Software\\Generic\\Params", "", "unnamed");
  r.SetString("HKLM\\Software\\Generic\\Params", "Default", "named");
  EXPECT_EQ(r.GetString("HKLM\\Software\\Generic\\Params", ""), "unnamed");
  EXPECT_EQ(r.GetString("HKLM\\Software\\Generic\\Params", "DEFAULT"), "named");
}

TEST(RegistryTest, SubkeysSortValuesKeepTheirOrder) {
  Registry r;
  for (const char* n : {"b", "C", "a", "B2"}) r.Create(std::string("HKLM\\Enum\\") + n);
  KeyRef e;
  ASSERT_EQ(r.Open("HKLM\\Enum", &e), ERROR_SUCCESS);
  // The sort ignores letter case. By byte value the order would be B2, C, a, b.
  EXPECT_EQ(r.SubKeys(e), (std::vector<std::string>{"a", "b", "B2", "C"}));
  std::string name;
  // Four subkeys take the indexes 0 to 3, so 4 is the first one past the end.
  EXPECT_EQ(r.EnumKey(e, 4, &name), ERROR_NO_MORE_ITEMS);
  for (const char* v : {"z", "y", "x"}) r.SetDword("HKLM\\Enum", v, 1);
  r.SetDword("HKLM\\Enum", "Y", 2);  // a rewrite keeps the place and the first spelling
  auto values = r.Values(e);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[1].name, "y");
  EXPECT_EQ(r.GetDword("HKLM\\Enum", "y"), 2u);
}

TEST(RegistryTest, ViewsShareTheirKeys) {
  Registry r;
  // Each pair writes through one root and reads through another: HKCR is HKLM\SOFTWARE\Classes,
  // and HKCU is the .DEFAULT key of HKEY_USERS.
  r.SetString("HKCR\\.mp3", "", "mp3file");
  EXPECT_EQ(r.GetString("HKLM\\SOFTWARE\\Classes\\.mp3", ""), "mp3file");
  r.SetDword("HKCU\\Software\\X", "v", 3);
  EXPECT_EQ(r.GetDword("HKEY_USERS\\.DEFAULT\\Software\\X", "v"), 3u);
  // The keys behind the views are never deleted, not even with their parent.
  EXPECT_EQ(r.DeleteKey("HKLM\\SOFTWARE", true), ERROR_ACCESS_DENIED);
  EXPECT_EQ(r.DeleteKey("HKCR", true), ERROR_ACCESS_DENIED);
}

TEST(RegistryTest, DeleteRefusesSubkeysUnlessAskedAndInvalidatesRefs) {
  Registry r;
  // One call creates A, B and C, and the result pointers may be left out.
  r.Create("HKLM\\A\\B\\C");
  KeyRef b;
  ASSERT_EQ(r.Open("HKLM\\A\\B", &b), ERROR_SUCCESS);
  EXPECT_EQ(r.DeleteKey("HKLM\\A", false), ERROR_ACCESS_DENIED);
  // A refused delete must leave the whole tree as it was.
  EXPECT_TRUE(r.KeyExists("HKLM\\A\\B\\C"));
  EXPECT_EQ(r.DeleteKey("HKLM\\A", true), ERROR_SUCCESS);
  EXPECT_FALSE(r.KeyExists("HKLM\\A"));
  Value v;
  // The reference was taken before the delete, so it answers that its key is deleted. A lookup by
  // path, as in the last check, answers that nothing is there.
  EXPECT_EQ(r.Query(b, "x", &v), ERROR_KEY_DELETED);
  EXPECT_EQ(r.Set(b, "x", REG_DWORD, "abcd", 4), ERROR_KEY_DELETED);
  EXPECT_EQ(r.DeleteKey("HKLM\\A", true), ERROR_FILE_NOT_FOUND);
}

TEST(RegistryTest, ReadFaultAnswersTheChosenError) {
  Registry r;
  r.SetDword("HKLM\\SOFTWARE\\P", "Count", 5);
  // The fault is set under another spelling than the value's own, so it must match without regard
  // to letter case.
  r.SetReadFault("HKEY_LOCAL_MACHINE\\software\\p", "COUNT", ERROR_ACCESS_DENIED);
  Value v;
  EXPECT_EQ(r.QueryValue("HKLM\\SOFTWARE\\P", "Count", &v), ERROR_ACCESS_DENIED);
  r.ClearReadFaults();
  // The fault hid the value but did not change it: once cleared, the read works again.
  EXPECT_EQ(r.QueryValue("HKLM\\SOFTWARE\\P", "Count", &v), ERROR_SUCCESS);
}

TEST(RegistryTest, TextFormKeepsEveryValueExactly) {
  Registry r;
  // The blank, the percent sign and the closing bracket sit in the key name to test the section
  // line, which is itself enclosed in brackets.
  const std::string k = "HKLM\\SOFTWARE\\Odd %Name]\\Key";
  r.SetString(k, "Path", "C:\\Program Files\\\"q\"\n\xE9");
  r.SetString(k, "", "default");
  r.SetString(k, "Expand", "%SystemRoot%\\x", REG_EXPAND_SZ);
  // Three bytes without a terminator must come back as three; adding the missing zero would change
  // the data.
  r.SetValue(k, "Unterminated", REG_SZ, "abc", 3);
  r.SetValue(k, "Embedded", REG_SZ, "a\0b", 4);
  r.SetDword(k, "Dword", 0xA7C37310);
  // A REG_DWORD of three bytes has no eight-digit dword form, yet its type and length must both
  // survive.
  r.SetValue(k, "ShortDword", REG_DWORD, "\1\2\3", 3);
  r.SetBinary(k, "Tag", {0x01});
  r.SetBinary(k, "Empty", {});
  r.SetMultiString(k, "Multi", {"one", "two, \"three\""});
  r.SetValue(k, "Qword", REG_QWORD, "12345678", 8);
  r.Create("HKLM\\SYSTEM\\EmptyKey");
  r.SetString("HKCU\\Software\\U", "v", "user");

  std::string text = r.Serialize();
  Registry back;
  std::vector<std::string> problems;
  ASSERT_TRUE(back.Parse(text, &problems));
  // The message is evaluated only when the check fails, so problems[0] is not touched while the
  // list is empty.
  EXPECT_TRUE(problems.empty()) << problems[0];
  EXPECT_EQ(back.Serialize(), text);
  EXPECT_TRUE(back.KeyExists("HKLM\\SYSTEM\\EmptyKey"));
  KeyRef a, b;
  ASSERT_EQ(r.Open(k, &a), ERROR_SUCCESS);
  ASSERT_EQ(back.Open(k, &b), ERROR_SUCCESS);
  auto va = r.Values(a), vb = back.Values(b);
  ASSERT_EQ(va.size(), vb.size());
  for (size_t i = 0; i < va.size(); ++i) {
    EXPECT_EQ(va[i].name, vb[i].name);
    EXPECT_EQ(va[i].type, vb[i].type) << va[i].name;
    EXPECT_EQ(va[i].data, vb[i].data) << va[i].name;
  }
  EXPECT_NE(text.find("\"Dword\"=dword:A7C37310"), std::string::npos);
  EXPECT_NE(text.find("\"Tag\"=hex:01"), std::string::npos);
}

TEST(RegistryTest, DamagedLinesAreSkippedAndReported) {
  const std::string text =
      "AvRegistry 1\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Good]\n"
      "\"a\"=dword:00000001\n"
      "\"b\"=dword:123\n"       // too short
      "\"c\"=sz:\"unclosed\n"    // no closing quote
      "\"d\"=hex:0g\n"          // not hex
      "garbage\n"
      "[HKEY_NOWHERE\\X]\n"     // no such root
      "\"e\"=dword:00000002\n"  // belongs to no key
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Good\\Sub]\n"
      "\"f\"=sz:\"kept\"\n";
  Registry r;
  std::vector<std::string> problems;
  EXPECT_TRUE(r.Parse(text, &problems));
  // The six are b, c, d, the garbage line, the unknown root and e. The value under the unknown
  // root counts by itself and must not land in the key before it.
  EXPECT_EQ(problems.size(), 6u);
  EXPECT_EQ(r.GetDword("HKLM\\SOFTWARE\\Good", "a"), 1u);
  EXPECT_EQ(r.GetString("HKLM\\SOFTWARE\\Good\\Sub", "f"), "kept");
  // A damaged line still lets Parse answer true; a wrong first line makes it fail.
  EXPECT_FALSE(r.Parse("not a registry\n", &problems));
}

}  // namespace
