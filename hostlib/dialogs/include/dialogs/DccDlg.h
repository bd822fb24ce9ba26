// The recovery download dialog: shown while a player in recovery mode gets its recovery
// firmware. It waits (with Cancel) until the recovery device opens, runs the download on a
// worker thread, shows its progress and, except on Windows 95/98, waits up to 300 s for
// the player to come back on its normal driver. Programs read the outcome from the flags.
//
// The dialog and its worker share a reference-counted block (flags, texts, the "ended"
// event); the worker reaches the window only by posting it private messages, which go
// nowhere once the window is gone. DoModal returns once the worker has ended: the caller's
// next device library call never meets the worker's connection.
#pragma once
#include <afxwin.h>
#include <afxcmn.h>

#include <atomic>
#include <memory>

// Process-wide outcome flags, all clear at program start.
extern std::atomic<int> g_dccPercent;           // the download's progress, 0..100 (written by the download)
extern std::atomic<BYTE> g_dccIsWin95Or98;      // set by the dialog's initialisation
extern std::atomic<BYTE> g_dccDownloadOk;       // 1 after a successful download
extern std::atomic<BYTE> g_dccDriversLoaded;    // 1 when the player came back in normal mode

// The program's resource ids for its copy of the dialog.
struct DccDlgResources {
  UINT templateId;
  UINT progressId;
  UINT statusId;
  UINT waitText, loadingText, driversText, failureText, noDriversText;
};
extern const DccDlgResources g_dccResources;  // defined by each program

// The recovery download the worker runs: constructing it performs the whole download
// (the recovery firmware download module); the dialog then asks whether it succeeded and,
// once a second, whether the player is back.
class DccDownload {
 public:
  virtual ~DccDownload() = default;
  virtual BOOL Succeeded() const = 0;
  virtual BOOL IsPlayerReady() = 0;
};
// The recovery download the worker creates: CDccDownloader unless a program or test sets
// another.
extern std::unique_ptr<DccDownload> (*g_makeDccDownload)();

constexpr UINT_PTR DCC_TIMER_ID = 3000;

class CDccDlg : public CDialog {
 public:
  explicit CDccDlg(CWnd* pParent = nullptr);
  ~CDccDlg() override;
  // The modal dialog; returns once the dialog has ended and its worker with it.
  INT_PTR DoModal() override;

  struct Shared;  // what the dialog and its worker share

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;
  BOOL PreTranslateMessage(MSG* pMsg) override;
  afx_msg void OnTimer(UINT_PTR nIDEvent);
  afx_msg void OnClose();
  afx_msg LRESULT OnWorkerUpdate(WPARAM what, LPARAM value);
  void StopWorker();
  static UINT DccThreadProc(LPVOID pParam);
  DECLARE_MESSAGE_MAP()

  HANDLE m_hStop = nullptr;  // non-null: the dialog has not been stopped yet
  int m_lastPercent = 0;
  CProgressCtrl m_progress;
  CStatic m_status;
  CButton m_cancelBtn;
  std::shared_ptr<Shared> m_shared;
};
