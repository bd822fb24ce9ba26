// The window station's state and the machinery shared by the window manager's sources.
//
// Everything here is guarded by the machine lock (Scheduler::Lock()): the window table,
// the Z order, the thread queues and their timers, the controls' state. Window procedures
// always run without the lock; code takes a reference to a window (WindowRef) under the
// lock and calls out after dropping it.
#pragma once
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/handles.h"
#include "platform/kobjects.h"
#include "platform/sched.h"
#include "platform/user.h"

namespace avuser::detail {

using avuser::ControlInfo;
using avuser::ControlChange;
using avuser::MessageBoxRecord;
using avuser::PaintCall;
using avuser::WindowInfo;

using avplat::Nanos;
using avplat::Scheduler;
using avplat::ThreadCtx;

struct Window;
using WindowRef = std::shared_ptr<Window>;

struct WndClass {
  std::string name;
  WNDPROC proc = nullptr;
  UINT style = 0;
  int cbWndExtra = 0;
  HINSTANCE inst = nullptr;
  HICON icon = nullptr;
  HBRUSH background = nullptr;
  bool system = false;  // one of the built-in classes
};

// A control's own state; each control kind derives from it.
struct ControlState {
  virtual ~ControlState() = default;
};

struct DialogState {
  bool ended = false;
  INT_PTR result = 0;
  bool modal = false;
  bool messageBox = false;
  WORD defId = IDOK;
  HWND focusSaved = nullptr;
  HINSTANCE inst = nullptr;
  std::string templateName;
  WORD pointSize = 0;
  std::string font;
};

struct Window {
  HWND hwnd = nullptr;
  std::shared_ptr<WndClass> cls;
  WNDPROC proc = nullptr;
  DWORD style = 0;
  DWORD exStyle = 0;
  std::string text;
  HWND parent = nullptr;  // child windows
  HWND owner = nullptr;   // top-level windows
  std::vector<HWND> children;  // in creation order (the dialog's tab order)
  int id = 0;
  ThreadCtx* thread = nullptr;
  DWORD tid = 0;
  HINSTANCE inst = nullptr;
  RECT rect{};  // in the parent's client coordinates (screen for top-level windows)
  RECT dluRect{};  // the template's rectangle in dialog units, for windows from templates
  LONG_PTR userData = 0;
  std::vector<uint8_t> extra;  // cbWndExtra bytes (a dialog's DWLP_ values)
  std::map<std::string, HANDLE> props;
  HMENU sysMenu = nullptr;
  HMENU menu = nullptr;
  HICON iconBig = nullptr;
  HICON iconSmall = nullptr;
  HWND lastActivePopup = nullptr;
  bool destroyed = false;
  bool destroying = false;
  bool needsPaint = false;
  std::unique_ptr<DialogState> dlg;
  std::unique_ptr<ControlState> ctl;
};

struct SentMessage;

// A waitable view of a thread's queue: `sentOnly` answers only for sent messages, which a
// thread waiting for its own send's reply must still handle.
class QueueWake : public avplat::Waitable {
 public:
  QueueWake(struct ThreadQueue* q, bool sentOnly) : q_(q), sentOnly_(sentOnly) {}
  bool IsSignaledLocked(const ThreadCtx*) const override;
  std::string Describe() const override { return sentOnly_ ? "sent messages" : "the message queue"; }

 private:
  struct ThreadQueue* q_;
  bool sentOnly_;
};

struct Timer {
  HWND hwnd;
  UINT_PTR id;
  Nanos period;
  Nanos due;
  TIMERPROC proc;
};

struct ThreadQueue {
  explicit ThreadQueue(ThreadCtx* t) : thread(t), anyWake(this, false), sentWake(this, true) {}
  ThreadCtx* thread;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentMessage>> sent;
  bool quit = false;
  int quitCode = 0;
  std::vector<Timer> timers;
  UINT_PTR nextTimerId = 1;
  QueueWake anyWake;
  QueueWake sentWake;
  HWND focus = nullptr;
  HWND active = nullptr;
  HWND capture = nullptr;
  MSG current{};                // the message being handled (GetMessageTime)
  SentMessage* inSend = nullptr;  // the sent message being handled (InSendMessage)
  int pumping = 0;              // nested retrieval loops (GetMessage, PeekMessage)
};

class ReplyWake : public avplat::Waitable {
 public:
  bool done = false;
  bool IsSignaledLocked(const ThreadCtx*) const override { return done; }
  std::string Describe() const override { return what; }
  std::string what;
};

struct SentMessage {
  HWND hwnd;
  UINT msg;
  WPARAM wp;
  LPARAM lp;
  LRESULT result = 0;
  ThreadCtx* sender = nullptr;
  bool notify = false;  // SendNotifyMessage: nobody waits for the reply
  ReplyWake reply;
};

// The window station: every window of the machine and every thread's queue.
class Station {
 public:
  static Station& Get();
  std::mutex& Lock() { return Scheduler::Get().Lock(); }

  // Lookups; null for a handle that names no live window.
  WindowRef FindLocked(HWND h) const;
  WindowRef Find(HWND h);
  ThreadQueue& QueueLocked(ThreadCtx* t);
  ThreadQueue& CurrentQueueLocked() { return QueueLocked(Scheduler::Get().Current()); }
  ThreadQueue* QueueByIdLocked(DWORD tid);

  HWND NewHandleLocked() { return (HWND)(uintptr_t)(nextHandle_ += 4); }
  void SetHandleBaseLocked(uintptr_t base) {
    if (nextHandle_ < base) nextHandle_ = base;
  }
  void InsertLocked(const WindowRef& w);
  // A top-level window's title changed (the machine's other processes see it).
  void TitleChangedLocked(const WindowRef& w);
  void RemoveLocked(HWND h);
  std::map<uintptr_t, WindowRef>& AllLocked() { return windows_; }

  // Top-level windows, topmost first.
  std::vector<HWND>& ZOrderLocked() { return zorder_; }
  void BringToTopLocked(HWND h);

  HWND foreground = nullptr;
  std::map<std::string, std::shared_ptr<WndClass>> classes;  // keyed by upper-case name
  POINT cursor{0, 0};
  std::map<int, bool> keysDown;

  // State changes for the automation's waits and the display back-ends.
  void ChangedLocked();
  uint64_t Generation() const { return generation_; }
  // A waitable that is signalled once the windows changed after its creation.
  class ChangeWait : public avplat::Waitable {
   public:
    explicit ChangeWait(uint64_t seen) : seen_(seen) {}
    bool IsSignaledLocked(const ThreadCtx*) const override { return Station::Get().generation_ != seen_; }
    std::string Describe() const override { return "a change of the windows"; }

   private:
    uint64_t seen_;
  };
  void WatchLocked(ChangeWait* w) { watchers_.push_back(w); }
  void UnwatchLocked(ChangeWait* w) { watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), w), watchers_.end()); }

 private:
  std::map<uintptr_t, WindowRef> windows_;
  std::vector<HWND> zorder_;
  std::map<ThreadCtx*, std::unique_ptr<ThreadQueue>> queues_;
  uintptr_t nextHandle_ = 0x10000;
  uint64_t generation_ = 0;
  std::vector<ChangeWait*> watchers_;
};

inline Station& St() { return Station::Get(); }

// Messages of the window manager itself, never seen by a window procedure: another
// thread's EnableWindow and ShowWindow reach the window's own thread as these.
constexpr UINT WM_ENABLE_INTERNAL = 0x10001;
constexpr UINT WM_SHOW_INTERNAL = 0x10002;
constexpr UINT WM_CANCELMODE_INTERNAL = 0x10003;
constexpr UINT WM_PICK_INTERNAL = 0x10004;   // a combo box entry or tab the user picks (wParam: index)
constexpr UINT WM_INTERNAL_LAST = 0x1FFFF;
LRESULT HandleInternal(const WindowRef& w, UINT msg, WPARAM wp, LPARAM lp);

// Calls a window's procedure on the calling thread (which must own the window), without
// the machine lock.
LRESULT CallWindow(const WindowRef& w, UINT msg, WPARAM wp, LPARAM lp);
// Handles every message sent to the calling thread that is waiting.
void HandleSentMessages();
// The owning top-level window of a window (its root's owner chain stops at the root).
HWND RootLocked(HWND h);
// Records a control's state change for the back-ends and the automation.
void NoteControlLocked(const WindowRef& w, const char* what, const std::string& value);

// The built-in window classes (dialogs, controls, message boxes, property sheets).
void RegisterSystemClassesLocked(Station& st);
LRESULT CALLBACK ButtonProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK StaticProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK EditProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ComboProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ListBoxProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ProgressProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK TabProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ToolTipProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK DialogClassProc(HWND, UINT, WPARAM, LPARAM);

// A control's state as the automation and the back-ends read it (under the lock).
ControlInfo DescribeControlLocked(const WindowRef& w);

// Dialog templates.
HWND CreateDialogFromTemplate(HINSTANCE inst, const void* tmpl, size_t size, HWND parent, DLGPROC proc,
                              LPARAM param, bool modal, const char* name);
INT_PTR RunDialogLoop(HWND dlg);
std::string TemplateCaption(const void* bytes, size_t size);
const std::vector<uint8_t>* FindDialogTemplate(HMODULE m, LPCSTR name);

// The class name of a predefined class atom (0x80 Button ... 0x85 ComboBox), or null.
const char* ClassOfAtom(ULONG_PTR atom);

// Windows' case-insensitive compare of names and titles.
bool IEquals(const std::string& a, const std::string& b);
void SetErr(DWORD e);
std::string ResourceNameText(LPCSTR name);

}  // namespace avuser::detail
