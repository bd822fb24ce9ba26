// Loading a driver image from its service key, the kernel's registry and file calls, and
// the run-time library pieces drivers build names with.
#include <fstream>

#include "support.h"

#include "platform/registry.h"

namespace {

using avplat::OsIdentity;

class LoaderTest : public avtest::KernelTest {};

// Unit 4 travels from the Parameters key through the driver's ReadUnit into its device and link
// names, so opening \\.\AvLoadable4 proves that the image ran with the right service key.
TEST_F(LoaderTest, DriverImageIsLoadedAsItsServiceKeySays) {
  InstallService("AvLoadable", "", "System32\\DRIVERS\\ntos_test_driver.sys");
  machine().Registry().Create("HKLM\\SYSTEM\\CurrentControlSet\\Services\\AvLoadable\\Parameters");
  machine().Registry().SetDword("HKLM\\SYSTEM\\CurrentControlSet\\Services\\AvLoadable\\Parameters", "Unit", 4);
  PDRIVER_OBJECT drv = nullptr;
  ASSERT_EQ(avplat::ntos::LoadDriver("AvLoadable", &drv), STATUS_SUCCESS);
  ASSERT_NE(drv, nullptr);
  EXPECT_EQ(avplat::ntos::FindDriver("avloadable"), drv);

  HANDLE h = CreateFileA("\\\\.\\AvLoadable4", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  WCHAR path[128] = {};
  DWORD got = 0;
  ASSERT_TRUE(DeviceIoControl(h, CTL_CODE(FILE_DEVICE_UNKNOWN, 0x820, METHOD_BUFFERED, FILE_ANY_ACCESS), nullptr, 0,
                              path, sizeof path, &got, nullptr));
  // got counts bytes and the driver sends no terminator, so the string is built from got / 2
  // characters.
  EXPECT_EQ(std::u16string((const char16_t*)path, got / 2),
            u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\AvLoadable");
  // Closed before the unload, so that this open file no longer uses the device when the driver
  // deletes it.
  CloseHandle(h);
  EXPECT_EQ(avplat::ntos::UnloadDriver("AvLoadable"), STATUS_SUCCESS);
  EXPECT_EQ(avplat::ntos::LookupDevice("\\??\\AvLoadable4"), nullptr);
}

// The two failures differ: without a service key there is no name to find, while a key whose
// ImagePath leads to no file fails only when the image is to be loaded.
TEST_F(LoaderTest, MissingServiceOrImageFailsCleanly) {
  EXPECT_EQ(avplat::ntos::LoadDriver("AvNoSuchService"), STATUS_OBJECT_NAME_NOT_FOUND);
  InstallService("AvNoImage", "", "System32\\DRIVERS\\no_such_image.sys");
  EXPECT_EQ(avplat::ntos::LoadDriver("AvNoImage"), STATUS_DRIVER_UNABLE_TO_LOAD);
}

// ZwQueryValueKey's answers for each buffer size, as Windows gives them.
struct QueryCase {
  const char* name;
  KEY_VALUE_INFORMATION_CLASS cls;
  // The size told to the call; the buffer behind it is 256 bytes in each case.
  ULONG length;
  NTSTATUS status;
};

class ZwQueryTest : public avtest::KernelTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(ZwQueryTest, AnswersForTheBufferSize) {
  machine().Registry().Create("HKLM\\SOFTWARE\\AvTest");
  machine().Registry().SetString("HKLM\\SOFTWARE\\AvTest", "Folder", "C:\\AV");  // 6 UTF-16 units with the NUL
  // The key is created as SOFTWARE\AvTest and its value as Folder; the different spellings here
  // and in the value name check that lookups ignore case.
  UNICODE_STRING keyName = avtest::Us(u"\\Registry\\Machine\\Software\\avtest");
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &keyName, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE key;
  ASSERT_EQ(ZwOpenKey(&key, KEY_READ, &oa), STATUS_SUCCESS);
  UNICODE_STRING value = avtest::Us(u"folder");
  alignas(8) UCHAR buf[256];
  // A non-zero fill, so that a terminator found after the string must have been written by the
  // call.
  memset(buf, 0xEE, sizeof buf);
  ULONG result = 0;
  EXPECT_EQ(ZwQueryValueKey(key, &value, GetParam().cls, buf, GetParam().length, &result), GetParam().status);
  // The required size is expected even when the buffer is too short for it: 24 bytes for the
  // partial form and 44 for the full one.
  ULONG needed = GetParam().cls == KeyValuePartialInformation ? 12 + 12 : 32 + 12;  // Full: 20 + name 12, data at 32
  EXPECT_EQ(result, needed);
  if (GetParam().status == STATUS_SUCCESS) {
    if (GetParam().cls == KeyValuePartialInformation) {
      auto* p = (PKEY_VALUE_PARTIAL_INFORMATION)buf;
      EXPECT_EQ(p->Type, (ULONG)REG_SZ);
      EXPECT_EQ(p->DataLength, 12u);
      EXPECT_EQ(std::u16string((const char16_t*)p->Data), u"C:\\AV");
    } else {
      auto* p = (PKEY_VALUE_FULL_INFORMATION)buf;
      EXPECT_EQ(p->NameLength, 12u);
      EXPECT_EQ(p->DataOffset % 8, 0u);
      EXPECT_EQ(std::u16string((const char16_t*)(buf + p->DataOffset)), u"C:\\AV");
    }
  }
  UNICODE_STRING missing = avtest::Us(u"Nothing");
  // The whole buffer is offered here, so the failure can only come from the missing name and not
  // from the size.
  EXPECT_EQ(ZwQueryValueKey(key, &missing, GetParam().cls, buf, sizeof buf, &result), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(key), STATUS_INVALID_HANDLE);
}

// Each form has a fixed part, 12 bytes for partial and 20 for full. Below it (8 and 19) the call
// answers "too small"; from there up to the whole size (12 of 24, 24 of 44) it answers "overflow";
// 64 bytes hold either form completely.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ZwQueryTest,
    ::testing::Values(QueryCase{"PartialFits", KeyValuePartialInformation, 64, STATUS_SUCCESS},
                      QueryCase{"PartialHeaderOnly", KeyValuePartialInformation, 12, STATUS_BUFFER_OVERFLOW},
                      QueryCase{"PartialTooSmall", KeyValuePartialInformation, 8, STATUS_BUFFER_TOO_SMALL},
                      QueryCase{"FullFits", KeyValueFullInformation, 64, STATUS_SUCCESS},
                      QueryCase{"FullHeaderOnly", KeyValueFullInformation, 24, STATUS_BUFFER_OVERFLOW},
                      QueryCase{"FullTooSmall", KeyValueFullInformation, 19, STATUS_BUFFER_TOO_SMALL}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoaderTest, FilesOnDriveCAreReadThroughDosDevicesPaths) {
  std::filesystem::create_directories(machine().DriveCRoot() / "AV");
  WriteHostFile("C:\\AV\\dcc.s", "S0030000FC\n");
  // Both prefixes lead to drive C, and the second path also changes the case of each part, yet
  // both must reach the same file.
  for (const char16_t* path : {u"\\DosDevices\\C:\\AV\\dcc.s", u"\\??\\c:\\av\\DCC.S"}) {
    UNICODE_STRING name = avtest::Us(path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE f;
    IO_STATUS_BLOCK iosb;
    ASSERT_EQ(ZwCreateFile(&f, GENERIC_READ | SYNCHRONIZE, &oa, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL,
                           FILE_SHARE_READ, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
              STATUS_SUCCESS);
    FILE_STANDARD_INFORMATION info;
    ASSERT_EQ(ZwQueryInformationFile(f, &iosb, &info, sizeof info, FileStandardInformation), STATUS_SUCCESS);
    // Ten characters and the newline.
    EXPECT_EQ(info.EndOfFile.QuadPart, 11);
    EXPECT_GE(info.AllocationSize.QuadPart, info.EndOfFile.QuadPart);
    char text[64] = {};
    // Offset 0 reads from the start. Asking for 64 bytes of an 11-byte file succeeds and reports
    // 11, and the zeroed buffer terminates the text.
    LARGE_INTEGER at{};
    ASSERT_EQ(ZwReadFile(f, nullptr, nullptr, nullptr, &iosb, text, sizeof text, &at, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 11u);
    EXPECT_EQ(std::string(text), "S0030000FC\n");
    ZwClose(f);
  }
  // FILE_OPEN does not create anything, so a missing file must come back as an error.
  UNICODE_STRING none = avtest::Us(u"\\DosDevices\\C:\\AV\\none.s");
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &none, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE f;
  IO_STATUS_BLOCK iosb;
  EXPECT_EQ(ZwCreateFile(&f, GENERIC_READ, &oa, &iosb, nullptr, 0, FILE_SHARE_READ, FILE_OPEN, 0, nullptr, 0),
            STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(LoaderTest, NamesAreFormattedAsTheDriversExpect) {
  WCHAR buf[64];
  // In these wide formats %s and %ws take wide strings, while %S takes a narrow one. %04x gives
  // lower-case digits, so 0xA7C3 becomes a7c3.
  swprintf(buf, u"\\Device\\%s%d", u"QRV5170u", 3);
  EXPECT_EQ(std::u16string((const char16_t*)buf), u"\\Device\\QRV5170u3");
  swprintf(buf, u"%ws%ws", u"Generic ", u"QRV5170 SCSI Host Adapter");
  EXPECT_EQ(std::u16string((const char16_t*)buf), u"Generic QRV5170 SCSI Host Adapter");
  swprintf(buf, u"VID_%04x&PID_%04x", 0xA7C3, 0x7310);
  EXPECT_EQ(std::u16string((const char16_t*)buf), u"VID_a7c3&PID_7310");
  swprintf(buf, u"File%d_Name %S", 3, "rec\\x.s");
  EXPECT_EQ(std::u16string((const char16_t*)buf), u"File3_Name rec\\x.s");

  // The formatting buffer is reused as the target. Length leaves out the terminator but
  // MaximumLength must have room for it, so four digits give a Length of 8 and need a maximum of
  // 10.
  UNICODE_STRING s = {0, 8, buf};
  EXPECT_EQ(RtlIntegerToUnicodeString(1234, 10, &s), STATUS_BUFFER_OVERFLOW);  // 4 digits need 10 bytes
  s.MaximumLength = 10;
  EXPECT_EQ(RtlIntegerToUnicodeString(1234, 10, &s), STATUS_SUCCESS);
  EXPECT_EQ(s.Length, 8);
  UNICODE_STRING a = avtest::Us(u"QRV5170U"), b = avtest::Us(u"qrv5170u");
  EXPECT_EQ(RtlCompareUnicodeString(&a, &b, TRUE), 0);
  EXPECT_NE(RtlCompareUnicodeString(&a, &b, FALSE), 0);
  ANSI_STRING ansi;
  RtlInitAnsiString(&ansi, "Install Folder");
  UNICODE_STRING wide;
  // TRUE makes the call allocate the wide buffer, which is why RtlFreeUnicodeString has to follow.
  ASSERT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string((const char16_t*)wide.Buffer, wide.Length / 2), u"Install Folder");
  RtlFreeUnicodeString(&wide);
  DbgPrint("unit %d of %s\n", 2, "QRV5170u");
  EXPECT_NE(machine().DebugLog().find("unit 2 of QRV5170u"), std::string::npos);
}

class WdmVersionTest : public avtest::KernelTestWithOs {};

TEST_P(WdmVersionTest, AnswersPerSystem) {
  // Minor versions are passed as hexadecimal digits, so 1.10 is asked for as 0x10. Support is
  // cumulative: a system that has 1.10 also answers yes to 1.05 and 1.0.
  struct Row {
    OsIdentity os;
    bool v100, v105, v110, v120;
  };
  const Row rows[] = {{OsIdentity::Win98, true, false, false, false},
                      {OsIdentity::WinMe, true, true, false, false},
                      {OsIdentity::Win2000, true, true, true, false},
                      {OsIdentity::WinXP, true, true, true, true}};
  for (const Row& r : rows) {
    // Only the row of the system this run was configured with is checked.
    if (r.os != GetParam()) continue;
    EXPECT_EQ(IoIsWdmVersionAvailable(1, 0), r.v100);
    EXPECT_EQ(IoIsWdmVersionAvailable(1, 5), r.v105);
    EXPECT_EQ(IoIsWdmVersionAvailable(1, 0x10), r.v110);
    EXPECT_EQ(IoIsWdmVersionAvailable(1, 0x20), r.v120);
  }
}

INSTANTIATE_TEST_SUITE_P(Systems, WdmVersionTest,
                         ::testing::Values(OsIdentity::Win98, OsIdentity::WinMe, OsIdentity::Win2000,
                                           OsIdentity::WinXP),
                         avplat::testing::OsParamName);

}  // namespace
