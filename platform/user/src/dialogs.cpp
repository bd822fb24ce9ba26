// Dialogs from templates (DLGTEMPLATE and DLGTEMPLATEEX, as a resource compiler writes
// them), the default dialog procedure, the dialog keyboard interface (IsDialogMessage:
// Tab, arrows, Enter for the default button, Escape for IDCANCEL), modal dialogs and
// their loop, and the dialog item helpers.
#include <cstring>

#include "winsta.h"

namespace avuser::detail {

// Turns binary dialog templates into windows and runs them. Parse reads the bytes through a
// bounds-checked cursor into a DialogTemplate; CreateDialogFromTemplate then makes the frame, its
// controls, the starting focus and the first showing. Modal calls go on into RunDialogLoop, which
// pumps messages through IsDialogMessageA until EndDialog marks the dialog as ended. The window's
// DialogState, read and changed through St(), links these steps: it carries the ended flag, the
// result and the default button id. DefDlgProcA offers each message to the caller's procedure
// first and supplies the default behaviour.
const std::vector<uint8_t>* FindDialogTemplate(HMODULE m, LPCSTR name);
HICON IconFor(HMODULE m, LPCSTR name);

namespace {

// Dialog units to pixels with the base units of 8-point MS Sans Serif (6 x 13).
int DluX(int v) { return v * 6 / 4; }
// Integer division truncates toward zero: a height of 14 units gives 182 / 8 = 22 pixels, and a
// width of 50 gives 300 / 4 = 75.
int DluY(int v) { return v * 13 / 8; }

// Little-endian cursor over the template. A read past the end clears `ok`, returns 0 and does not
// advance, and nothing sets `ok` again, so a caller can read a run of fields and test `ok` once.
struct Reader {
  const uint8_t* p;
  size_t size;
  size_t at = 0;
  bool ok = true;
  uint16_t W() {
    if (at + 2 > size) {
      ok = false;
      return 0;
    }
    uint16_t v = (uint16_t)(p[at] | p[at + 1] << 8);
    at += 2;
    return v;
  }
  // The low word is read in a statement of its own because the operands of | have no fixed
  // evaluation order.
  uint32_t D() {
    uint32_t lo = W();
    return lo | (uint32_t)W() << 16;
  }
  uint8_t B() {
    if (at + 1 > size) {
      ok = false;
      return 0;
    }
    return p[at++];
  }
  // Reads 16-bit characters up to the zero and consumes it. Codes above 255 become '?'. Running
  // out of data also ends the loop, with `ok` cleared.
  std::string Str() {
    std::string s;
    for (;;) {
      uint16_t c = W();
      if (!ok || !c) break;
      s += (char)(c < 256 ? c : '?');
    }
    return s;
  }
  // An ordinal (0xFFFF, then the value) or a string; `ord` is 0 for a string.
  void SzOrOrd(std::string* s, uint16_t* ord) {
    *ord = 0;
    s->clear();
    if (at + 2 > size) {
      ok = false;
      return;
    }
    // Peeks without moving, so that Str still sees the first character. The W() below then only
    // has to step over the 0xFFFF marker.
    uint16_t first = (uint16_t)(p[at] | p[at + 1] << 8);
    if (first == 0xFFFF) {
      W();
      *ord = W();
    } else {
      *s = Str();
    }
  }
  // Rounds the offset from the template's start, not the memory address: 18 becomes 20, and 20
  // stays 20.
  void Align() { at = (at + 3) & ~(size_t)3; }
};

// One control, with position and size still in dialog units. A nonzero clsOrd or titleOrd means
// the matching string is empty and the ordinal counts instead.
struct ItemTemplate {
  DWORD style, exStyle, id;
  short x, y, cx, cy;
  std::string cls, title;
  uint16_t clsOrd, titleOrd;
  std::vector<uint8_t> data;
};

struct DialogTemplate {
  DWORD style, exStyle;
  short x, y, cx, cy;
  std::string menu, cls, title, font;
  uint16_t menuOrd, clsOrd;
  WORD pointSize = 0;
  std::vector<ItemTemplate> items;
};

// Reads fields strictly in stored order, so no read can be moved or dropped, even where the value
// is unused. On false, `t` may be partly filled and must not be used.
bool Parse(const void* bytes, size_t size, DialogTemplate* t) {
  Reader r{(const uint8_t*)bytes, size};
  // The extended form starts with the words 1 and 0xFFFF, while the older form starts directly
  // with its style. The size test comes first so the four bytes exist.
  bool ex = size >= 4 && r.p[0] == 1 && r.p[1] == 0 && r.p[2] == 0xFF && r.p[3] == 0xFF;
  WORD count;
  if (ex) {
    r.W();
    r.W();
    r.D();  // help id
    // The two forms store these in opposite order: extended style first here, style first in the
    // older form. The items below follow the same pattern.
    t->exStyle = r.D();
    t->style = r.D();
  } else {
    t->style = r.D();
    t->exStyle = r.D();
  }
  count = r.W();
  t->x = (short)r.W();
  t->y = (short)r.W();
  t->cx = (short)r.W();
  t->cy = (short)r.W();
  r.SzOrOrd(&t->menu, &t->menuOrd);
  r.SzOrOrd(&t->cls, &t->clsOrd);
  t->title = r.Str();
  if (t->style & DS_SETFONT) {
    t->pointSize = r.W();
    if (ex) {
      // Weight, italic and character set are skipped, but must be consumed for the font name to be
      // read from the right place.
      r.W();
      r.B();
      r.B();
    }
    t->font = r.Str();
  }
  // Testing `ok` here stops a large count from adding empty items once the data has run out.
  for (WORD i = 0; i < count && r.ok; ++i) {
    r.Align();
    ItemTemplate it{};
    if (ex) {
      r.D();
      it.exStyle = r.D();
      it.style = r.D();
    } else {
      it.style = r.D();
      it.exStyle = r.D();
    }
    it.x = (short)r.W();
    it.y = (short)r.W();
    it.cx = (short)r.W();
    it.cy = (short)r.W();
    // The id takes four bytes in the extended form and two in the older one.
    it.id = ex ? r.D() : r.W();
    r.SzOrOrd(&it.cls, &it.clsOrd);
    r.SzOrOrd(&it.title, &it.titleOrd);
    WORD extra = r.W();
    // The copy below takes bytes directly, outside Reader's own checks, so the range is tested
    // first.
    if (r.at + extra > size) return false;
    it.data.assign(r.p + r.at, r.p + r.at + extra);
    r.at += extra;
    t->items.push_back(std::move(it));
  }
  return r.ok;
}


// A control's own styles decide, so the focus can be chosen before the dialog shows.
bool Shown(HWND c) { return (GetWindowLongA(c, GWL_STYLE) & (WS_VISIBLE | WS_DISABLED)) == WS_VISIBLE; }

bool Tabbable(HWND c) { return (GetWindowLongA(c, GWL_STYLE) & WS_TABSTOP) && Shown(c); }

// The dialog's controls in tab order, descending into nested dialogs (property pages).
void Controls(HWND parent, std::vector<HWND>* out) {
  // A visible WS_EX_CONTROLPARENT window is replaced by its own children. A hidden one is listed
  // as a plain control and not entered, and Shown later rejects it, so its children cannot get the
  // focus.
  for (HWND c = GetWindow(parent, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
    LONG ex = GetWindowLongA(c, GWL_EXSTYLE);
    if ((ex & WS_EX_CONTROLPARENT) && (GetWindowLongA(c, GWL_STYLE) & WS_VISIBLE)) {
      Controls(c, out);
      continue;
    }
    out->push_back(c);
  }
}

// May be null. Callers refuse to cancel only when the button exists and is disabled; without a
// button the IDCANCEL command still goes out.
HWND CancelButton(HWND dlg) { return GetDlgItem(dlg, IDCANCEL); }

}  // namespace

// Gives an empty string both for a template that does not parse and for one without a title.
std::string TemplateCaption(const void* bytes, size_t size) {
  DialogTemplate t;
  return Parse(bytes, size, &t) ? t.title : "";
}

// Returns null if the template does not parse, the frame or a required control cannot be created,
// or the dialog is destroyed during WM_INITDIALOG. The order matters: state is attached before the
// controls, and the controls exist before WM_INITDIALOG.
HWND CreateDialogFromTemplate(HINSTANCE inst, const void* bytes, size_t size, HWND parent, DLGPROC proc,
                              LPARAM param, bool modal, const char* name) {
  DialogTemplate t;
  if (!bytes || !Parse(bytes, size, &t)) {
    SetErr(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const char* cls = t.clsOrd ? nullptr : (t.cls.empty() ? "#32770" : t.cls.c_str());
  // Kept hidden until the controls exist and WM_INITDIALOG has run; the template's own WS_VISIBLE
  // is looked at again at the end.
  DWORD style = t.style & ~WS_VISIBLE;
  HWND dlg = CreateWindowExA(t.exStyle | ((t.style & DS_CONTROL) ? WS_EX_CONTROLPARENT : 0), cls ? cls : "#32770",
                             t.title.c_str(), style, DluX(t.x), DluY(t.y), DluX(t.cx), DluY(t.cy), parent, nullptr,
                             inst, nullptr);
  if (!dlg) return nullptr;
  // Messages sent while the frame was being created came before this, so `proc` does not see them.
  SetWindowLongPtrA(dlg, DWLP_DLGPROC, (LONG_PTR)proc);
  {
    // Held only for this block. Code run by later messages, such as EndDialog or DM_SETDEFID,
    // takes the same mutex, and std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> g(St().Lock());
    WindowRef w = St().FindLocked(dlg);
    w->dlg = std::make_unique<DialogState>();
    w->dlg->modal = modal;
    w->dlg->inst = inst;
    w->dlg->templateName = name ? name : "";
    w->dlg->pointSize = t.pointSize;
    w->dlg->font = t.font;
    w->dlg->defId = 0;
    // Kept in dialog units as edges, not sizes: x 10, y 20, cx 100, cy 50 is stored as {10, 20,
    // 110, 70}.
    w->dluRect = RECT{t.x, t.y, t.x + t.cx, t.y + t.cy};
  }
  for (const ItemTemplate& it : t.items) {
    const char* icls = it.clsOrd ? ClassOfAtom(it.clsOrd) : it.cls.c_str();
    // An item whose class ordinal is unknown is left out without failing the dialog.
    if (!icls) continue;
    // Points into the local template, so a control may use it only while it is being created.
    const void* create = it.data.empty() ? nullptr : it.data.data();
    // The parent is always the dialog and WS_CHILD is forced. Only the low 16 bits of the id are
    // kept.
    HWND c = CreateWindowExA(it.exStyle | WS_EX_NOPARENTNOTIFY, icls, it.titleOrd ? "" : it.title.c_str(),
                             it.style | WS_CHILD, DluX(it.x), DluY(it.y), DluX(it.cx), DluY(it.cy), dlg,
                             (HMENU)(INT_PTR)(WORD)it.id, inst, (LPVOID)create);
    if (!c) {
      if (t.style & DS_NOFAILCREATE) continue;
      DestroyWindow(dlg);
      return nullptr;
    }
    {
      std::lock_guard<std::mutex> g(St().Lock());
      WindowRef cw = St().FindLocked(c);
      cw->dluRect = RECT{it.x, it.y, it.x + it.cx, it.y + it.cy};
      WindowRef dw = St().FindLocked(dlg);
      // The first BS_DEFPUSHBUTTON wins, as a defId of 0 stands for none chosen yet.
      if (!strcasecmp(icls, "Button") && (it.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON && !dw->dlg->defId)
        dw->dlg->defId = (WORD)it.id;
    }
    // For a static control an ordinal title names an icon, so the window was created with empty
    // text and gets the icon by message.
    if (it.titleOrd && !strcasecmp(icls, "Static"))
      SendMessageA(c, STM_SETICON, (WPARAM)IconFor(inst, MAKEINTRESOURCE(it.titleOrd)), 0);
  }
  // The first control that takes the focus, as WM_INITDIALOG proposes it.
  HWND first = GetNextDlgTabItem(dlg, nullptr, FALSE);
  // A nonzero answer accepts the proposed focus; zero means the procedure has set its own. The
  // handler may have destroyed the control or the whole dialog, hence the IsWindow tests.
  if (SendMessageA(dlg, WM_INITDIALOG, (WPARAM)first, param) && first && IsWindow(first)) SetFocus(first);
  if (!IsWindow(dlg)) return nullptr;
  // A modal dialog is shown even without WS_VISIBLE, as its loop would otherwise wait on an unseen
  // window. A DS_CONTROL page is shown without being activated.
  if (modal || (t.style & WS_VISIBLE)) ShowWindow(dlg, (t.style & DS_CONTROL) ? SW_SHOWNA : SW_SHOW);
  if (t.style & DS_SETFOREGROUND) SetForegroundWindow(dlg);
  return dlg;
}

// Blocks until the dialog ends, then destroys it and returns the result. Messages for the thread's
// other windows are dispatched here too.
INT_PTR RunDialogLoop(HWND dlg) {
  HWND owner = GetWindow(dlg, GW_OWNER);
  // Remembered so that an owner which was already disabled, perhaps by an outer modal dialog, is
  // not enabled on the way out.
  bool disabledOwner = owner && IsWindowEnabled(owner);
  if (disabledOwner) EnableWindow(owner, FALSE);
  for (;;) {
    {
      // Tested before the first GetMessageA, so an EndDialog call made inside WM_INITDIALOG ends
      // the loop without waiting for a message.
      WindowRef w = St().Find(dlg);
      if (!w || !w->dlg || w->dlg->ended) break;
    }
    MSG m;
    if (!GetMessageA(&m, nullptr, 0, 0)) {
      PostQuitMessage((int)m.wParam);  // the quit belongs to the loop outside
      break;
    }
    if (!IsDialogMessageA(dlg, &m)) {
      TranslateMessage(&m);
      DispatchMessageA(&m);
    }
  }
  // Stays -1 if the window or its dialog state is already gone. The result has to be read before
  // DestroyWindow below.
  INT_PTR result = -1;
  if (WindowRef w = St().Find(dlg))
    if (w->dlg) result = w->dlg->result;
  // Enabled before the dialog is destroyed, so that the owner can take the activation back.
  if (disabledOwner && IsWindow(owner)) EnableWindow(owner, TRUE);
  if (IsWindow(dlg)) DestroyWindow(dlg);
  return result;
}

}  // namespace avuser::detail

using namespace avuser::detail;

extern "C" {

HWND WINAPI CreateDialogIndirectParamA(HINSTANCE inst, LPCDLGTEMPLATEA tmpl, HWND parent, DLGPROC proc,
                                       LPARAM param) {
  // Without the template's size the reader stops at what the template itself counts.
  return CreateDialogFromTemplate(inst, tmpl, (size_t)1 << 20, parent, proc, param, false, nullptr);
}

// Modeless: returns once the dialog is set up. The caller's own message loop has to call
// IsDialogMessageA to get the keyboard handling.
HWND WINAPI CreateDialogParamA(HINSTANCE inst, LPCSTR name, HWND parent, DLGPROC proc, LPARAM param) {
  const std::vector<uint8_t>* t = FindDialogTemplate(inst, name);
  if (!t) {
    SetErr(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  return CreateDialogFromTemplate(inst, t->data(), t->size(), parent, proc, param, false,
                                  ResourceNameText(name).c_str());
}

INT_PTR WINAPI DialogBoxIndirectParamA(HINSTANCE inst, LPCDLGTEMPLATEA tmpl, HWND parent, DLGPROC proc,
                                       LPARAM param) {
  HWND dlg = CreateDialogFromTemplate(inst, tmpl, (size_t)1 << 20, parent, proc, param, true, nullptr);
  return dlg ? RunDialogLoop(dlg) : -1;
}

// Returns -1 when the template is not found or the dialog cannot be created, otherwise what
// RunDialogLoop returns.
INT_PTR WINAPI DialogBoxParamA(HINSTANCE inst, LPCSTR name, HWND parent, DLGPROC proc, LPARAM param) {
  const std::vector<uint8_t>* t = FindDialogTemplate(inst, name);
  if (!t) {
    SetErr(ERROR_RESOURCE_NAME_NOT_FOUND);
    return -1;
  }
  HWND dlg = CreateDialogFromTemplate(inst, t->data(), t->size(), parent, proc, param, true,
                                      ResourceNameText(name).c_str());
  return dlg ? RunDialogLoop(dlg) : -1;
}

// Only records the result and hides the window. RunDialogLoop does the destroying, so a modeless
// dialog still exists after this call.
BOOL WINAPI EndDialog(HWND h, INT_PTR result) {
  ThreadCtx* owner;
  {
    std::lock_guard<std::mutex> g(St().Lock());
    WindowRef w = St().FindLocked(h);
    if (!w || !w->dlg) {
      SetErr(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    w->dlg->ended = true;
    w->dlg->result = result;
    owner = w->thread;
    St().ChangedLocked();
  }
  (void)owner;
  // The dialog goes out of sight at once; its loop ends at the next message it retrieves.
  ShowWindowAsync(h, SW_HIDE);
  return TRUE;
}

LRESULT WINAPI DefDlgProcA(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto proc = (DLGPROC)GetWindowLongPtrA(h, DWLP_DLGPROC);
  // Clears the answer left by the previous message. A message the procedure sends to its own
  // dialog clears it too, so DWLP_MSGRESULT should be set last.
  SetWindowLongPtrA(h, DWLP_MSGRESULT, 0);
  INT_PTR r = proc ? proc(h, msg, wp, lp) : 0;
  // The procedure may have destroyed the window, so nothing below may touch it.
  if (!IsWindow(h)) return r;
  if (r) {
    // For these messages the procedure's return value is itself the answer, such as a brush for
    // WM_CTLCOLOREDIT. For others, nonzero only means handled, and the answer is in
    // DWLP_MSGRESULT.
    switch (msg) {
      case WM_CTLCOLORMSGBOX:
      case WM_CTLCOLOREDIT:
      case WM_CTLCOLORLISTBOX:
      case WM_CTLCOLORBTN:
      case WM_CTLCOLORDLG:
      case WM_CTLCOLORSCROLLBAR:
      case WM_CTLCOLORSTATIC:
      case WM_QUERYDRAGICON:
      case WM_INITDIALOG: return r;
    }
    return GetWindowLongPtrA(h, DWLP_MSGRESULT);
  }
  switch (msg) {
    case WM_INITDIALOG: return 0;
    // Closing becomes a Cancel click and destroys nothing; the procedure decides what IDCANCEL
    // does.
    case WM_CLOSE: {
      HWND cancel = CancelButton(h);
      if (cancel && !IsWindowEnabled(cancel)) {
        MessageBeep(0);
        return 0;
      }
      PostMessageA(h, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), (LPARAM)cancel);
      return 0;
    }
    case DM_GETDEFID: {
      WindowRef w = St().Find(h);
      if (!w || !w->dlg || !w->dlg->defId) return 0;
      return MAKELRESULT(w->dlg->defId, DC_HASDEFID);
    }
    // The button styles are changed after the lock is released, since those messages run other
    // window procedures. The old button is reset first, so setting the same id again leaves it as
    // the default.
    case DM_SETDEFID: {
      WORD old = 0;
      {
        std::lock_guard<std::mutex> g(St().Lock());
        WindowRef w = St().FindLocked(h);
        if (!w || !w->dlg) return FALSE;
        old = w->dlg->defId;
        w->dlg->defId = (WORD)wp;
      }
      if (HWND o = old ? GetDlgItem(h, old) : nullptr) SendMessageA(o, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
      if (HWND n = wp ? GetDlgItem(h, (int)wp) : nullptr) SendMessageA(n, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
      return TRUE;
    }
    case WM_NEXTDLGCTL: {
      // With a nonzero low word in lp, wp is the window to focus; otherwise wp gives the
      // direction, nonzero meaning backwards.
      HWND next = LOWORD(lp) ? (HWND)wp : GetNextDlgTabItem(h, GetFocus(), wp != 0);
      if (next) SetFocus(next);
      return 0;
    }
    case WM_ERASEBKGND: return 1;
    case WM_SHOWWINDOW:
    case WM_COMMAND:
    case WM_NOTIFY:
    case WM_DRAWITEM: return 0;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

// TRUE means the message has been used up, either as a dialog key or by being dispatched here, so
// the caller must not dispatch it again.
BOOL WINAPI IsDialogMessageA(HWND dlg, LPMSG m) {
  if (!m || !dlg) return FALSE;
  if (m->hwnd != dlg && !IsChild(dlg, m->hwnd)) return FALSE;
  if (m->message == WM_KEYDOWN || m->message == WM_CHAR) {
    // Asks the control which keys it wants, passing the message along so it can decide for this
    // one. A key it claims drops through to normal dispatch at the end.
    LRESULT code = m->hwnd ? SendMessageA(m->hwnd, WM_GETDLGCODE, m->wParam, (LPARAM)m) : 0;
    if (!(code & (DLGC_WANTALLKEYS | DLGC_WANTMESSAGE))) {
      int vk = (int)m->wParam;
      if (m->message == WM_CHAR) {
        // Swallows the character that belongs to a navigation key unless the control asked for
        // characters.
        if ((vk == VK_TAB || vk == VK_RETURN || vk == VK_ESCAPE) && !(code & DLGC_WANTCHARS)) return TRUE;
      } else {
        switch (vk) {
          case VK_TAB:
            if (code & DLGC_WANTTAB) break;
            if (HWND n = GetNextDlgTabItem(dlg, GetFocus(), GetKeyState(VK_SHIFT) < 0)) SetFocus(n);
            return TRUE;
          case VK_LEFT:
          case VK_UP:
          case VK_RIGHT:
          case VK_DOWN:
            if (code & DLGC_WANTARROWS) break;
            if (HWND n = GetNextDlgGroupItem(dlg, GetFocus(), vk == VK_LEFT || vk == VK_UP)) {
              SetFocus(n);
              // Radio buttons are clicked as the focus arrives, so the arrows move the selection
              // along with it.
              if (SendMessageA(n, WM_GETDLGCODE, 0, 0) & DLGC_RADIOBUTTON) SendMessageA(n, BM_CLICK, 0, 0);
            }
            return TRUE;
          case VK_ESCAPE: {
            HWND cancel = CancelButton(dlg);
            if (cancel && !IsWindowEnabled(cancel)) {
              MessageBeep(0);
              return TRUE;
            }
            SendMessageA(dlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), (LPARAM)cancel);
            return TRUE;
          }
          case VK_RETURN: {
            int id;
            HWND focus = GetFocus();
            LRESULT fc = focus ? SendMessageA(focus, WM_GETDLGCODE, 0, 0) : 0;
            // A focused push button takes Enter itself. Otherwise the dialog's default id is used,
            // or IDOK if it has none.
            if (fc & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) {
              id = GetDlgCtrlID(focus);
            } else {
              LRESULT def = SendMessageA(dlg, DM_GETDEFID, 0, 0);
              id = HIWORD(def) == DC_HASDEFID ? LOWORD(def) : IDOK;
            }
            HWND btn = GetDlgItem(dlg, id);
            if (btn && !IsWindowEnabled(btn)) {
              MessageBeep(0);
              return TRUE;
            }
            SendMessageA(dlg, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)btn);
            return TRUE;
          }
        }
      }
    }
  }
  TranslateMessage(m);
  DispatchMessageA(m);
  return TRUE;
}

// Walks the list as a ring and tries `ctl` itself last. If nothing can take the focus, `ctl` comes
// back unchanged.
HWND WINAPI GetNextDlgTabItem(HWND dlg, HWND ctl, BOOL prev) {
  std::vector<HWND> all;
  Controls(dlg, &all);
  if (all.empty()) return nullptr;
  size_t n = all.size(), start = n - 1;
  for (size_t i = 0; i < n; ++i)
    if (all[i] == ctl) start = i;
  // With no starting control, forward begins at index 0 and backward at the last: for n = 4, (0 +
  // 4 - 1) % 4 = 3.
  if (!ctl) start = prev ? 0 : n - 1;
  for (size_t k = 1; k <= n; ++k) {
    size_t i = prev ? (start + n - k) % n : (start + k) % n;
    if (Tabbable(all[i])) return all[i];
  }
  return ctl;
}

HWND WINAPI GetNextDlgGroupItem(HWND dlg, HWND ctl, BOOL prev) {
  std::vector<HWND> all;
  Controls(dlg, &all);
  if (all.empty() || !ctl) return nullptr;
  size_t at = 0;
  while (at < all.size() && all[at] != ctl) ++at;
  // A control that is not in the list has no group.
  if (at == all.size()) return nullptr;
  // The group: from the nearest WS_GROUP control at or before `ctl` to the next one.
  size_t first = at;
  while (first > 0 && !(GetWindowLongA(all[first], GWL_STYLE) & WS_GROUP)) --first;
  // Starts after `ctl`, so that its own WS_GROUP does not end the group.
  size_t last = at + 1;
  while (last < all.size() && !(GetWindowLongA(all[last], GWL_STYLE) & WS_GROUP)) ++last;
  size_t n = last - first;
  for (size_t k = 1; k <= n; ++k) {
    // Wraps inside the group. With first 2 and last 5, forward from 4 gives 2 + (2 + 1) % 3 = 2,
    // and backward from 2 gives 2 + (0 + 3 - 1) % 3 = 4.
    size_t i = first + (prev ? (at - first + n - k) % n : (at - first + k) % n);
    if (Shown(all[i])) return all[i];
  }
  return ctl;
}

// Converts in place. The dialog handle is ignored because the base units are fixed, whatever font
// the template names.
BOOL WINAPI MapDialogRect(HWND, LPRECT r) {
  if (!r) return FALSE;
  r->left = DluX(r->left);
  r->right = DluX(r->right);
  r->top = DluY(r->top);
  r->bottom = DluY(r->bottom);
  return TRUE;
}

// Width in the low word, height in the high word; must agree with the factors in DluX and DluY.
LONG WINAPI GetDialogBaseUnits(void) { return MAKELONG(6, 13); }

BOOL WINAPI SetDlgItemTextA(HWND dlg, int id, LPCSTR s) {
  HWND c = GetDlgItem(dlg, id);
  return c ? SetWindowTextA(c, s) : FALSE;
}

UINT WINAPI GetDlgItemTextA(HWND dlg, int id, LPSTR buf, int max) {
  HWND c = GetDlgItem(dlg, id);
  if (!c) {
    // Leaves a valid empty string when the control is missing. GetDlgItemInt depends on this, as
    // its buffer starts uninitialised.
    if (buf && max > 0) buf[0] = 0;
    return 0;
  }
  return (UINT)GetWindowTextA(c, buf, max);
}

BOOL WINAPI SetDlgItemInt(HWND dlg, int id, UINT v, BOOL sign) {
  char b[16];
  // The longest text, "-2147483648", needs 12 bytes with its terminator. The same bits 0xFFFFFFFF
  // print as -1 or 4294967295 depending on `sign`.
  snprintf(b, sizeof b, sign ? "%d" : "%u", v);
  return SetDlgItemTextA(dlg, id, b);
}

UINT WINAPI GetDlgItemInt(HWND dlg, int id, BOOL* ok, BOOL sign) {
  char b[32];
  GetDlgItemTextA(dlg, id, b, sizeof b);
  char* end;
  long v = strtol(b, &end, 10);
  // The number must run to the end of the text: "12" is accepted, while "12a", an empty text, or
  // "-3" without `sign` give 0 and a false `ok`. Only `ok` tells such a 0 from a real one.
  bool good = end != b && *end == 0 && (sign || v >= 0);
  if (ok) *ok = good;
  return good ? (UINT)v : 0;
}

BOOL WINAPI CheckDlgButton(HWND dlg, int id, UINT check) {
  HWND c = GetDlgItem(dlg, id);
  if (!c) return FALSE;
  SendMessageA(c, BM_SETCHECK, check, 0);
  return TRUE;
}

// Returns 0 for a missing control as well as for an unchecked one.
UINT WINAPI IsDlgButtonChecked(HWND dlg, int id) {
  HWND c = GetDlgItem(dlg, id);
  return c ? (UINT)SendMessageA(c, BM_GETCHECK, 0, 0) : 0;
}

LRESULT WINAPI SendDlgItemMessageA(HWND dlg, int id, UINT msg, WPARAM wp, LPARAM lp) {
  HWND c = GetDlgItem(dlg, id);
  return c ? SendMessageA(c, msg, wp, lp) : 0;
}

// Makes no sound and reports success, so pressing Enter or Escape for a disabled button has no
// audible effect.
BOOL WINAPI MessageBeep(UINT) { return TRUE; }

}  // extern "C"

namespace avuser::detail {
LRESULT CALLBACK DialogClassProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) { return DefDlgProcA(h, msg, wp, lp); }
}  // namespace avuser::detail
