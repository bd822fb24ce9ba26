// avfwgen: writes synthetic firmware files (see README.md for the command line).
#include <fwgen/fwgen.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

// Shared by --help, which prints it to stdout, and Fail, which prints it to stderr after the
// error.
const char* kUsage =
    "usage:\n"
    "  avfwgen set  --chip 7300|7310 --out DIR [--size NAME=BYTES]... [--versions NAME=V0,V1,V2,V3]...\n"
    "               [--ppd NAME[=BYTES]]... [--seed N]\n"
    "  avfwgen srec --out FILE [--spaces DIGITS] [--address A] [--words N] [--record-words N] [--seed N]\n"
    "               [--versions V0,V1,V2,V3 | --no-versions] [--header TEXT] [--lf] [--lower]\n"
    "               [--bad-checksum 0|1|9|5|7] [--truncate] [--noise]\n"
    "  avfwgen raw  --out FILE --bytes N [--seed N] [--versions V0,V1,V2,V3 | --no-trailer]\n"
    "  avfwgen ppd  --out FILE --bytes N [--seed N]\n";

// Exits with status 2 for a command-line mistake, while file-system failures exit with 1, so a
// script can tell them apart. Because it never returns, callers use it in the middle of a check
// and carry on as if the input were valid.
[[noreturn]] void Fail(const std::string& message) {
  std::cerr << "avfwgen: " << message << "\n" << kUsage;
  std::exit(2);
}

// Base 0 lets the user write decimal, 0x hex or octal with a leading 0: "0x10" is 16 and "010" is
// 8. errno is cleared first because strtoul sets it on overflow but does not reset it on success.
// The test for '-' is needed because strtoul accepts a minus sign and wraps the value around to a
// large positive one. `max` is inclusive and there is no lower limit, so a caller that cannot take
// 0 checks for it.
unsigned long Number(const std::string& text, unsigned long max, const char* what) {
  errno = 0;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || errno != 0 || v > max || text[0] == '-') Fail(std::string("bad ") + what + ": " + text);
  return v;
}

// Takes exactly four numbers, each 0 to 0xFFFF: "1,2,3,0x10" gives {1, 2, 3, 16}.
fwgen::Versions ParseVersions(const std::string& text) {
  fwgen::Versions v{};
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t comma = text.find(',', pos);
    // The first three numbers must be followed by a comma and the fourth must not, so "1,2,3"
    // fails at i = 2 and "1,2,3,4,5" at i = 3.
    if ((i < 3) != (comma != std::string::npos)) Fail("versions need four numbers V0,V1,V2,V3: " + text);
    // For the last number `comma` is npos; the count is then larger than what is left, and substr
    // stops at the end of the text.
    v[i] = static_cast<uint16_t>(Number(text.substr(pos, comma - pos), 0xFFFF, "version word"));
    pos = comma + 1;
  }
  return v;
}

// Splits at the first '=', so a later one stays in the value. Without a required value, "NAME" and
// "NAME=" both give an empty second part, and the caller cannot tell them apart.
std::pair<std::string, std::string> SplitAssignment(const std::string& text, bool valueRequired) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos) {
    if (valueRequired) Fail("expected NAME=VALUE: " + text);
    return {text, ""};
  }
  return {text.substr(0, eq), text.substr(eq + 1)};
}

// Binary mode keeps the line ends exactly as generated. A failed open needs no test of its own:
// the write then does nothing and the stream is still in its failed state at the check.
void Write(const std::filesystem::path& path, const fwgen::Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) {
    std::cerr << "avfwgen: cannot write " << path << "\n";
    std::exit(1);
  }
}

// A cursor over argv. Next and Value advance the same index, so a value that has been taken is not
// read again as an option. Value takes whatever comes next, even text that starts with "--".
class Args {
 public:
  Args(int argc, char** argv, int first) : argc_(argc), argv_(argv), i_(first) {}
  bool Next(std::string* option) {
    if (i_ >= argc_) return false;
    *option = argv_[i_++];
    return true;
  }
  std::string Value(const std::string& option) {
    if (i_ >= argc_) Fail(option + " needs a value");
    return argv_[i_++];
  }

 private:
  int argc_;
  char** argv_;
  int i_;
};

// Options that name a file add to a list and may be repeated; for --chip, --out and --seed the
// last one given wins. File names are not checked here but by MakeFileSet.
int RunSet(Args& args) {
  fwgen::SetOptions options;
  std::string out;
  bool haveChip = false;
  std::string option;
  while (args.Next(&option)) {
    if (option == "--chip") {
      options.chipModel = static_cast<int>(Number(args.Value(option), 0xFFFFFFFF, "chip model"));
      // Also turns away numbers too large for int, which the cast above has changed.
      if (options.chipModel != 7300 && options.chipModel != 7310) Fail("chip model must be 7300 or 7310");
      haveChip = true;
    } else if (option == "--out") {
      out = args.Value(option);
    } else if (option == "--size") {
      auto [name, value] = SplitAssignment(args.Value(option), true);
      options.sizes.emplace_back(name, Number(value, 0x7FFFFFFF, "size"));
    } else if (option == "--versions") {
      auto [name, value] = SplitAssignment(args.Value(option), true);
      options.versions.emplace_back(name, ParseVersions(value));
    } else if (option == "--ppd") {
      auto [name, value] = SplitAssignment(args.Value(option), false);
      // A companion named without a size gets 192 bytes.
      options.ppd.emplace_back(name, value.empty() ? 192 : Number(value, 0x7FFFFFFF, "ppd size"));
    } else if (option == "--seed") {
      options.seed = static_cast<uint32_t>(Number(args.Value(option), 0xFFFFFFFF, "seed"));
    } else {
      Fail("unknown option " + option);
    }
  }
  if (!haveChip || out.empty()) Fail("set needs --chip and --out");
  std::string error;
  const auto files = fwgen::MakeFileSet(options, &error);
  // An empty result means the options were refused, with the reason in `error`. This comes before
  // the directory is created, so a refused command leaves nothing on disk.
  if (files.empty()) Fail(error);
  std::error_code ec;
  // The error_code form reports failure without throwing, and a directory that already exists is
  // not an error.
  std::filesystem::create_directories(out, ec);
  if (ec) {
    std::cerr << "avfwgen: cannot create " << out << ": " << ec.message() << "\n";
    return 1;
  }
  // Write exits the program at the first failure, so files written before it remain.
  for (const auto& [name, data] : files) Write(std::filesystem::path(out) / name, data);
  return 0;
}

int RunSrec(Args& args) {
  fwgen::DspFileOptions o;
  std::string out, option;
  while (args.Next(&option)) {
    if (option == "--out") {
      out = args.Value(option);
    } else if (option == "--spaces") {
      o.memorySpaces = args.Value(option);
      // The cast matters because isxdigit is undefined for negative char values.
      for (char c : o.memorySpaces)
        if (!std::isxdigit(static_cast<unsigned char>(c))) Fail("memory-space digits are hex digits: " + o.memorySpaces);
    } else if (option == "--address") {
      o.loadAddress = static_cast<uint16_t>(Number(args.Value(option), 0xFFFF, "address"));
    } else if (option == "--words") {
      o.words = Number(args.Value(option), 0x3FFFFFFF, "word count");
    } else if (option == "--record-words") {
      // A record's count byte covers address, data and checksum and cannot exceed 255: 84 words of
      // 3 bytes are 252, plus 2 address bytes and 1 checksum byte.
      o.wordsPerRecord = Number(args.Value(option), 84, "words per record");
      if (o.wordsPerRecord == 0) Fail("words per record must be 1 to 84");
    } else if (option == "--seed") {
      o.seed = static_cast<uint32_t>(Number(args.Value(option), 0xFFFFFFFF, "seed"));
    } else if (option == "--versions") {
      o.versions = ParseVersions(args.Value(option));
    } else if (option == "--no-versions") {
      // Nothing sets this back, so a --versions given later does not turn the versions on again.
      o.withVersions = false;
    } else if (option == "--header") {
      o.header = args.Value(option);
      // The same 255-byte record limit as for data: 252 characters, 2 address bytes and the
      // checksum.
      if (o.header.size() > 252) Fail("header text is at most 252 characters");
    } else if (option == "--lf") {
      o.lineEnd = "\n";
    } else if (option == "--lower") {
      o.lowerCase = true;
    } else if (option == "--bad-checksum") {
      const std::string t = args.Value(option);
      // The length test must come first: for an empty argument t[0] is '\0', and strchr would find
      // that at the end of its list.
      if (t.size() != 1 || std::strchr("01957", t[0]) == nullptr) Fail("--bad-checksum takes 0, 1, 9, 5 or 7");
      o.badChecksum = t[0];
    } else if (option == "--truncate") {
      o.truncateEnd = true;
    } else if (option == "--noise") {
      o.noise = true;
    } else {
      Fail("unknown option " + option);
    }
  }
  if (out.empty()) Fail("srec needs --out");
  const std::string text = fwgen::MakeDspFile(o);
  Write(out, fwgen::Bytes(text.begin(), text.end()));
  return 0;
}

// One loop serves both commands. With `raw` false the two version options fall through to the
// unknown-option error.
int RunRawOrPpd(Args& args, bool raw) {
  std::string out, option;
  size_t bytes = 0;
  // `haveBytes` keeps an explicit "--bytes 0" apart from a missing --bytes.
  bool haveBytes = false, trailer = true;
  uint32_t seed = 1;
  fwgen::Versions versions = {1, 0, 1, 0};
  while (args.Next(&option)) {
    if (option == "--out") {
      out = args.Value(option);
    } else if (option == "--bytes") {
      bytes = Number(args.Value(option), 0x7FFFFFFF, "byte count");
      haveBytes = true;
    } else if (option == "--seed") {
      seed = static_cast<uint32_t>(Number(args.Value(option), 0xFFFFFFFF, "seed"));
    } else if (raw && option == "--versions") {
      versions = ParseVersions(args.Value(option));
    } else if (raw && option == "--no-trailer") {
      trailer = false;
    } else {
      Fail("unknown option " + option);
    }
  }
  if (out.empty() || !haveBytes) Fail("needs --out and --bytes");
  Write(out, raw ? fwgen::MakeRawFile(bytes, seed, trailer, versions) : fwgen::MakePpdFile(bytes, seed));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Fail("no command");
  const std::string command = argv[1];
  // Options start at index 2, after the program name and the command.
  Args args(argc, argv, 2);
  if (command == "set") return RunSet(args);
  if (command == "srec") return RunSrec(args);
  if (command == "raw") return RunRawOrPpd(args, true);
  if (command == "ppd") return RunRawOrPpd(args, false);
  if (command == "--help" || command == "-h") {
    std::cout << kUsage;
    return 0;
  }
  Fail("unknown command " + command);
}
