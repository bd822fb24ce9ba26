// The recovery download dialog and its worker thread.
#include "dialogs/DccDlg.h"

#include "AvMp3.h"
#include "dccdownload/DccDownloader.h"
#include "sysinfo/SysInfo.h"

std::atomic<BYTE> g_dccIsWin95Or98{0};
std::atomic<BYTE> g_dccDownloadOk{0};
std::atomic<BYTE> g_dccDriversLoaded{0};

namespace {

// The system's recovery download behind the worker's seam: constructing it downloads.
class RecoveryDownload : public DccDownload {
 public:
  BOOL Succeeded() const override { return m_download.Succeeded(); }
  BOOL IsPlayerReady() override { return m_download.IsPlayerReady(); }

 private:
  CDccDownloader m_download;
};

std::unique_ptr<DccDownload> MakeRecoveryDownload() { return std::make_unique<RecoveryDownload>(); }

}  // namespace

std::unique_ptr<DccDownload> (*g_makeDccDownload)() = MakeRecoveryDownload;

namespace {

// What the worker asks the dialog's window to do (wParam of WM_DCC_UPDATE).
enum Update : WPARAM { kStatusText, kCancelButton, kForeground };
enum Text : LPARAM { kWaitText, kLoadingText, kDriversText, kFailureText, kNoDriversText, kTextCount };
constexpr UINT WM_DCC_UPDATE = WM_APP + 0x106;

}  // namespace

// Shared by the dialog and its worker, freed by whichever lets go last: the worker never
// touches the dialog object, and nothing it may still signal is closed under it.
struct CDccDlg::Shared {
  std::atomic<bool> cancel{false};
  HANDLE ended = nullptr;  // manual-reset: set by the worker as its last act
  HWND dialog = nullptr;   // reached only by PostMessage
  CString texts[kTextCount];
  ~Shared() {
    if (ended) CloseHandle(ended);
  }
  void Post(WPARAM what, LPARAM value) const { ::PostMessageA(dialog, WM_DCC_UPDATE, what, value); }
};

BEGIN_MESSAGE_MAP(CDccDlg, CDialog)
  ON_WM_TIMER()
  ON_WM_CLOSE()
  ON_MESSAGE(WM_DCC_UPDATE, OnWorkerUpdate)
END_MESSAGE_MAP()

CDccDlg::CDccDlg(CWnd* pParent) : CDialog(g_dccResources.templateId, pParent) {}

CDccDlg::~CDccDlg() = default;

void CDccDlg::DoDataExchange(CDataExchange* pDX) {
  CDialog::DoDataExchange(pDX);
  DDX_Control(pDX, (int)g_dccResources.progressId, m_progress);
  DDX_Control(pDX, (int)g_dccResources.statusId, m_status);
  DDX_Control(pDX, IDCANCEL, m_cancelBtn);
}

BOOL CDccDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  m_cancelBtn.EnableWindow(FALSE);
  m_cancelBtn.ShowWindow(SW_HIDE);

  m_shared = std::make_shared<Shared>();
  m_shared->ended = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  m_shared->dialog = m_hWnd;
  const UINT ids[kTextCount] = {g_dccResources.waitText, g_dccResources.loadingText, g_dccResources.driversText,
                                g_dccResources.failureText, g_dccResources.noDriversText};
  for (int i = 0; i < kTextCount; ++i) m_shared->texts[i].LoadString(ids[i]);
  m_hStop = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  m_lastPercent = 0;
  g_dccPercent = 0;
  g_dccIsWin95Or98 = IsWindows95Or98() ? 1 : 0;

  m_status.SetWindowText(m_shared->texts[kLoadingText]);
  SetTimer(DCC_TIMER_ID, 100, nullptr);
  if (!AfxBeginThread(&CDccDlg::DccThreadProc, new std::shared_ptr<Shared>(m_shared))) SetEvent(m_shared->ended);
  return TRUE;
}

INT_PTR CDccDlg::DoModal() {
  INT_PTR r = CDialog::DoModal();
  if (m_shared) {
    // The dialog has ended; its worker stops at its next look at the cancel flag (within
    // about a second, or after the download it is in), and the caller goes on only then.
    m_shared->cancel = true;
    WaitForSingleObject(m_shared->ended, INFINITE);
    m_shared.reset();
  }
  return r;
}

LRESULT CDccDlg::OnWorkerUpdate(WPARAM what, LPARAM value) {
  switch (what) {
    case kStatusText:
      if (value >= 0 && value < kTextCount) m_status.SetWindowText(m_shared->texts[value]);
      break;
    case kCancelButton:
      m_cancelBtn.EnableWindow(value != 0);
      m_cancelBtn.ShowWindow(value ? SW_SHOW : SW_HIDE);
      break;
    case kForeground: SetForegroundWindow(); break;
  }
  return 0;
}

void CDccDlg::OnTimer(UINT_PTR nIDEvent) {
  int percent = g_dccPercent;
  m_progress.SetPos(percent);
  bool cancel = m_shared && m_shared->cancel;
  if (m_shared && WaitForSingleObject(m_shared->ended, 0) == WAIT_TIMEOUT && !cancel && percent != m_lastPercent) {
    m_progress.SetPos(percent);
    m_lastPercent = percent;
  }
  if (g_dccDriversLoaded || cancel) {
    if (m_hStop) SetEvent(m_hStop);
    if (g_dccDriversLoaded) {
      StopWorker();
      EndDialog(0);
    }
  } else if (g_dccIsWin95Or98 && g_dccDownloadOk) {
    StopWorker();
    EndDialog(0);
  }
  CDialog::OnTimer(nIDEvent);
}

void CDccDlg::StopWorker() {
  if (!m_hStop) return;
  if (m_shared) m_shared->cancel = true;
  WaitForSingleObject(m_hStop, 1000);
  KillTimer(DCC_TIMER_ID);
  CloseHandle(m_hStop);
  m_hStop = nullptr;
}

void CDccDlg::OnClose() {
  StopWorker();
  // The close box ends the dialog in every phase, also while the Cancel button is
  // disabled (the default processing would refuse it then).
  OnCancel();
}

void CDccDlg::OnOK() {
  StopWorker();
  CDialog::OnOK();
}

void CDccDlg::OnCancel() {
  StopWorker();
  CDialog::OnCancel();
}

BOOL CDccDlg::PreTranslateMessage(MSG* pMsg) {
  // Escape ends the dialog in every phase, as the close box does.
  if (pMsg->message == WM_KEYDOWN && pMsg->wParam == VK_ESCAPE) {
    OnCancel();
    return TRUE;
  }
  return CDialog::PreTranslateMessage(pMsg);
}

UINT CDccDlg::DccThreadProc(LPVOID pParam) {
  std::shared_ptr<Shared> s = *static_cast<std::shared_ptr<Shared>*>(pParam);
  delete static_cast<std::shared_ptr<Shared>*>(pParam);

  bool ready = false;
  if (AvMp3OpenDriver(DEVICE_STATUS_RECOVERY)) {
    AvMp3CloseDriver();
    ready = true;
  } else {
    s->Post(kCancelButton, 1);
    s->Post(kStatusText, kWaitText);
    for (;;) {
      if (s->cancel) break;
      if (AvMp3OpenDriver(DEVICE_STATUS_RECOVERY)) {
        DEVICE_STATUS status = AvMp3GetDeviceStatus();
        AvMp3CloseDriver();
        if (status == DEVICE_STATUS_RECOVERY) {
          ready = true;
          break;
        }
        continue;  // another answer: at once again
      }
      Sleep(1000);
    }
    s->Post(kCancelButton, 0);
  }

  if (ready && !s->cancel) {
    s->Post(kStatusText, kLoadingText);
    std::unique_ptr<DccDownload> download = g_makeDccDownload ? g_makeDccDownload() : nullptr;
    if (download && download->Succeeded()) {
      s->Post(kStatusText, kDriversText);
      g_dccDownloadOk = 1;
      if (!g_dccIsWin95Or98) {
        // Once a second for up to 300 s; a cancel (the dialog has ended) stops the wait, so
        // that the caller's join is bounded.
        for (int i = 0; i < 300 && !s->cancel; ++i) {
          Sleep(1000);
          if (s->cancel) break;
          if (download->IsPlayerReady()) {
            g_dccDriversLoaded = 1;
            break;
          }
        }
        if (!g_dccDriversLoaded && !s->cancel) {
          s->Post(kStatusText, kNoDriversText);
          s->Post(kCancelButton, 1);
          s->Post(kForeground, 0);
        }
      }
    } else {
      s->Post(kStatusText, kFailureText);
      s->Post(kForeground, 0);
    }
    download.reset();
  }
  SetEvent(s->ended);
  return 0;
}
