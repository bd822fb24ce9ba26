// The window manager seen from outside the programs: what the display back-ends draw,
// what tests and scripts read and drive (as UI automation drives Windows programs), the
// record of message boxes and control changes, and the registration of a module's
// resources.
//
// Reading never blocks: it takes a snapshot of the window station under the machine lock.
// Driving posts messages, as input does, so a click never waits for the program; the waits
// run on the machine's clock (on the virtual clock a wait with a time-out costs no real
// time).
#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace avuser {

struct ControlInfo {
  HWND hwnd = nullptr;
  int id = 0;
  std::string className;  // "Button", "Static", "Edit", "ComboBox", "msctls_progress32", ...
  // "push", "default", "check", "radio", "group", "static", "icon", "edit", "combo", "list",
  // "progress", "tab", "tooltip", "dialog" (a property page), or "window".
  std::string kind;
  std::string text;
  DWORD style = 0;
  bool visible = false;  // the control and every parent up to its top-level window
  bool enabled = false;
  bool focused = false;
  int check = 0;                    // check boxes and radio buttons
  int pos = 0, low = 0, high = 0;   // progress bars
  std::vector<std::string> items;   // combo boxes, list boxes and tabs
  int selected = -1;                // their selection
  RECT rect{};                      // in dialog units of the top-level window's client area
};

struct WindowInfo {
  HWND hwnd = nullptr;
  std::string title;
  std::string className;
  DWORD threadId = 0;
  HWND owner = nullptr;
  bool visible = false;
  bool enabled = false;
  bool iconic = false;
  bool foreground = false;
  bool messageBox = false;
  RECT rect{};
  std::vector<ControlInfo> controls;  // every descendant, in creation order
};

// The top-level windows, topmost first (the order FindWindowA searches).
std::vector<WindowInfo> TopLevelWindows();
// One window as the back-ends see it; false when `h` names no window.
bool DescribeWindow(HWND h, WindowInfo* out);
bool DescribeControl(HWND h, ControlInfo* out);
// Changes at every state change the back-ends draw: a redraw can wait for it to move.
uint64_t ChangeCount();

// ---- message boxes ----------------------------------------------------------------------

struct MessageBoxRecord {
  std::string text;
  std::string caption;
  UINT flags = 0;
  HWND owner = nullptr;  // the owner as the program passed it
  DWORD threadId = 0;
  HWND box = nullptr;
  int answer = 0;  // 0 while the box is up
  uint64_t shownAtMs = 0, answeredAtMs = 0;
};
std::vector<MessageBoxRecord> MessageBoxLog();
void ClearMessageBoxLog();
// Called as each box appears; a nonzero answer (IDOK, IDYES, ...) closes it with that
// answer at once, zero leaves it up for the automation or the terminal's user.
void SetMessageBoxResponder(std::function<int(const MessageBoxRecord&)> responder);

// ---- control changes --------------------------------------------------------------------

struct ControlChange {
  uint64_t atMs = 0;
  HWND hwnd = nullptr;
  int id = 0;
  std::string what;  // "text", "enabled", "visible", "check", "pos", "selected"
  std::string value;
};
std::vector<ControlChange> ControlLog();
void ClearControlLog();

// ---- input state ------------------------------------------------------------------------

void SetKeyDown(int vk, bool down);  // GetAsyncKeyState, GetKeyState
void SetCursorScreenPos(POINT pt);   // GetCursorPos

// ---- resources --------------------------------------------------------------------------

// Registers the bytes of a compiled resource file (the binary .res format that windres
// writes) as the resources of `module`; FindResourceA and the functions over it then read
// them as Windows reads a module's resources. A program's resources are registered by the
// object that av_embed_resources adds to it, as the program's own module.
void RegisterResources(HMODULE module, const void* resFile, size_t size);
// The module that owns the program's resources (GetModuleHandleA(NULL)).
HMODULE ProgramModule();

// ---- the recording device context -------------------------------------------------------

struct PaintCall {
  HWND hwnd = nullptr;
  std::string call;  // "BeginPaint", "DrawIcon", "DrawText", "SetTextColor", "FillRect", ...
  std::string text;
  int x = 0, y = 0;
  RECT rect{};
  UINT format = 0;
  COLORREF color = 0;
  HICON icon = nullptr;
};
std::vector<PaintCall> PaintLog();
void ClearPaintLog();

// ---- automation -------------------------------------------------------------------------

namespace automation {

// The first top-level window whose title equals `title` (case-insensitive), waiting up to
// `timeoutMs` of machine time for it to appear; null when none did.
HWND WaitForWindow(const std::string& title, DWORD timeoutMs = 0);
// A control of a top-level window (or of its property pages) by id; null when there is none.
HWND Control(HWND top, int id);
// The control whose text is `text` (case-insensitive, '&' ignored), or null.
HWND ControlByText(HWND top, const std::string& text);
std::string Text(HWND h);
ControlInfo Info(HWND h);
// Clicks a button or a tab as the mouse would: false when the control is hidden or
// disabled (or its window is), which a mouse could not click either.
bool Click(HWND control);
// Picks a combo box entry as the user would (the entry, then CBN_SELCHANGE).
bool PickComboEntry(HWND combo, const std::string& entry);
bool PickComboIndex(HWND combo, int index);
// Types text into an edit control as keystrokes.
bool Type(HWND edit, const std::string& text);
// A key on the keyboard focus of the window's thread (or on the window when nothing there
// has the focus).
bool PressKey(HWND top, int vk);
// The close box of the caption (SC_CLOSE), or another system-menu command.
bool CloseBox(HWND top);
bool SystemCommand(HWND top, UINT command);
// Answers the first open message box whose text contains `text` with `answer` by clicking
// its button, waiting up to `timeoutMs` for it to appear; false when none did.
bool AnswerMessageBox(const std::string& text, int answer, DWORD timeoutMs = 0);
// Waits on the machine clock until `pred` holds, re-checking at every change of the
// windows and every `pollMs`; false when `timeoutMs` passed first.
bool WaitUntil(const std::function<bool()>& pred, DWORD timeoutMs, DWORD pollMs = 100);
// Waits until `h` is no longer a window.
bool WaitForGone(HWND h, DWORD timeoutMs);

}  // namespace automation

// ---- windows of the machine's other processes ----------------------------------------
// When programs run as processes of their own (platform/machine_server.h), the top-level
// windows of the other processes are reached through this interface: FindWindowA looks
// there once the process's own windows have no match, and sends and posts to a window
// of another process go through it (the owner's thread receives them as it pumps). A
// pointer in such a message is not followed. Null (the default): one process, no others.
class ForeignWindows {
 public:
  virtual ~ForeignWindows() = default;
  // Whether `h` is a window of another process (not one of this process's).
  virtual bool Has(HWND h) = 0;
  virtual HWND Find(const char* className, const char* title) = 0;
  virtual LRESULT Send(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) = 0;
  virtual BOOL Post(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) = 0;
  // A top-level window of this process appeared, changed its title, or went (`alive`
  // false). Called with the machine lock held.
  virtual void LocalTopLevelLocked(HWND h, const std::string& className, const std::string& title,
                                   bool alive) = 0;
};
void SetForeignWindows(ForeignWindows* foreign);
ForeignWindows* Foreign();
// Window handles of this process start above `base` (each process of a machine has a
// range of its own). Set before the first window is created.
void SetWindowHandleBase(uintptr_t base);

}  // namespace avuser
