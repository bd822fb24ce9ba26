// The FAT engine against volumes made and read by outside tools: mkfs.fat lays them out,
// mtools writes and reads files, fsck.fat -n checks what the engine left.
#include <fatcheck/fatcheck.h>
#include <fatfs/fatfs.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace avplat::fat {
namespace {

namespace stdfs = std::filesystem;
using fatcheck::Quote;
using fatcheck::Shell;

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return s;
}

// A volume image in a scratch folder, made by mkfs.fat and handled by mtools.
class Image {
 public:
  Image(const std::string& mkfsArgs, unsigned kilobytes) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name)
      if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    dir_ = stdfs::path(::testing::TempDir()) / ("fatfs_" + name + "_" + std::to_string(::getpid()));
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    path_ = (dir_ / "volume.img").string();
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    auto r = Shell("mkfs.fat -C " + mkfsArgs + " " + Quote(path_) + " " + std::to_string(kilobytes));
    EXPECT_EQ(r.status, 0) << r.output;
  }
  ~Image() { stdfs::remove_all(dir_); }
  const std::string& path() const { return path_; }
  std::string Drive() const { return " -i " + Quote(path_) + " "; }
  void Mmd(const std::string& p) { Run("mmd" + Drive() + Quote("::/" + p)); }
  void Put(const std::string& p, const std::string& bytes) {
    const std::string host = (dir_ / "put.bin").string();
    std::ofstream(host, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    Run("mcopy" + Drive() + Quote(host) + " " + Quote("::/" + p));
  }
  std::string Type(const std::string& p) {
    const std::string host = (dir_ / "get.bin").string();
    stdfs::remove(host);
    Run("mcopy -n" + Drive() + Quote("::/" + p) + " " + Quote(host));
    return fatcheck::ReadAll(host);
  }
  // Every path on the volume, as mdir lists them (folders end in '/').
  std::set<std::string> Paths() {
    std::set<std::string> out;
    std::istringstream in(Run("mdir -/ -b" + Drive() + "::/"));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("::/")) out.insert(line.substr(3));
    return out;
  }
  std::string Run(const std::string& command) {
    auto r = Shell(command);
    EXPECT_EQ(r.status, 0) << command << "\n" << r.output;
    return r.output;
  }
  std::vector<uint8_t> Load() const {  // in one read: images of FAT32 volumes are tens of MB
    std::vector<uint8_t> bytes(stdfs::file_size(path_));
    std::ifstream(path_, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    return bytes;
  }
  void Store(const std::vector<uint8_t>& bytes) const {
    std::ofstream(path_, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  ::testing::AssertionResult Fsck() const {
    fatcheck::FsckSummary s;
    return fatcheck::FsckAccepts(path_, &s);
  }

 private:
  stdfs::path dir_;
  std::string path_;
};

// A mounted engine over an image's bytes.
struct Mounted {
  explicit Mounted(const Image& img, bool nt = true)
      : dev(img.Load()), fs(dev, Options{.ntFamily = nt, .localNow = [] { return kNow; }}) {
    EXPECT_EQ(fs.Mount(), DWORD(ERROR_SUCCESS));
  }
  static constexpr int64_t kNow = 133470000000000000;  // a day in 2023, local time
  MemoryDevice dev;
  FileSystem fs;
};

Path P(std::initializer_list<const char*> parts) { return Path(parts.begin(), parts.end()); }

DWORD WriteFile(FileSystem& fs, const Path& p, const std::string& bytes, DWORD disposition = CREATE_ALWAYS) {
  std::shared_ptr<File> f;
  bool existed;
  DWORD e = fs.Open(p, {.read = true, .write = true, .disposition = disposition}, &f, &existed);
  if (e) return e;
  uint64_t at = 0;
  if (disposition == OPEN_ALWAYS && (e = fs.Size(*f, &at))) return e;
  uint32_t done;
  return fs.Write(*f, at, bytes.data(), uint32_t(bytes.size()), &done);
}

DWORD ReadFile(FileSystem& fs, const Path& p, std::string* out) {
  std::shared_ptr<File> f;
  bool existed;
  DWORD e = fs.Open(p, {.read = true}, &f, &existed);
  if (e) return e;
  uint64_t size;
  if ((e = fs.Size(*f, &size))) return e;
  out->assign(size, '\0');
  uint32_t done;
  e = fs.Read(*f, 0, out->data(), uint32_t(size), &done);
  if (!e && done != size) return ERROR_HANDLE_EOF;
  return e;
}

struct Format {
  const char* args;
  unsigned kb;
  FatType type;
};
// FAT12 and FAT16 at several cluster sizes, and FAT32.
const Format kFormats[] = {
    {"-F 12 -s 1 -n PLAYER", 1024, FatType::Fat12},   {"-F 12 -s 4 -n PLAYER", 4096, FatType::Fat12},
    {"-F 12 -s 16 -n PLAYER", 16384, FatType::Fat12}, {"-F 16 -s 1", 4096, FatType::Fat16},
    {"-F 16 -s 4 -n PLAYER", 32768, FatType::Fat16},  {"-F 16 -s 8 -n PLAYER", 40000, FatType::Fat16},
    {"-F 32 -s 1 -n PLAYER", 40000, FatType::Fat32},
};

class Formats : public ::testing::TestWithParam<Format> {};
INSTANTIATE_TEST_SUITE_P(Layouts, Formats, ::testing::ValuesIn(kFormats), [](const auto& info) {
  std::string s = info.param.args;
  std::string out;
  for (char c : s)
    if (isalnum(static_cast<unsigned char>(c))) out += c;
  return out;
});

// What mtools wrote reads back: names (8.3, lower case, long), sizes, attributes and bytes,
// in the folders' on-disk order, and the label.
TEST_P(Formats, VolumesWrittenByMtoolsReadBack) {
  Image img(GetParam().args, GetParam().kb);
  const uint32_t cluster = [&] {
    MemoryDevice d(img.Load());
    FileSystem fs(d);
    EXPECT_EQ(fs.Mount(), DWORD(ERROR_SUCCESS));
    return fs.layout().ClusterBytes();
  }();
  const std::map<std::string, std::string> files = {
      {"README.TXT", Pattern(1, 1)},
      {"lower.txt", Pattern(cluster, 2)},
      {"A Long File Name.mp3", Pattern(3 * cluster + 7, 3)},
      {"MUSIC/Track 01 - Intro.mp3", Pattern(0, 4)},
      {"MUSIC/DEEP/Nested Folder File.wav", Pattern(2 * cluster, 5)},
      {"MUSIC/DEEP/x.y", Pattern(cluster - 1, 6)},
  };
  img.Mmd("MUSIC");
  img.Mmd("MUSIC/DEEP");
  for (auto& [p, b] : files) img.Put(p, b);
  img.Run("mattrib" + img.Drive() + "+r +h ::/README.TXT");
  Mounted m(img);
  EXPECT_EQ(m.fs.layout().type, GetParam().type);
  for (auto& [p, b] : files) {
    Path path;
    std::stringstream ss(p);
    for (std::string part; std::getline(ss, part, '/');) path.push_back(part);
    std::string got;
    ASSERT_EQ(ReadFile(m.fs, path, &got), DWORD(ERROR_SUCCESS)) << p;
    EXPECT_EQ(got, b) << p;
    Entry e;
    ASSERT_EQ(m.fs.Stat(path, &e), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(e.name, path.back());
    EXPECT_EQ(e.size, b.size());
  }
  std::vector<Entry> root;
  ASSERT_EQ(m.fs.List({}, &root), DWORD(ERROR_SUCCESS));
  std::vector<std::string> names;
  for (auto& e : root) names.push_back(e.name);
  // mtools wrote them in the map's order, after the folder.
  EXPECT_EQ(names, (std::vector<std::string>{"MUSIC", "A Long File Name.mp3", "README.TXT", "lower.txt"}));
  ASSERT_EQ(root.size(), 4u);
  EXPECT_EQ(root[0].attributes & kAttrDirectory, kAttrDirectory);
  EXPECT_EQ(root[2].attributes & (kAttrReadOnly | kAttrHidden), kAttrReadOnly | kAttrHidden);
  EXPECT_EQ(root[1].shortName, "ALONGF~1.MP3");
  std::string label;
  ASSERT_EQ(m.fs.Label(&label), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(label, std::string(GetParam().args).find("-n PLAYER") != std::string::npos ? "PLAYER" : "");
}

// What the engine writes, mtools and fsck.fat read: 8.3 and long names, a subfolder, one byte,
// exactly one cluster, several clusters, an appended file, a replaced file; free space agrees.
TEST_P(Formats, FilesWrittenReadByMtoolsAndFsck) {
  Image img(GetParam().args, GetParam().kb);
  std::map<std::string, std::string> files;
  {
    Mounted m(img);
    const uint32_t cluster = m.fs.layout().ClusterBytes();
    uint32_t free0, total;
    ASSERT_EQ(m.fs.FreeSpace(&free0, &total), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(m.fs.MakeDir(P({"Music"})), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(m.fs.MakeDir(P({"Music", "Albums of 2001"})), DWORD(ERROR_SUCCESS));
    files["ONE.BIN"] = Pattern(1, 1);
    files["Exactly One Cluster.dat"] = Pattern(cluster, 2);
    files["Music/Several Clusters Song.mp3"] = Pattern(5 * cluster + 3, 3);
    files["Music/Albums of 2001/SHORT.MP3"] = Pattern(2 * cluster - 1, 4);
    files["empty.txt"] = "";
    for (auto& [p, b] : files) {
      Path path;
      std::stringstream ss(p);
      for (std::string part; std::getline(ss, part, '/');) path.push_back(part);
      ASSERT_EQ(WriteFile(m.fs, path, b, CREATE_NEW), DWORD(ERROR_SUCCESS)) << p;
    }
    // Appended in three writes, across cluster ends.
    std::string appended;
    for (int k = 0; k < 3; ++k) {
      std::string part = Pattern(cluster / 2 + 100 * k + 1, 10 + k);
      ASSERT_EQ(WriteFile(m.fs, P({"Music", "appended log.txt"}), part, OPEN_ALWAYS), DWORD(ERROR_SUCCESS));
      appended += part;
    }
    files["Music/appended log.txt"] = appended;
    // Replaced by a shorter file: the clusters it gave up are free again.
    ASSERT_EQ(WriteFile(m.fs, P({"replaced.bin"}), Pattern(4 * cluster, 20)), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(WriteFile(m.fs, P({"replaced.bin"}), Pattern(10, 21)), DWORD(ERROR_SUCCESS));
    files["replaced.bin"] = Pattern(10, 21);
    uint32_t free1;
    ASSERT_EQ(m.fs.FreeSpace(&free1, &total), DWORD(ERROR_SUCCESS));
    uint32_t used = 2;  // the two folders
    for (auto& [p, b] : files) used += uint32_t((b.size() + cluster - 1) / cluster);
    EXPECT_EQ(free0 - free1, used);
    img.Store(m.dev.Bytes());
  }
  ASSERT_TRUE(img.Fsck());
  std::set<std::string> expect = {"Music/", "Music/Albums of 2001/"};
  for (auto& [p, b] : files) {
    expect.insert(p);
    EXPECT_EQ(img.Type(p), b) << p;
  }
  EXPECT_EQ(img.Paths(), expect);
  // mtools' own view of the free space agrees with the engine's count.
  Mounted again(img);
  uint32_t freeNow, total;
  ASSERT_EQ(again.fs.FreeSpace(&freeNow, &total), DWORD(ERROR_SUCCESS));
  const std::string listing = img.Run("mdir" + img.Drive() + "::/");
  const size_t at = listing.rfind("bytes free");
  ASSERT_NE(at, std::string::npos) << listing;
  std::string freeDigits;
  for (char c : listing.substr(listing.rfind('\n', at) + 1, at - listing.rfind('\n', at) - 1))
    if (isdigit(static_cast<unsigned char>(c))) freeDigits += c;
  EXPECT_EQ(std::stoull(freeDigits), uint64_t(freeNow) * again.fs.layout().ClusterBytes());
}

// Unplug and plug again: a dismount forgets everything, handles opened before fail, and a
// fresh mount reads what was written.
TEST(FatFs, RemountReadsBackAndStaleHandlesFail) {
  Image img("-F 16 -s 2 -n PLAYER", 8192);
  Mounted m(img);
  ASSERT_EQ(m.fs.MakeDir(P({"Folder"})), DWORD(ERROR_SUCCESS));
  const std::string bytes = Pattern(3000, 9);
  std::shared_ptr<File> f;
  bool existed;
  ASSERT_EQ(m.fs.Open(P({"Folder", "kept across plugs.bin"}), {.write = true, .disposition = CREATE_NEW}, &f, &existed),
            DWORD(ERROR_SUCCESS));
  uint32_t done;
  ASSERT_EQ(m.fs.Write(*f, 0, bytes.data(), uint32_t(bytes.size()), &done), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(m.fs.OpenFiles(), 1u);
  m.fs.Dismount();
  EXPECT_EQ(m.fs.OpenFiles(), 0u);
  EXPECT_EQ(m.fs.Write(*f, 0, "x", 1, &done), DWORD(ERROR_FILE_INVALID));
  uint64_t size;
  EXPECT_EQ(m.fs.Size(*f, &size), DWORD(ERROR_FILE_INVALID));
  Entry e;
  EXPECT_EQ(m.fs.Stat(P({"Folder"}), &e), DWORD(ERROR_NOT_READY));
  ASSERT_EQ(m.fs.Mount(), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(m.fs.Write(*f, 0, "x", 1, &done), DWORD(ERROR_FILE_INVALID));
  std::string got;
  ASSERT_EQ(ReadFile(m.fs, P({"folder", "KEPT ACROSS PLUGS.BIN"}), &got), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(got, bytes);
  f.reset();
  img.Store(m.dev.Bytes());
  ASSERT_TRUE(img.Fsck());
  EXPECT_EQ(img.Type("Folder/kept across plugs.bin"), bytes);
}

// The errors of the file calls, each with the neighbouring case that succeeds.
TEST(FatFs, ErrorTable) {
  Image img("-F 12 -s 1 -r 64 -n PLAYER", 200);
  Mounted m(img);
  FileSystem& fs = m.fs;
  std::shared_ptr<File> f, g;
  bool existed;
  std::string s;
  EXPECT_EQ(ReadFile(fs, P({"missing.txt"}), &s), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(ReadFile(fs, P({"nofolder", "x.txt"}), &s), DWORD(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(WriteFile(fs, P({"nofolder", "x.txt"}), "x"), DWORD(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(fs.Delete(P({"missing.txt"})), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(fs.RemoveDir(P({"missing"})), DWORD(ERROR_FILE_NOT_FOUND));
  // A file open cannot be deleted; once closed it can.
  ASSERT_EQ(WriteFile(fs, P({"open.txt"}), "abc"), DWORD(ERROR_SUCCESS));
  ASSERT_EQ(fs.Open(P({"open.txt"}), {.read = true}, &f, &existed), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(fs.Delete(P({"open.txt"})), DWORD(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(fs.Rename(P({"open.txt"}), P({"moved.txt"}), false), DWORD(ERROR_SHARING_VIOLATION));
  EXPECT_GT(fs.OpenFiles(), 0u);  // what keeps a volume lock from succeeding
  // Share modes: a reader that does not share writing keeps writers out.
  ASSERT_EQ(fs.Open(P({"open.txt"}), {.read = true, .share = FILE_SHARE_READ}, &g, &existed), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(WriteFile(fs, P({"open.txt"}), "x", OPEN_EXISTING), DWORD(ERROR_SHARING_VIOLATION));
  g.reset();
  f.reset();
  EXPECT_EQ(fs.OpenFiles(), 0u);
  EXPECT_EQ(fs.Delete(P({"open.txt"})), DWORD(ERROR_SUCCESS));
  // Read-only: no writing, no deleting until the attribute is reset.
  ASSERT_EQ(WriteFile(fs, P({"ro.txt"}), "abc"), DWORD(ERROR_SUCCESS));
  ASSERT_EQ(fs.SetAttributes(P({"ro.txt"}), kAttrReadOnly), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(fs.Delete(P({"ro.txt"})), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(WriteFile(fs, P({"ro.txt"}), "x", OPEN_EXISTING), DWORD(ERROR_ACCESS_DENIED));
  ASSERT_EQ(ReadFile(fs, P({"ro.txt"}), &s), DWORD(ERROR_SUCCESS));
  ASSERT_EQ(fs.SetAttributes(P({"ro.txt"}), 0), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(fs.Delete(P({"ro.txt"})), DWORD(ERROR_SUCCESS));
  // Folders: not empty, not a folder, already there, a file that is one.
  ASSERT_EQ(fs.MakeDir(P({"dir"})), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(fs.MakeDir(P({"DIR"})), DWORD(ERROR_ALREADY_EXISTS));
  ASSERT_EQ(WriteFile(fs, P({"dir", "inner.txt"}), "x"), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(fs.RemoveDir(P({"dir"})), DWORD(ERROR_DIR_NOT_EMPTY));
  EXPECT_EQ(fs.RemoveDir(P({"dir", "inner.txt"})), DWORD(ERROR_DIRECTORY));
  EXPECT_EQ(fs.Delete(P({"dir"})), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(fs.Open(P({"dir"}), {.read = true}, &f, &existed), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(WriteFile(fs, P({"dir", "inner.txt"}), "y", CREATE_NEW), DWORD(ERROR_FILE_EXISTS));
  EXPECT_EQ(fs.Rename(P({"dir"}), P({"dir", "sub"}), false), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(fs.Delete(P({"dir", "inner.txt"})), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(fs.RemoveDir(P({"dir"})), DWORD(ERROR_SUCCESS));
  // Names: too long, characters Windows refuses.
  EXPECT_EQ(WriteFile(fs, P({std::string(256, 'n').c_str()}), "x"), DWORD(ERROR_FILENAME_EXCED_RANGE));
  EXPECT_EQ(WriteFile(fs, P({std::string(255, 'n').c_str()}), "x"), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(WriteFile(fs, P({"a*b"}), "x"), DWORD(ERROR_INVALID_NAME));
  EXPECT_EQ(fs.SetLabel("TWELVE CHARS"), DWORD(ERROR_LABEL_TOO_LONG));
  EXPECT_EQ(fs.SetLabel("A.B"), DWORD(ERROR_INVALID_NAME));
  // Disk full at the last cluster: a write that fits exactly succeeds, one byte more fails
  // and changes nothing.
  uint32_t freeC, total;
  ASSERT_EQ(fs.FreeSpace(&freeC, &total), DWORD(ERROR_SUCCESS));
  const uint32_t cluster = fs.layout().ClusterBytes();
  ASSERT_EQ(fs.MakeDir(P({"full"})), DWORD(ERROR_SUCCESS));
  --freeC;
  ASSERT_EQ(fs.Open(P({"full", "fill.bin"}), {.read = true, .write = true, .disposition = CREATE_NEW}, &f, &existed),
            DWORD(ERROR_SUCCESS));
  const std::string all = Pattern(size_t(freeC) * cluster, 3);
  uint32_t done;
  ASSERT_EQ(fs.Write(*f, 0, all.data(), uint32_t(all.size()), &done), DWORD(ERROR_SUCCESS));
  uint32_t after;
  ASSERT_EQ(fs.FreeSpace(&after, &total), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(after, 0u);
  EXPECT_EQ(fs.Write(*f, all.size(), "z", 1, &done), DWORD(ERROR_DISK_FULL));
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(WriteFile(fs, P({"one more.txt"}), "z"), DWORD(ERROR_DISK_FULL));
  uint64_t size;
  ASSERT_EQ(fs.Size(*f, &size), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(size, all.size());
  f.reset();
  img.Store(m.dev.Bytes());
  EXPECT_TRUE(img.Fsck());
  EXPECT_EQ(img.Type("full/fill.bin"), all);
}

// The fixed root folder of FAT12/16 cannot grow: a full root refuses the next name.
TEST(FatFs, FullRootFolderRefusesNames) {
  Image img("-F 12 -s 1 -r 16", 200);
  Mounted m(img);
  int made = 0;
  DWORD e = ERROR_SUCCESS;
  for (; made < 40 && e == ERROR_SUCCESS; ++made) e = WriteFile(m.fs, P({("F" + std::to_string(made) + ".TXT").c_str()}), "x");
  EXPECT_EQ(e, DWORD(ERROR_CANNOT_MAKE));
  EXPECT_EQ(made, 17);  // 16 made, the 17th refused
  img.Store(m.dev.Bytes());
  EXPECT_TRUE(img.Fsck());
}

// Folders grow by clusters as names are added, and long names spread over cluster ends.
TEST(FatFs, FoldersGrowAcrossClusters) {
  Image img("-F 16 -s 1", 4096);
  std::vector<std::string> names;
  {
    Mounted m(img);
    ASSERT_EQ(m.fs.MakeDir(P({"many"})), DWORD(ERROR_SUCCESS));
    for (int i = 0; i < 60; ++i) {
      names.push_back("A rather long file name number " + std::to_string(i) + ".mp3");
      ASSERT_EQ(WriteFile(m.fs, P({"many", names.back().c_str()}), Pattern(i, i)), DWORD(ERROR_SUCCESS));
    }
    // Deleting frees slots that the next long name takes again.
    ASSERT_EQ(m.fs.Delete(P({"many", names[5].c_str()})), DWORD(ERROR_SUCCESS));
    names.erase(names.begin() + 5);
    std::vector<Entry> list;
    ASSERT_EQ(m.fs.List(P({"many"}), &list), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(list.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(list[i].name, names[i]);
    img.Store(m.dev.Bytes());
  }
  ASSERT_TRUE(img.Fsck());
  EXPECT_EQ(img.Type("many/" + names.back()), Pattern(59, 59));
  EXPECT_EQ(img.Paths().size(), names.size() + 1);
}

// Rename and move keep the bytes; a folder moved elsewhere has its ".." follow.
TEST(FatFs, RenameAndMove) {
  Image img("-F 12 -s 2 -n PLAYER", 2048);
  {
    Mounted m(img);
    ASSERT_EQ(m.fs.MakeDir(P({"a"})), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(m.fs.MakeDir(P({"b"})), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(m.fs.MakeDir(P({"a", "inner folder"})), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(WriteFile(m.fs, P({"a", "inner folder", "song.mp3"}), Pattern(5000, 1)), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(WriteFile(m.fs, P({"readme.txt"}), "one"), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(WriteFile(m.fs, P({"other.txt"}), "two"), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(m.fs.Rename(P({"readme.txt"}), P({"other.txt"}), false), DWORD(ERROR_ALREADY_EXISTS));
    ASSERT_EQ(m.fs.Rename(P({"readme.txt"}), P({"other.txt"}), true), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(m.fs.Rename(P({"other.txt"}), P({"Other.TXT"}), false), DWORD(ERROR_SUCCESS));  // case only
    ASSERT_EQ(m.fs.Rename(P({"a", "inner folder"}), P({"b", "Moved Folder"}), false), DWORD(ERROR_SUCCESS));
    std::string got;
    ASSERT_EQ(ReadFile(m.fs, P({"b", "moved folder", "SONG.MP3"}), &got), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(got, Pattern(5000, 1));
    Entry e;
    ASSERT_EQ(m.fs.Stat(P({"other.txt"}), &e), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(e.name, "Other.TXT");
    img.Store(m.dev.Bytes());
  }
  ASSERT_TRUE(img.Fsck());
  EXPECT_EQ(img.Paths(), (std::set<std::string>{"a/", "b/", "b/Moved Folder/", "b/Moved Folder/song.mp3", "Other.TXT"}));
  EXPECT_EQ(img.Type("Other.TXT"), "one");
  EXPECT_EQ(img.Type("b/Moved Folder/song.mp3"), Pattern(5000, 1));
}

// Names as Windows writes them: upper-case 8.3 names get a short entry only; a name in one
// case per part gets case flags on the NT family and a long-name entry on 9x; any other
// name gets a long name and a generated short name, ~1, ~2, ... Both read right in mtools.
TEST(FatFs, NameCaseRulesOfEachFamily) {
  for (bool nt : {true, false}) {
    Image img("-F 12 -s 1", 1024);
    Mounted m(img, nt);
    for (const char* n : {"UPPER.TXT", "lower.txt", "Mixed.Txt", "BASE.lwr", "Long File Name.text", "Long File Nombre.text",
                          "a+b.txt", ".profile", "name with spaces", "x.tar.gz"})
      ASSERT_EQ(WriteFile(m.fs, P({n}), n), DWORD(ERROR_SUCCESS)) << n;
    std::vector<Entry> list;
    ASSERT_EQ(m.fs.List({}, &list), DWORD(ERROR_SUCCESS));
    std::map<std::string, std::string> shortOf;
    for (auto& e : list) shortOf[e.name] = e.shortName;
    EXPECT_EQ(shortOf["UPPER.TXT"], "UPPER.TXT");
    EXPECT_EQ(shortOf["lower.txt"], "LOWER.TXT");
    EXPECT_EQ(shortOf["Mixed.Txt"], "MIXED.TXT");
    EXPECT_EQ(shortOf["BASE.lwr"], "BASE.LWR");
    EXPECT_EQ(shortOf["Long File Name.text"], "LONGFI~1.TEX");
    EXPECT_EQ(shortOf["Long File Nombre.text"], "LONGFI~2.TEX");
    EXPECT_EQ(shortOf["a+b.txt"], "A_B~1.TXT");
    EXPECT_EQ(shortOf[".profile"], "PROFIL~1");
    EXPECT_EQ(shortOf["name with spaces"], "NAMEWI~1");
    EXPECT_EQ(shortOf["x.tar.gz"], "XTAR~1.GZ");
    // The long-name entries each family writes: count them in the raw root folder.
    const Layout& l = m.fs.layout();
    const uint8_t* root = m.dev.Bytes().data() + l.rootStart * l.bytesPerSector;
    int longEntries = 0;
    for (uint32_t i = 0; i < l.rootEntries && root[i * 32]; ++i) longEntries += root[i * 32 + 11] == 0x0F;
    // lower.txt and BASE.lwr: none on NT, one each on 9x.
    const int others = 1 + 2 + 2 + 1 + 1 + 2 + 1;
    EXPECT_EQ(longEntries, nt ? others : others + 2) << (nt ? "NT" : "9x");
    img.Store(m.dev.Bytes());
    ASSERT_TRUE(img.Fsck());
    for (auto& e : list) EXPECT_EQ(img.Type(e.name), e.name);
    EXPECT_EQ(img.Paths().count("lower.txt"), 1u);
  }
}

// The label lives in the root folder and in the boot sector; both change together.
TEST(FatFs, LabelInRootAndBootSector) {
  for (const char* args : {"-F 12 -n OLDNAME", "-F 16 -s 1 -n OLDNAME", "-F 32 -n OLDNAME", "-F 12"}) {
    Image img(args, std::string(args).find("32") != std::string::npos ? 40000 : 8192);
    {
      Mounted m(img);
      ASSERT_EQ(m.fs.SetLabel("New label"), DWORD(ERROR_SUCCESS));
      std::string label;
      ASSERT_EQ(m.fs.Label(&label), DWORD(ERROR_SUCCESS));
      EXPECT_EQ(label, "NEW LABEL");
      img.Store(m.dev.Bytes());
    }
    ASSERT_TRUE(img.Fsck()) << args;
    EXPECT_NE(img.Run("mlabel -s" + img.Drive() + "::").find("NEW LABEL"), std::string::npos) << args;
    const auto bytes = img.Load();
    const size_t off = std::string(args).find("32") != std::string::npos ? 71 : 43;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[off]), 11), "NEW LABEL  ") << args;
    {
      Mounted m(img);
      ASSERT_EQ(m.fs.SetLabel(""), DWORD(ERROR_SUCCESS));
      std::string label = "x";
      ASSERT_EQ(m.fs.Label(&label), DWORD(ERROR_SUCCESS));
      EXPECT_EQ(label, "");
      img.Store(m.dev.Bytes());
    }
    ASSERT_TRUE(img.Fsck()) << args;
  }
}

// Time stamps come from the clock the engine is given, in FAT's 2-second steps.
TEST(FatFs, TimeStampsFromTheClock) {
  Image img("-F 12", 1024);
  MemoryDevice dev(img.Load());
  int64_t now = Mounted::kNow + 12345678;  // 1.2345678 s later
  FileSystem fs(dev, {.localNow = [&] { return now; }});
  ASSERT_EQ(fs.Mount(), DWORD(ERROR_SUCCESS));
  ASSERT_EQ(WriteFile(fs, P({"t.txt"}), "x"), DWORD(ERROR_SUCCESS));
  Entry e;
  ASSERT_EQ(fs.Stat(P({"t.txt"}), &e), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(e.created, Mounted::kNow + 12300000);  // hundredths kept at creation
  EXPECT_EQ(e.written, Mounted::kNow);             // two-second steps
  EXPECT_EQ(e.accessed, Mounted::kNow - Mounted::kNow % (86400LL * 10000000));
  now += 3600LL * 10000000;
  ASSERT_EQ(WriteFile(fs, P({"t.txt"}), "y", OPEN_EXISTING), DWORD(ERROR_SUCCESS));
  ASSERT_EQ(fs.Stat(P({"t.txt"}), &e), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(e.created, Mounted::kNow + 12300000);
  EXPECT_EQ(e.written, Mounted::kNow + 3600LL * 10000000);
}

// SetSize grows with zeros and shrinks, giving clusters back.
TEST(FatFs, SetSizeGrowsWithZerosAndShrinks) {
  Image img("-F 16 -s 1", 4096);
  Mounted m(img);
  std::shared_ptr<File> f;
  bool existed;
  ASSERT_EQ(m.fs.Open(P({"sized.bin"}), {.read = true, .write = true, .disposition = CREATE_NEW}, &f, &existed),
            DWORD(ERROR_SUCCESS));
  uint32_t free0, free1, total, done;
  ASSERT_EQ(m.fs.FreeSpace(&free0, &total), DWORD(ERROR_SUCCESS));
  ASSERT_EQ(m.fs.Write(*f, 2000, "end", 3, &done), DWORD(ERROR_SUCCESS));  // past the end: a gap of zeros
  std::string got(2003, 'q');
  ASSERT_EQ(m.fs.Read(*f, 0, got.data(), 5000, &done), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(done, 2003u);
  EXPECT_EQ(got, std::string(2000, '\0') + "end");
  ASSERT_EQ(m.fs.SetSize(*f, 10000), DWORD(ERROR_SUCCESS));
  ASSERT_EQ(m.fs.FreeSpace(&free1, &total), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(free0 - free1, 20u);
  ASSERT_EQ(m.fs.SetSize(*f, 513), DWORD(ERROR_SUCCESS));
  ASSERT_EQ(m.fs.FreeSpace(&free1, &total), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(free0 - free1, 2u);
  ASSERT_EQ(m.fs.SetSize(*f, 0), DWORD(ERROR_SUCCESS));
  ASSERT_EQ(m.fs.FreeSpace(&free1, &total), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(free0, free1);
  f.reset();
  img.Store(m.dev.Bytes());
  EXPECT_TRUE(img.Fsck());
}

// The device goes away after each possible number of writes while a file is appended and a
// new one made: the file already there keeps its bytes, and what fsck.fat repairs (lost
// clusters, the size of the file being written) leaves a sound volume.
TEST(FatFs, UnplugDuringWritesLosesOnlyThatFile) {
  Image img("-F 12 -s 1 -n PLAYER", 1024);
  const std::string keep = Pattern(1500, 1);
  img.Mmd("DIR");
  img.Put("DIR/keep.bin", keep);
  const auto pristine = img.Load();
  for (int after = 0;; ++after) {
    MemoryDevice dev(pristine);
    FileSystem fs(dev, {.localNow = [] { return Mounted::kNow; }});
    ASSERT_EQ(fs.Mount(), DWORD(ERROR_SUCCESS));
    dev.failWritesAfter = after;
    DWORD e = WriteFile(fs, P({"DIR", "keep.bin"}), Pattern(700, 2), OPEN_ALWAYS);
    if (!e) e = WriteFile(fs, P({"DIR", "A new file with a long name.bin"}), Pattern(2100, 3), CREATE_NEW);
    if (!e) e = fs.MakeDir(P({"DIR", "Sub folder"}));
    if (!e) e = fs.Delete(P({"DIR", "A new file with a long name.bin"}));
    img.Store(dev.Bytes());
    auto r = Shell(fatcheck::FsckPath() + " -a " + Quote(img.path()));
    EXPECT_LE(r.status, 1) << r.output;
    EXPECT_TRUE(img.Fsck()) << "after " << after << " writes";
    const std::string got = img.Type("DIR/keep.bin");
    EXPECT_EQ(got.substr(0, keep.size()), keep) << "after " << after << " writes";
    if (e == ERROR_SUCCESS) {
      EXPECT_EQ(got, keep + Pattern(700, 2));
      break;
    }
    ASSERT_LT(after, 200);
  }
}

}  // namespace
}  // namespace avplat::fat
