// Message boxes: a modal dialog of its own on the calling thread (any thread), owned by
// the owner's top-level window, with the buttons of its type; recorded with its text,
// caption, flags, owner, thread and answer. A responder set by a test or a script can
// answer a box as it appears.
#include <cstring>

#include "winsta.h"

namespace avuser::detail {

namespace {

// Shows a message box by building a dialog window by hand and running a modal loop on it, and
// keeps a record of each call that gets past the owner check. MessageBoxA appends the record,
// offers it to the responder, and builds the window only when there is no responder or it returns
// 0. BoxProc then ends the dialog with the chosen button's ID, which goes into the record and back
// to the caller. The log is shared by all threads and is read and changed under its mutex.
struct BoxLog {
  std::mutex mu;
  std::vector<MessageBoxRecord> records;
  std::function<int(const MessageBoxRecord&)> responder;
};

BoxLog& Log() {
  // Never destroyed, so threads still running while the process exits can use the log.
  static BoxLog* l = new BoxLog();
  return *l;
}

uint64_t NowMs() { return Scheduler::Get().Now() / avplat::kNsPerMs; }

struct ButtonSpec {
  int id;
  const char* text;
};

std::vector<ButtonSpec> ButtonsOf(UINT type) {
  // The order within a row matters: it sets the buttons' positions and the index that the
  // MB_DEFBUTTON flags select.
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {{IDOK, "OK"}, {IDCANCEL, "Cancel"}};
    case MB_ABORTRETRYIGNORE: return {{IDABORT, "&Abort"}, {IDRETRY, "&Retry"}, {IDIGNORE, "&Ignore"}};
    case MB_YESNOCANCEL: return {{IDYES, "&Yes"}, {IDNO, "&No"}, {IDCANCEL, "Cancel"}};
    case MB_YESNO: return {{IDYES, "&Yes"}, {IDNO, "&No"}};
    case MB_RETRYCANCEL: return {{IDRETRY, "&Retry"}, {IDCANCEL, "Cancel"}};
  }
  return {{IDOK, "OK"}};
}

INT_PTR CALLBACK BoxProc(HWND h, UINT msg, WPARAM wp, LPARAM) {
  if (msg == WM_INITDIALOG) return TRUE;
  if (msg != WM_COMMAND) return FALSE;
  int id = LOWORD(wp);
  if (id == IDCANCEL && !GetDlgItem(h, IDCANCEL)) {
    // Without a Cancel button, Escape and the close box answer OK when OK is the only
    // button, and do nothing otherwise.
    if (!GetDlgItem(h, IDOK) || GetDlgItem(h, IDYES) || GetDlgItem(h, IDRETRY)) return TRUE;
    id = IDOK;
  }
  // An ID that no child control carries is ignored; otherwise the ID becomes the result of
  // RunDialogLoop in MessageBoxA.
  if (GetDlgItem(h, id)) EndDialog(h, id);
  return TRUE;
}

}  // namespace

}  // namespace avuser::detail

using namespace avuser::detail;
using avuser::MessageBoxRecord;

namespace avuser {

std::vector<MessageBoxRecord> MessageBoxLog() {
  std::lock_guard<std::mutex> g(Log().mu);
  return Log().records;
}

void ClearMessageBoxLog() {
  std::lock_guard<std::mutex> g(Log().mu);
  Log().records.clear();
}

void SetMessageBoxResponder(std::function<int(const MessageBoxRecord&)> responder) {
  std::lock_guard<std::mutex> g(Log().mu);
  // An empty function removes the responder. A MessageBoxA call that has already copied the old
  // one may still call it after this returns.
  Log().responder = std::move(responder);
}

}  // namespace avuser

extern "C" int WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  if (owner && !IsWindow(owner)) {
    SetErr(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  MessageBoxRecord rec;
  rec.text = text ? text : "";
  rec.caption = caption ? caption : "Error";
  rec.flags = type;
  rec.owner = owner;
  rec.threadId = GetCurrentThreadId();
  rec.shownAtMs = NowMs();
  std::function<int(const MessageBoxRecord&)> responder;
  size_t index;
  {
    // Reading the size and appending under one lock makes index belong to this record even when
    // two threads open boxes at once.
    std::lock_guard<std::mutex> g(Log().mu);
    index = Log().records.size();
    Log().records.push_back(rec);
    // Copied so that it runs with the mutex released; it may then call MessageBoxLog or
    // SetMessageBoxResponder without deadlock.
    responder = Log().responder;
  }
  // 0 means the responder declines and the real dialog follows. Any other value is taken as the
  // answer without checking it against the buttons.
  int answer = responder ? responder(rec) : 0;
  if (!answer) {
    HWND top = owner ? GetAncestor(owner, GA_ROOT) : nullptr;
    HWND box = CreateWindowExA(WS_EX_DLGMODALFRAME, "#32770", rec.caption.c_str(),
                               WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 100, 100, 300, 120, top, nullptr,
                               nullptr, nullptr);
    {
      std::lock_guard<std::mutex> g(St().Lock());
      WindowRef w = St().FindLocked(box);
      w->dlg = std::make_unique<DialogState>();
      w->dlg->modal = true;
      w->dlg->messageBox = true;
      w->dluRect = RECT{0, 0, 200, 70};
    }
    SetWindowLongPtrA(box, DWLP_DLGPROC, (LONG_PTR)&BoxProc);
    // SS_NOPREFIX shows an ampersand in the text as it is, whereas in the button labels it marks
    // the access key.
    HWND st = CreateWindowExA(0, "Static", rec.text.c_str(), WS_CHILD | WS_VISIBLE | SS_NOPREFIX, 10, 10, 280, 40,
                              box, (HMENU)(INT_PTR)0xFFFF, nullptr, nullptr);
    if (WindowRef sw = St().Find(st)) sw->dluRect = RECT{8, 8, 192, 40};
    auto buttons = ButtonsOf(type);
    // The default button's index sits in bits 8 and up: MB_DEFBUTTON2 is 0x100 and gives 1, which
    // is No for MB_YESNO. An index past the last button falls back to the first.
    int def = (int)((type & MB_DEFMASK) >> 8);
    if (def >= (int)buttons.size()) def = 0;
    HWND defBtn = nullptr;
    for (size_t i = 0; i < buttons.size(); ++i) {
      DWORD bs = WS_CHILD | WS_VISIBLE | WS_TABSTOP | ((int)i == def ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
      HWND b = CreateWindowExA(0, "Button", buttons[i].text, bs, 40 + 80 * (int)i, 80, 70, 22, box,
                               (HMENU)(INT_PTR)buttons[i].id, nullptr, nullptr);
      if (WindowRef bw = St().Find(b)) bw->dluRect = RECT{20 + 55 * (LONG)i, 48, 70 + 55 * (LONG)i, 62};
      if ((int)i == def) defBtn = b;
    }
    {
      std::lock_guard<std::mutex> g(St().Lock());
      St().FindLocked(box)->dlg->defId = (WORD)buttons[def].id;
    }
    {
      // Stored before the box is shown, so a reader of the log can find the window while it is
      // open.
      std::lock_guard<std::mutex> g(Log().mu);
      Log().records[index].box = box;
    }
    ShowWindow(box, SW_SHOW);
    SetForegroundWindow(box);
    if (defBtn) SetFocus(defBtn);
    answer = (int)RunDialogLoop(box);
  }
  std::lock_guard<std::mutex> g(Log().mu);
  Log().records[index].answer = answer;
  Log().records[index].answeredAtMs = NowMs();
  return answer;
}
