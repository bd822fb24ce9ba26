// avdccdemo: the recovery download dialog on the simulated machine, drawn in this terminal
// and operated from the keyboard. A player in recovery mode is on the bus (unless
// --no-player: the dialog then waits for one, with Cancel); the machine's clock is paced to
// run about as fast as the real one.
//
//   avdccdemo [--os 98|2000] [--no-player] [--player-after SECONDS]
#include <afxwin.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "dialogs/DccDlg.h"
#include "platform/sched.h"
#include "recdrv_install.h"
#include "rig/rig.h"
#include "sample_download.h"
#include "term.h"

const DccDlgResources g_dccResources = {220, 1028, 1027, 206, 200, 201, 203, 204};
CWinApp theApp("Format Audio Player");

int main(int argc, char** argv) {
  avplat::OsIdentity os = avplat::OsIdentity::Win2000;
  bool player = true;
  int playerAfter = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--os" && i + 1 < argc) {
      std::string v = argv[++i];
      os = v == "98" ? avplat::OsIdentity::Win98 : avplat::OsIdentity::Win2000;
    } else if (a == "--no-player") {
      player = false;
    } else if (a == "--player-after" && i + 1 < argc) {
      playerAfter = atoi(argv[++i]);
    } else {
      fprintf(stderr, "usage: avdccdemo [--os 98|2000] [--no-player] [--player-after SECONDS]\n");
      return 2;
    }
  }
  rig::Stack stack(os);
  avrec::InstallRecoveryDriver(*avplat::Machine::Current());
  if (avrec::StartRecoveryDriver() != 0) {
    fprintf(stderr, "the recovery-mode driver does not start\n");
    return 1;
  }
  avplayer::PlayerSettings ps;
  ps.nandGeometry = avplayer::NandGeometry{0, 16, 64};
  ps.mode = avplayer::PlayerMode::Recovery;
  if (player && playerAfter == 0) stack.PlugPlayer(ps);
  g_recoveryFile = AV_SAMPLE_FIRMWARE_DIR "/7300/dcc.s";
  g_makeDccDownload = [] { return std::unique_ptr<DccDownload>(new SampleDownload()); };

  // Paces the virtual clock: this machine thread runs for a real 10 ms (time cannot move
  // meanwhile), then lets 10 ms of machine time pass.
  std::atomic<bool> done{false};
  HANDLE pacer = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        auto* d = static_cast<std::atomic<bool>*>(p);
        while (!*d) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          Sleep(10);
        }
        return 0;
      },
      &done, 0, nullptr);
  HANDLE plugger = nullptr;
  struct Plug {
    rig::Stack* stack;
    avplayer::PlayerSettings ps;
    int after;
  } plug{&stack, ps, playerAfter};
  if (player && playerAfter > 0)
    plugger = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
          auto* pl = static_cast<Plug*>(p);
          Sleep((DWORD)pl->after * 1000);
          pl->stack->PlugPlayer(pl->ps);
          return 0;
        },
        &plug, 0, nullptr);

  avuser::term::StartDisplay();
  INT_PTR r;
  {
    CDccDlg dlg;
    r = dlg.DoModal();
  }
  avuser::term::StopDisplay();
  done = true;
  WaitForSingleObject(pacer, INFINITE);
  CloseHandle(pacer);
  if (plugger) {
    WaitForSingleObject(plugger, INFINITE);
    CloseHandle(plugger);
  }
  printf("dialog result %d, download ok %d, drivers loaded %d\n", (int)r, (int)g_dccDownloadOk.load(),
         (int)g_dccDriversLoaded.load());
  return 0;
}
