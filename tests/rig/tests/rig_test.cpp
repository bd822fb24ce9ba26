// The rig itself: players reach their driver, flash rows, the image reader, the wire log.
#include <windows.h>

#include "player/nand.h"
#include "rig/rig.h"

namespace {

using avplat::OsIdentity;

// Checks the rig's own promises. A plugged player must appear under a device name that opens and
// is gone after the unplug, PlayerForRow must agree with the player's geometry tables, and a page
// programmed straight into the flash must come back unchanged through the separate image reader.
// The fixtures bring a machine with them; the row test is a plain TEST because it needs just
// settings and tables.
class RigOnBothFamilies : public rig::RigTestWithOs {};

TEST_P(RigOnBothFamilies, APluggedPlayerGetsItsDriversNamedDevice) {
  PlugPlayer();
  // The name ends in "u0" on Windows 98 and in "r0" on Windows 2000.
  const std::string family = GetParam() == OsIdentity::Win98 ? "u" : "r";
  EXPECT_STREQ(DriverService(), GetParam() == OsIdentity::Win98 ? "PlayUsb" : "AvMscDrv");
  const std::string name = "\\\\.\\QRV5170" + family + "0";
  HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, NULL);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << name << ": error " << GetLastError();
  EXPECT_TRUE(CloseHandle(h));

  // Asserted rather than expected, since the next lines index element 0.
  ASSERT_EQ(bus().Attached().size(), 1u);
  EXPECT_TRUE(bus().Attached()[0].enumerated);
  EXPECT_EQ(bus().Attached()[0].productId, 0x7310);
  EXPECT_TRUE(rig::BulkTraffic(WireLog()).empty()) << "nothing but enumeration before a program speaks";

  UnplugPlayer();
  EXPECT_TRUE(bus().Attached().empty());
  EXPECT_EQ(CreateFileA(name.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL), INVALID_HANDLE_VALUE);
}

INSTANTIATE_TEST_SUITE_P(Os, RigOnBothFamilies, ::testing::Values(OsIdentity::Win98, OsIdentity::Win2000),
                         avplat::testing::OsParamName);

TEST(RigPlayerForRow, EveryRowIdentifiesAsItsGeometry) {
  // Looks each row up twice, by id and by number. Row 7, for example, gets device code 4 * (7 - 3)
  // = 16, which is 64 MB.
  for (uint32_t row = 3; row <= 35; ++row) {
    const avplayer::PlayerSettings s = rig::PlayerForRow(row);
    auto byId = avplayer::NandGeometryForId(s.nandMaker, s.nandDevice);
    auto byRow = avplayer::NandGeometryForRow(row);
    ASSERT_TRUE(byId && byRow) << "row " << row;
    EXPECT_EQ(byId->blocks, byRow->blocks) << "row " << row;
    EXPECT_EQ(byId->pagesPerBlock, byRow->pagesPerBlock) << "row " << row;
  }
  EXPECT_THROW(rig::PlayerForRow(2), std::invalid_argument);
  EXPECT_THROW(rig::PlayerForRow(36), std::invalid_argument);
}

class RigImage : public rig::RigTest {};

TEST_F(RigImage, TheImageReaderSeesWhatTheFlashHolds) {
  avplayer::Player& p = PlugPlayer(rig::PlayerForRow(4));
  rig::Bytes page(rig::kPageBytes);
  // Steps by 7 modulo 256, so neighbouring bytes differ and data shifted by less than 256 bytes
  // would not compare equal.
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 7);
  // The last page of a block near the end, flat page 1000 * 32 + 31 = 32031, so a wrong block or
  // page factor in the reader would miss it.
  const uint32_t block = 1000, pageInBlock = 31;
  ASSERT_TRUE(p.Flash().ProgramPage(uint64_t{block} * 32 + pageInBlock, page));

  rig::FlashImage image = ReadFlashImage();
  EXPECT_EQ(image.Blocks(), 1024u);
  EXPECT_EQ(image.PagesPerBlock(), 32u);
  EXPECT_TRUE(image.BlockWritten(block));
  EXPECT_FALSE(image.BlockWritten(0));
  EXPECT_EQ(image.Page(block, pageInBlock), page);
  EXPECT_EQ(image.Spare(block, pageInBlock), rig::Bytes(page.begin() + 512, page.end()));
  // Two ways to read as erased: this page lies in a written block and comes from the file, while
  // block 0 on the next line is filled in from the block map alone.
  EXPECT_EQ(image.Page(block, 0), rig::Bytes(rig::kPageBytes, 0xFF));
  EXPECT_EQ(image.Page(0, 0), rig::Bytes(rig::kPageBytes, 0xFF));
  // The first block past the end of 1024.
  EXPECT_THROW(image.Page(1024, 0), std::out_of_range);
  EXPECT_EQ(FlashImagePath().parent_path(), machine().Settings().stateDir);
}

TEST_F(RigImage, AFileThatIsNoFlashImageIsRefused) {
  const auto path = machine().Settings().stateDir / "not-an-image";
  { std::FILE* f = std::fopen(path.c_str(), "wb"); std::fputs("AVNAND01 but not a footer at the end", f); std::fclose(f); }
  // The text is longer than a footer and begins with the magic, so it passes the size check and is
  // refused because its last 16 bytes do not start with the magic.
  EXPECT_THROW(rig::FlashImage{path}, std::runtime_error);
}

}  // namespace
