// The terminal back-end draws the recovery dialog in a pseudo-terminal of 80 x 24 and takes
// its keys: the demonstration program runs on a pty, the test reads the screen it draws and
// presses Escape, which ends the dialog.
#include <gtest/gtest.h>

#include <pty.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

// What the terminal shows, with the escape sequences taken out.
std::string Plain(const std::string& raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == 0x1b) {
      // CSI: ESC [ ... final byte; other sequences: ESC and one byte (or a charset pair).
      if (i + 1 < raw.size() && raw[i + 1] == '[') {
        i += 2;
        while (i < raw.size() && !(raw[i] >= 0x40 && raw[i] <= 0x7e)) ++i;
      } else if (i + 1 < raw.size() && (raw[i + 1] == '(' || raw[i + 1] == ')')) {
        i += 2;
      } else {
        ++i;
      }
      continue;
    }
    out += raw[i];
  }
  return out;
}

class Pty {
 public:
  explicit Pty(std::vector<std::string> args) {
    struct winsize ws {};
    ws.ws_row = 24;
    ws.ws_col = 80;
    pid_ = forkpty(&fd_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      setenv("TERM", "xterm", 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Pty() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  // Reads until `want` shows on the screen or `seconds` pass.
  bool WaitFor(const std::string& want, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (Plain(raw_).find(want) != std::string::npos) return true;
      struct pollfd p {fd_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buf[4096];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) break;
        raw_.append(buf, (size_t)n);
      }
    }
    return Plain(raw_).find(want) != std::string::npos;
  }
  void Send(const std::string& keys) { ASSERT_EQ(write(fd_, keys.data(), keys.size()), (ssize_t)keys.size()); }
  int Exit(int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
      WaitFor("\x01never", 0);
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(100000);
    }
    return -2;
  }
  std::string Screen() const { return Plain(raw_); }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
  std::string raw_;
};

TEST(TerminalDisplay, DrawsTheRecoveryDialogInAPtyAndTakesItsKeys) {
  Pty pty({AV_DCCDEMO, "--no-player"});
  ASSERT_TRUE(pty.WaitFor("Format Audio Player", 20)) << pty.Screen();
  EXPECT_TRUE(pty.WaitFor("Please place your MP3", 20)) << pty.Screen();
  EXPECT_TRUE(pty.WaitFor("[<Cancel>]", 20)) << "the default button, marked" << pty.Screen();
  EXPECT_TRUE(pty.WaitFor("0%", 5)) << "the progress bar" << pty.Screen();
  EXPECT_TRUE(pty.WaitFor("Esc cancel", 5));
  // Escape ends the dialog; on a loaded machine a key can reach the terminal before the
  // program reads keys, so it is pressed again until the dialog is gone.
  bool ended = false;
  for (int i = 0; i < 10 && !ended; ++i) {
    pty.Send("\x1b");
    ended = pty.WaitFor("dialog result 2, download ok 0", 3);
  }
  EXPECT_TRUE(ended) << pty.Screen();
  EXPECT_EQ(pty.Exit(20), 0);
}

}  // namespace
