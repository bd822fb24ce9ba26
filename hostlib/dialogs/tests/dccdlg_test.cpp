// The recovery download dialog end to end on the virtual clock: the simulated player in
// recovery mode behind the recovery-mode driver, a recovery download of the sample
// recovery file, the player coming back on its normal driver; the texts, the Cancel
// button and the bar as the user sees them; Cancel, Escape and the close box in every
// phase; the caller's next library call after the dialog.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <iterator>
#include <string>
#include <vector>

#include "AvMp3.h"
#include "dialogs/DccDlg.h"
#include "platform/handles.h"
#include "platform/sched.h"
#include "platform/user.h"
#include "recdrv_install.h"
#include "rig/rig.h"
#include "sample_download.h"

const DccDlgResources g_dccResources = {220, 1028, 1027, 206, 200, 201, 203, 204};
CWinApp theApp;

namespace {

namespace ua = avuser::automation;
using avplat::OsIdentity;
using avplayer::PlayerMode;
using avplayer::PlayerSettings;

constexpr int kStatus = 1027, kBar = 1028;
uint64_t NowMs() { return avplat::Scheduler::Get().Now() / avplat::kNsPerMs; }

class DccDialog : public rig::RigTestWithOs {
 protected:
  void SetUp() override {
    RigTestWithOs::SetUp();
    avrec::InstallRecoveryDriver(machine());
    ASSERT_EQ(avrec::StartRecoveryDriver(), 0);
    g_dccPercent = 0;
    g_dccIsWin95Or98 = 0;
    g_dccDownloadOk = 0;
    g_dccDriversLoaded = 0;
    g_recoveryFile = AV_SAMPLE_FIRMWARE_DIR "/7300/dcc.s";
    g_makeDccDownload = [] { return std::unique_ptr<DccDownload>(new SampleDownload()); };
    avuser::ClearControlLog();
    AtTearDown([this] {
      if (ui_) {
        ui_->Join();
        ui_.reset();
      }
      AvMp3CloseDriver();
    });
  }

  PlayerSettings RecoveryPlayer() {
    PlayerSettings s;
    s.nandGeometry = avplayer::NandGeometry{0, 16, 64};
    s.mode = PlayerMode::Recovery;
    return s;
  }

  // The dialog modally on a UI thread of the program, as a program's start shows it;
  // answers its window once it is up.
  HWND Start() {
    handlesBefore_ = avplat::OpenHandleCount();
    ui_ = std::make_unique<Thread>([this] {
      CDccDlg dlg;
      result_ = dlg.DoModal();
      returnedAtMs_ = NowMs();
      // The caller's next library call: the worker has ended, the connection is ours.
      nextCallOpens_ = AvMp3OpenDriver(DEVICE_STATUS_NORMAL) || AvMp3OpenDriver(DEVICE_STATUS_RECOVERY);
      if (nextCallOpens_) {
        // Nothing of the worker's is left to use or close this connection.
        Sleep(3000);
        connectionIntact_ = AvMp3GetDeviceStatus() != DEVICE_STATUS_FAILED;
      }
      AvMp3CloseDriver();
    });
    startMs_ = NowMs();
    HWND d = ua::WaitForWindow("Format Audio Player", 1000);
    EXPECT_TRUE(d);
    return d;
  }

  // Waits until the dialog is gone and DoModal has returned.
  void Finish(HWND d, DWORD withinMs) {
    EXPECT_TRUE(ua::WaitForGone(d, withinMs)) << "the dialog is still up";
    closedAtMs_ = NowMs();
    ui_->Join();
    ui_.reset();
    Sleep(10);  // the worker's thread object goes away after its last act
  }

  // The status texts in the order shown, by name.
  std::vector<std::string> Texts() {
    std::map<std::string, std::string> names;
    const std::pair<UINT, const char*> ids[] = {
        {206, "wait"}, {200, "loading"}, {201, "drivers"}, {203, "failure"}, {204, "no drivers"}};
    for (auto [id, name] : ids) {
      char buf[512];
      LoadStringA(nullptr, id, buf, sizeof buf);
      names[buf] = name;
    }
    std::vector<std::string> out;
    for (auto& c : avuser::ControlLog())
      if (c.id == kStatus && c.what == "text") {
        std::string n = names.count(c.value) ? names[c.value] : "'" + c.value + "'";
        if (out.empty() || out.back() != n) out.push_back(n);
      }
    return out;
  }
  std::vector<int> BarPositions() {
    std::vector<int> out;
    for (auto& c : avuser::ControlLog())
      if (c.id == kBar && c.what == "pos") out.push_back(std::stoi(c.value));
    return out;
  }
  bool CancelEverShown() {
    for (auto& c : avuser::ControlLog())
      if (c.id == IDCANCEL && c.what == "visible" && c.value == "1") return true;
    return false;
  }
  bool Win9x() const { return GetParam() == OsIdentity::Win98; }

  class Thread {
   public:
    explicit Thread(std::function<void()> body) : body_(std::move(body)) {
      h_ = CreateThread(nullptr, 0, [](LPVOID p) -> DWORD { static_cast<Thread*>(p)->body_(); return 0; }, this, 0,
                        nullptr);
    }
    void Join() {
      if (h_) {
        WaitForSingleObject(h_, INFINITE);
        CloseHandle(h_);
        h_ = nullptr;
      }
    }
    ~Thread() { Join(); }

   private:
    std::function<void()> body_;
    HANDLE h_ = nullptr;
  };

  std::unique_ptr<Thread> ui_;
  INT_PTR result_ = -7;
  uint64_t startMs_ = 0, returnedAtMs_ = 0, closedAtMs_ = 0;
  bool nextCallOpens_ = false;
  bool connectionIntact_ = false;
  size_t handlesBefore_ = 0;
};

TEST_P(DccDialog, RecoveryPlayerPresentDownloadsAndEndsAsTheFamilyDoes) {
  avplayer::Player& p = PlugPlayer(RecoveryPlayer());
  HWND d = Start();
  HWND cancel = ua::Control(d, IDCANCEL);
  EXPECT_FALSE(ua::Info(cancel).visible);
  EXPECT_FALSE(ua::Info(cancel).enabled);
  EXPECT_EQ(ua::Info(ua::Control(d, kBar)).kind, "progress");
  // Windows 98 closes after the download; 2000 waits for the player on its normal driver.
  Finish(d, 60000);
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(p.LastRecoveryVerdict(), "good");
  EXPECT_FALSE(CancelEverShown()) << "the device was there: no Cancel at any time";
  EXPECT_EQ(Texts(), (std::vector<std::string>{"loading", "drivers"}));
  std::vector<int> bar = BarPositions();
  ASSERT_FALSE(bar.empty());
  EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end()));
  EXPECT_EQ(bar.back(), 100);
  EXPECT_EQ(g_dccDownloadOk, 1);
  if (Win9x()) {
    EXPECT_EQ(g_dccIsWin95Or98, 1);
    EXPECT_EQ(g_dccDriversLoaded, 0) << "95/98 does not wait for the drivers";
  } else {
    EXPECT_EQ(g_dccIsWin95Or98, 0);
    EXPECT_EQ(g_dccDriversLoaded, 1);
    EXPECT_EQ(p.Mode(), PlayerMode::Normal);
  }
  EXPECT_LE(returnedAtMs_ - closedAtMs_, 1100u);
  EXPECT_TRUE(nextCallOpens_);
  EXPECT_EQ(avplat::OpenHandleCount(), handlesBefore_) << avplat::DescribeOpenHandles();
}

TEST_P(DccDialog, PlayerEnteringRecoveryModeLaterIsWaitedForWithCancelOffered) {
  HWND d = Start();
  HWND cancel = ua::Control(d, IDCANCEL);
  ASSERT_TRUE(ua::WaitUntil([&] { return ua::Info(cancel).visible && ua::Info(cancel).enabled; }, 2000));
  EXPECT_TRUE(ua::Info(cancel).kind == "default");
  Sleep(5000);
  PlugPlayer(RecoveryPlayer());
  ASSERT_TRUE(ua::WaitUntil([&] { return !ua::Info(cancel).visible; }, 3000));
  EXPECT_FALSE(ua::Info(cancel).enabled);
  Finish(d, 60000);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"loading", "wait", "loading", "drivers"}));
  EXPECT_EQ(g_dccDownloadOk, 1);
  EXPECT_EQ(g_dccDriversLoaded, Win9x() ? 0 : 1);
}

TEST_P(DccDialog, CancelWhileWaitingForRecoveryModeEndsWithoutADownload) {
  avplayer::Player& normal = PlugPlayer(PlayerSettings{});  // a player, but not in recovery mode
  HWND d = Start();
  HWND cancel = ua::Control(d, IDCANCEL);
  ASSERT_TRUE(ua::WaitUntil([&] { return ua::Info(cancel).visible; }, 2000));
  Sleep(3000);
  uint64_t clicked = NowMs();
  ASSERT_TRUE(ua::Click(cancel));
  Finish(d, 2000);
  // The stop event is signalled only by the timer of the blocked thread: a full second.
  EXPECT_GE(closedAtMs_ - clicked, 1000u);
  EXPECT_LE(closedAtMs_ - clicked, 1200u);
  EXPECT_LE(returnedAtMs_ - clicked, 2200u) << "the worker leaves its loop within about a second";
  EXPECT_EQ(result_, IDCANCEL);
  EXPECT_EQ(normal.RecoveryAttempts(), 0u);
  EXPECT_EQ(g_dccDownloadOk, 0);
  EXPECT_TRUE(nextCallOpens_);
  EXPECT_EQ(avplat::OpenHandleCount(), handlesBefore_) << avplat::DescribeOpenHandles();
}

// Escape and the close box in every phase end the dialog within about a second; the
// caller's DoModal returns once the worker has ended, and its next call works.
struct Interruption {
  const char* name;
  const char* phase;  // "waiting", "download", "driver wait"
  bool closeBox;
};


TEST_P(DccDialog, EscapeAndTheCloseBoxEndTheDialogInEveryPhaseAndTheWorkerEndsBounded) {
  const Interruption cases[] = {{"escape while waiting", "waiting", false},
                                {"close box while waiting", "waiting", true},
                                {"escape in the download", "download", false},
                                {"close box in the download", "download", true},
                                {"escape in the driver wait", "driver wait", false},
                                {"close box in the driver wait", "driver wait", true}};
  size_t total = 0;
  for (const Interruption& c : cases) {
    if (Win9x() && std::string(c.phase) == "driver wait") continue;  // 95/98 has no driver wait
    SCOPED_TRACE(c.name);
    avuser::ClearControlLog();
    g_dccDownloadOk = 0;
    g_dccDriversLoaded = 0;
    std::string phase = c.phase;
    PlayerSettings s = RecoveryPlayer();
    s.recoveryOffBusNs = 1000ull * 1000 * avplat::kNsPerMs;  // the player stays away 1000 s
    const size_t first = total;
    auto plug = [&](PlayerSettings ps) -> avplayer::Player& {
      ++total;
      return PlugPlayer(ps);
    };
    avplayer::Player* p = phase == "waiting" ? nullptr : &plug(s);
    HWND d = Start();
    if (phase == "waiting") {
      ASSERT_TRUE(ua::WaitUntil([&] { return ua::Info(ua::Control(d, IDCANCEL)).visible; }, 2000));
      Sleep(2500);
    } else if (phase == "download") {
      ASSERT_TRUE(ua::WaitUntil([&] { int pos = ua::Info(ua::Control(d, kBar)).pos; return pos > 15 && pos < 100; },
                                10000));
      // A normal player for the caller's next call: the worker, mid-download, holds the
      // connection to the recovery player until its download ends.
      plug(PlayerSettings{});
    } else {
      ASSERT_TRUE(ua::WaitUntil([&] { return g_dccDownloadOk == 1; }, 20000));
      Sleep(30000);
    }
    uint64_t at = NowMs();
    ASSERT_TRUE(c.closeBox ? ua::CloseBox(d) : ua::PressKey(d, VK_ESCAPE));
    Finish(d, 3000);
    EXPECT_LE(closedAtMs_ - at, 1200u);
    // The worker: a second at most while it waits, the rest of the download when in it.
    EXPECT_LE(returnedAtMs_ - at, phase == "download" ? 10000u : 2300u);
    EXPECT_EQ(result_, IDCANCEL);
    if (phase == "download") {
      EXPECT_TRUE(nextCallOpens_);
      EXPECT_TRUE(connectionIntact_);
    }
    if (phase == "download") EXPECT_EQ(p->LastRecoveryVerdict(), "good") << "the download ran to its end";
    EXPECT_EQ(g_dccDriversLoaded, 0);
    EXPECT_EQ(avplat::OpenHandleCount(), handlesBefore_) << avplat::DescribeOpenHandles();
    // Each case plugs its own players; the unplugged ones stay in the rig's list.
    for (size_t i = first; i < total; ++i) UnplugPlayer(i);
  }
}

TEST_P(DccDialog, PlayerThatDoesNotComeBackGetsTheNoDriversTextAfter300Seconds) {
  if (Win9x()) GTEST_SKIP() << "95/98 does not wait for the player";
  PlayerSettings s = RecoveryPlayer();
  s.recoveryOffBusNs = 10000ull * 1000 * avplat::kNsPerMs;
  PlugPlayer(s);
  HWND d = Start();
  HWND cancel = ua::Control(d, IDCANCEL);
  ASSERT_TRUE(ua::WaitUntil([&] { return ua::Info(cancel).visible; }, 400000));
  uint64_t shown = NowMs();
  EXPECT_GE(shown - startMs_, 300000u);
  EXPECT_LE(shown - startMs_, 320000u);
  EXPECT_TRUE(ua::Info(cancel).enabled);
  EXPECT_EQ(GetForegroundWindow(), d);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"loading", "drivers", "no drivers"}));
  EXPECT_EQ(g_dccDriversLoaded, 0);
  ASSERT_TRUE(ua::Click(cancel));
  Finish(d, 2000);
  EXPECT_EQ(result_, IDCANCEL);
}

TEST_P(DccDialog, FailedDownloadShowsTheFailureTextWithoutAButtonAndEscapeCloses) {
  avplayer::Player& p = PlugPlayer(RecoveryPlayer());
  g_recoveryFile = "/nonexistent/dcc.s";
  HWND d = Start();
  ASSERT_TRUE(ua::WaitUntil([&] { return Texts().size() == 2; }, 5000));
  Sleep(2000);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"loading", "failure"}));
  EXPECT_TRUE(IsWindow(d)) << "the dialog stays open";
  EXPECT_FALSE(ua::Info(ua::Control(d, IDCANCEL)).visible);
  EXPECT_EQ(GetForegroundWindow(), d);
  EXPECT_EQ(p.RecoveryAttempts(), 0u);
  ASSERT_TRUE(ua::PressKey(d, VK_ESCAPE));
  Finish(d, 2000);
  EXPECT_EQ(g_dccDownloadOk, 0);
  EXPECT_TRUE(nextCallOpens_);
}

TEST_P(DccDialog, DeviceReportingNormalStatusIsAskedAgainAtOnceUntilCancel) {
  // The recovery name opens only for a player in recovery mode; a normal player leaves the
  // loop polling once a second. The loop ends on Cancel and nothing is downloaded.
  PlugPlayer(PlayerSettings{});
  HWND d = Start();
  HWND cancel = ua::Control(d, IDCANCEL);
  ASSERT_TRUE(ua::WaitUntil([&] { return ua::Info(cancel).visible && Texts().size() == 2; }, 2000));
  Sleep(3000);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"loading", "wait"}));
  ASSERT_TRUE(ua::PressKey(d, VK_ESCAPE));
  Finish(d, 2000);
  EXPECT_EQ(g_dccDownloadOk, 0);
}

const auto kSystems = ::testing::Values(OsIdentity::Win98, OsIdentity::Win2000);
INSTANTIATE_TEST_SUITE_P(Os, DccDialog, kSystems, avplat::testing::OsParamName);

}  // namespace
