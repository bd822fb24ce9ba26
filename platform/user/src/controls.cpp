// The standard controls: buttons (push, default, check box, radio, group box), statics
// (text and icon), edits, combo boxes (drop-down lists), list boxes, progress bars, tab
// controls (owner draw, notifications) and tool tips, with the messages the programs send
// them and the notifications they send their parents.
#include <algorithm>
#include <cstring>

#include "winsta.h"

namespace avuser::detail {

// Implements the window procedures of the standard controls. Each procedure fetches its own state
// through State, which hangs it on the window, answers the messages it knows and leaves the rest
// to DefWindowProcA. Changes worth seeing go to the change log; those a user makes are also told
// to the parent, through Command or Notify. These two send messages, so they run with the machine
// lock released, and helpers that take the lock must not be called while it is held, because
// std::mutex is not recursive. DescribeControlLocked reads the same states back for snapshots.
std::string IconName(HICON icon);

namespace {

// Creates the state at the first message that asks for it and returns the same object afterwards.
// The window owns it, so the pointer is good only while the window keeps it. Null means that the
// window is gone or that its state has another type; the procedures then return 0. Takes the
// machine lock, so the caller must not hold it.
template <class T>
T* State(HWND h) {
  std::lock_guard<std::mutex> g(St().Lock());
  WindowRef w = St().FindLocked(h);
  if (!w) return nullptr;
  if (!w->ctl) w->ctl = std::make_unique<T>();
  return dynamic_cast<T*>(w->ctl.get());
}

WindowRef Self(HWND h) { return St().Find(h); }

// For callers that do not hold the machine lock; code already inside it calls NoteControlLocked
// and ChangedLocked directly, as Select does.
void Note(HWND h, const char* what, const std::string& v) {
  std::lock_guard<std::mutex> g(St().Lock());
  if (WindowRef w = St().FindLocked(h)) NoteControlLocked(w, what, v);
  St().ChangedLocked();
}

// Returns after the parent has handled the message, so the control's state must be up to date
// before the call. The id travels in the low word and the code in the high word.
void Command(HWND h, WORD code) {
  HWND parent = GetParent(h);
  if (parent) SendMessageA(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(h), code), (LPARAM)h);
}

// The header lives on this stack frame, which is enough because the send is synchronous. Without a
// parent the answer is 0, which UserSelect takes as consent to a tab change.
LRESULT Notify(HWND h, UINT code) {
  NMHDR n{h, (UINT_PTR)GetDlgCtrlID(h), code};
  HWND parent = GetParent(h);
  return parent ? SendMessageA(parent, WM_NOTIFY, n.idFrom, (LPARAM)&n) : 0;
}

DWORD Style(HWND h) { return (DWORD)GetWindowLongA(h, GWL_STYLE); }

// A null `b` compares as an empty string.
bool IEq(const std::string& a, const char* b) { return IEquals(a, b ? b : ""); }

// Case-insensitive; an empty prefix matches every string. The unsigned casts are needed because
// toupper is undefined for negative char values. `p` must not be null, which FindPrefix checks
// beforehand.
bool IPrefix(const std::string& s, const char* p) {
  size_t n = strlen(p);
  if (n > s.size()) return false;
  for (size_t i = 0; i < n; ++i)
    if (toupper((unsigned char)s[i]) != toupper((unsigned char)p[i])) return false;
  return true;
}

// ---- buttons --------------------------------------------------------------------------

struct ButtonState : ControlState {
  // Holds the BST_ values: 0 unchecked, 1 checked, 2 indeterminate.
  int check = 0;
  bool pushed = false;
  // The program's handle: the control stores it and hands it back, but does not free it.
  HANDLE image = nullptr;
};

// Shared by the mouse, the space bar and BM_CLICK. The enabled test matters for posted clicks,
// since the program may have disabled the button after the click was queued.
void ClickButton(HWND h) {
  if (!IsWindowEnabled(h)) return;
  DWORD type = Style(h) & BS_TYPEMASK;
  auto* s = State<ButtonState>(h);
  if (!s) return;
  // The check is changed through BM_SETCHECK and not in the field, so that it is logged and a
  // subclassed button sees the message.
  if (type == BS_AUTOCHECKBOX) SendMessageA(h, BM_SETCHECK, s->check ? BST_UNCHECKED : BST_CHECKED, 0);
  // Cycles 0, 1, 2 and back to 0.
  if (type == BS_AUTO3STATE) SendMessageA(h, BM_SETCHECK, (s->check + 1) % 3, 0);
  if (type == BS_AUTORADIOBUTTON) {
    HWND parent = GetParent(h);
    // The other auto radio buttons of the group lose their check.
    for (HWND c = GetWindow(parent, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
      if (c == h) continue;
      if ((Style(c) & BS_TYPEMASK) == BS_AUTORADIOBUTTON && GetNextDlgGroupItem(parent, c, FALSE) &&
          SendMessageA(c, BM_GETCHECK, 0, 0))
        SendMessageA(c, BM_SETCHECK, BST_UNCHECKED, 0);
    }
    SendMessageA(h, BM_SETCHECK, BST_CHECKED, 0);
  }
  // Sent after the check has changed, so a handler that asks for BM_GETCHECK reads the new value.
  // Check boxes and radio buttons without the auto style arrive here unchanged; their parent sets
  // the check.
  Command(h, BN_CLICKED);
}

}  // namespace

LRESULT CALLBACK ButtonProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* s = State<ButtonState>(h);
  if (!s) return 0;
  DWORD type = Style(h) & BS_TYPEMASK;
  switch (msg) {
    case BM_GETCHECK: return s->check;
    case BM_SETCHECK:
      // These kinds have no check mark, so the request is dropped without a log entry.
      if (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON || type == BS_GROUPBOX) return 0;
      // Setting the value a button already has leaves no trace in the change log.
      if (s->check != (int)wp) {
        s->check = (int)wp;
        Note(h, "check", std::to_string(wp));
      }
      return 0;
    // The check value fits in the low two bits, so the flags can be added on top: a checked button
    // with the focus gives 1 | 8 = 9.
    case BM_GETSTATE: return s->check | (s->pushed ? BST_PUSHED : 0) | (GetFocus() == h ? BST_FOCUS : 0);
    case BM_SETSTATE: s->pushed = wp != 0; return 0;
    case BM_SETSTYLE: {
      DWORD st = Style(h);
      // Replaces just the low 16 bits, where the button styles live. The high half holds window
      // styles such as WS_VISIBLE and WS_DISABLED and must survive.
      SetWindowLongA(h, GWL_STYLE, (LONG)((st & ~0xFFFFu) | (DWORD)(wp & 0xFFFF)));
      return 0;
    }
    // A button-up message counts as a whole click; no matching button-down is required.
    case BM_CLICK:
    case WM_LBUTTONUP: ClickButton(h); return 0;
    case BM_SETIMAGE: {
      HANDLE old = s->image;
      s->image = (HANDLE)lp;
      return (LRESULT)old;
    }
    case BM_GETIMAGE: return (LRESULT)s->image;
    case WM_KEYDOWN:
      if (wp == VK_SPACE) ClickButton(h);
      return 0;
    case WM_GETDLGCODE:
      switch (type) {
        // The dialog code tells the dialog manager which button is the default one, so it follows
        // the current style and changes with BM_SETSTYLE.
        case BS_PUSHBUTTON: return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
        case BS_DEFPUSHBUTTON: return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
        case BS_RADIOBUTTON:
        case BS_AUTORADIOBUTTON: return DLGC_BUTTON | DLGC_RADIOBUTTON;
        case BS_GROUPBOX: return DLGC_STATIC;
      }
      return DLGC_BUTTON;
    case WM_SETFOCUS:
    case WM_KILLFOCUS: Note(h, "focus", msg == WM_SETFOCUS ? "1" : "0"); return 0;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

// ---- statics ----------------------------------------------------------------------------

namespace {
struct StaticState : ControlState {
  HICON icon = nullptr;
};
}  // namespace

LRESULT CALLBACK StaticProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* s = State<StaticState>(h);
  if (!s) return 0;
  switch (msg) {
    case STM_SETICON:
    case STM_SETIMAGE: {
      HICON old = s->icon;
      // The two messages carry the handle in different places: STM_SETICON in wParam, STM_SETIMAGE
      // in lParam, where wParam is the image type.
      s->icon = (HICON)(msg == STM_SETICON ? wp : lp);
      Note(h, "icon", IconName(s->icon));
      // The previous handle goes back to the program, which may want to destroy it.
      return (LRESULT)old;
    }
    case STM_GETICON:
    case STM_GETIMAGE: return (LRESULT)s->icon;
    case WM_GETDLGCODE: return DLGC_STATIC;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

// ---- edits ------------------------------------------------------------------------------

namespace {
struct EditState : ControlState {
  // Applies to typed characters; WM_SETTEXT can store a longer text.
  UINT limit = 30000;
};
}  // namespace

LRESULT CALLBACK EditProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* s = State<EditState>(h);
  if (!s) return 0;
  switch (msg) {
    // A limit of 0 asks for the largest one.
    case EM_LIMITTEXT: s->limit = wp ? (UINT)wp : 0x7FFFFFFE; return 0;
    case EM_GETLIMITTEXT: return s->limit;
    case EM_SETREADONLY: {
      DWORD st = Style(h);
      SetWindowLongA(h, GWL_STYLE, (LONG)(wp ? (st | ES_READONLY) : (st & ~ES_READONLY)));
      return TRUE;
    }
    case WM_SETTEXT: {
      LRESULT r = DefWindowProcA(h, msg, wp, lp);
      // As on Windows, a multiline edit does not report text set by the program.
      if (!(Style(h) & ES_MULTILINE)) Command(h, EN_CHANGE);
      return r;
    }
    // There is no caret: a character is added at the end and backspace removes the last one. The
    // text is copied, edited and stored back whole.
    case WM_CHAR: {
      if (Style(h) & ES_READONLY) return 0;
      std::string t;
      {
        WindowRef w = Self(h);
        if (!w) return 0;
        t = w->text;
      }
      char c = (char)wp;
      // Handled before the limit is tested, so a full edit can still be shortened.
      if (c == VK_BACK) {
        if (t.empty()) return 0;
        t.pop_back();
      } else if ((unsigned char)c >= 32) {
        // With a limit of 3 and \"abc\" in the edit, another character leaves the text alone and
        // sends EN_MAXTEXT. The test precedes the digit filter, so a letter typed into a full
        // number edit also reports EN_MAXTEXT.
        if (t.size() >= s->limit) {
          Command(h, EN_MAXTEXT);
          return 0;
        }
        if (Style(h) & ES_UPPERCASE) c = (char)toupper((unsigned char)c);
        if ((Style(h) & ES_NUMBER) && !(c >= '0' && c <= '9')) return 0;
        t += c;
      } else {
        // Other control characters, such as Tab and Enter, are not text and are dropped.
        return 0;
      }
      // Goes straight to the default procedure: through this control's own WM_SETTEXT case a
      // single-line edit would send EN_CHANGE twice.
      DefWindowProcA(h, WM_SETTEXT, 0, (LPARAM)t.c_str());
      Command(h, EN_CHANGE);
      return 0;
    }
    case WM_GETDLGCODE: return DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
    case WM_SETFOCUS: Command(h, EN_SETFOCUS); return 0;
    case WM_KILLFOCUS: Command(h, EN_KILLFOCUS); return 0;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

// ---- combo boxes and list boxes ---------------------------------------------------------

namespace {

struct ListState : ControlState {
  struct Item {
    std::string text;
    LPARAM data = 0;
  };
  std::vector<Item> items;
  // Index into `items`, or -1 for no selection. Code that inserts or removes items must shift it
  // so it keeps naming the same item.
  int sel = -1;
  bool dropped = false;
};

// Sets the selection and the control's text (a drop-down list shows its selection).
void Select(HWND h, ListState* s, int i) {
  std::string text;
  {
    std::lock_guard<std::mutex> g(St().Lock());
    WindowRef w = St().FindLocked(h);
    if (!w) return;
    // An index outside the list clears the selection and the text, so callers may pass -1 for
    // that. The parent is not told here; the callers that act for the user do it.
    s->sel = (i >= 0 && i < (int)s->items.size()) ? i : -1;
    text = s->sel >= 0 ? s->items[s->sel].text : "";
    w->text = text;
    NoteControlLocked(w, "selected", text);
    St().ChangedLocked();
  }
}

// Searches from the item after `after`, wraps round and tests `after` itself last. With three
// items and `after` 1 the order is 2, 0, 1. A null string or an empty list gives CB_ERR.
int FindPrefix(ListState* s, int after, const char* p, bool exact) {
  int n = (int)s->items.size();
  if (n == 0 || !p) return CB_ERR;
  // An index out of range counts as -1, which makes the first item tested (-1 + 1) % n = 0.
  int start = (after < -1 || after >= n) ? -1 : after;
  for (int k = 1; k <= n; ++k) {
    int i = (start + k) % n;
    if (exact ? IEq(s->items[i].text, p) : IPrefix(s->items[i].text, p)) return i;
  }
  return CB_ERR;
}

// The messages a combo box and a list box share, by their combo box names; `lb` maps
// the list box's own message numbers onto them.
LRESULT ListMessage(HWND h, ListState* s, UINT msg, WPARAM wp, LPARAM lp, bool* handled) {
  *handled = true;
  // The count before the message is handled; the range checks and results below are based on it.
  int n = (int)s->items.size();
  switch (msg) {
    case CB_ADDSTRING:
    case CB_INSERTSTRING: {
      if (!lp) return CB_ERR;
      ListState::Item it{(const char*)lp, 0};
      int at;
      if (msg == CB_ADDSTRING) {
        at = n;
        // Finds the first item that sorts after the new one, ignoring case. Equal texts are passed
        // over, so duplicates keep the order in which they were added.
        if (Style(h) & CBS_SORT)
          for (at = 0; at < n && strcasecmp(s->items[at].text.c_str(), it.text.c_str()) <= 0; ++at) {
          }
      } else {
        // Index -1 appends and, unlike CB_ADDSTRING, does not sort. Index n is also valid and
        // means the end.
        at = (int)wp == -1 ? n : (int)wp;
        if (at < 0 || at > n) return CB_ERR;
      }
      std::lock_guard<std::mutex> g(St().Lock());
      s->items.insert(s->items.begin() + at, it);
      // An item inserted at or before the selected one pushes it down: selection 1 becomes 2 after
      // an insertion at 1.
      if (s->sel >= at) ++s->sel;
      St().ChangedLocked();
      return at;
    }
    case CB_DELETESTRING: {
      if ((int)wp < 0 || (int)wp >= n) return CB_ERR;
      {
        std::lock_guard<std::mutex> g(St().Lock());
        s->items.erase(s->items.begin() + wp);
        St().ChangedLocked();
      }
      // Deleting the selected item clears selection and text; deleting an earlier one just shifts
      // the index, 2 to 1 for instance. The lock was released above because Select takes it
      // itself.
      if (s->sel == (int)wp) Select(h, s, -1);
      else if (s->sel > (int)wp) --s->sel;
      return n - 1;
    }
    case CB_RESETCONTENT: {
      {
        std::lock_guard<std::mutex> g(St().Lock());
        s->items.clear();
      }
      // Run after the items are gone and the lock is free; it empties the shown text too.
      Select(h, s, -1);
      return CB_OKAY;
    }
    case CB_GETCOUNT: return n;
    case CB_GETCURSEL: return s->sel;
    case CB_SETCURSEL:
      // Index -1 clears the selection, and the result is then CB_ERR although the request was
      // carried out. No notification is sent.
      Select(h, s, (int)wp);
      return ((int)wp >= 0 && (int)wp < n) ? (int)wp : CB_ERR;
    case CB_GETLBTEXT:
      if ((int)wp < 0 || (int)wp >= n || !lp) return CB_ERR;
      strcpy((char*)lp, s->items[wp].text.c_str());
      return (LRESULT)s->items[wp].text.size();
    case CB_GETLBTEXTLEN:
      if ((int)wp < 0 || (int)wp >= n) return CB_ERR;
      return (LRESULT)s->items[wp].text.size();
    case CB_FINDSTRING: return FindPrefix(s, (int)wp, (const char*)lp, false);
    case CB_FINDSTRINGEXACT: return FindPrefix(s, (int)wp, (const char*)lp, true);
    case CB_SELECTSTRING: {
      int i = FindPrefix(s, (int)wp, (const char*)lp, false);
      // Without a match the old selection stays.
      if (i != CB_ERR) Select(h, s, i);
      return i;
    }
    case CB_SETITEMDATA:
      if ((int)wp < 0 || (int)wp >= n) return CB_ERR;
      s->items[wp].data = lp;
      return CB_OKAY;
    case CB_GETITEMDATA:
      if ((int)wp < 0 || (int)wp >= n) return CB_ERR;
      return s->items[wp].data;
  }
  *handled = false;
  return 0;
}

// Gives 0 for a message with no counterpart, which ListBoxProc takes as not a list message.
UINT LbToCb(UINT msg) {
  switch (msg) {
    case 0x0180: return CB_ADDSTRING;       // LB_ADDSTRING
    case 0x0181: return CB_INSERTSTRING;    // LB_INSERTSTRING
    case 0x0182: return CB_DELETESTRING;    // LB_DELETESTRING
    case 0x0184: return CB_RESETCONTENT;    // LB_RESETCONTENT
    case 0x0186: return CB_SETCURSEL;       // LB_SETCURSEL
    case 0x0188: return CB_GETCURSEL;       // LB_GETCURSEL
    case 0x0189: return CB_GETLBTEXT;       // LB_GETTEXT
    case 0x018A: return CB_GETLBTEXTLEN;    // LB_GETTEXTLEN
    case 0x018B: return CB_GETCOUNT;        // LB_GETCOUNT
    case 0x018C: return CB_SELECTSTRING;    // LB_SELECTSTRING
    case 0x018F: return CB_FINDSTRING;      // LB_FINDSTRING
    case 0x0199: return CB_GETITEMDATA;     // LB_GETITEMDATA
    case 0x019A: return CB_SETITEMDATA;     // LB_SETITEMDATA
    case 0x01A2: return CB_FINDSTRINGEXACT; // LB_FINDSTRINGEXACT
  }
  return 0;
}

}  // namespace

LRESULT CALLBACK ComboProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* s = State<ListState>(h);
  if (!s) return 0;
  bool handled;
  LRESULT r = ListMessage(h, s, msg, wp, lp, &handled);
  if (handled) return r;
  switch (msg) {
    case WM_PICK_INTERNAL:
      // The user picks an entry: the selection, then the parent hears CBN_SELCHANGE.
      if ((int)wp < 0 || (int)wp >= (int)s->items.size() || !IsWindowEnabled(h)) return FALSE;
      Select(h, s, (int)wp);
      Command(h, CBN_SELCHANGE);
      Command(h, CBN_SELENDOK);
      return TRUE;
    case WM_KEYDOWN: {
      int n = (int)s->items.size();
      int to = s->sel;
      // From no selection (-1), Down and Up both lead to entry 0. In an empty list Down gives -1,
      // and the test on n below rejects every result.
      if (wp == VK_DOWN || wp == VK_RIGHT) to = std::min(n - 1, s->sel + 1);
      else if (wp == VK_UP || wp == VK_LEFT) to = std::max(0, s->sel - 1);
      else if (wp == VK_HOME) to = 0;
      else if (wp == VK_END) to = n - 1;
      // A key at either end of the list changes nothing and so sends nothing.
      if (n > 0 && to != s->sel) {
        Select(h, s, to);
        Command(h, CBN_SELCHANGE);
      }
      return 0;
    }
    case CB_SHOWDROPDOWN:
      s->dropped = wp != 0;
      Command(h, wp ? CBN_DROPDOWN : CBN_CLOSEUP);
      return TRUE;
    case CB_GETDROPPEDSTATE: return s->dropped;
    case CB_LIMITTEXT: return TRUE;
    case WM_SETTEXT:
      // A drop-down list shows only its entries: the text selects the entry that matches.
      if ((Style(h) & 3) == CBS_DROPDOWNLIST) {
        int i = lp ? FindPrefix(s, -1, (const char*)lp, true) : CB_ERR;
        // A text that matches no entry is refused, and selection and text stay as they are.
        if (i == CB_ERR) return CB_ERR;
        Select(h, s, i);
        return TRUE;
      }
      break;
    case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_SETFOCUS: Command(h, CBN_SETFOCUS); return 0;
    case WM_KILLFOCUS: Command(h, CBN_KILLFOCUS); return 0;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

LRESULT CALLBACK ListBoxProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* s = State<ListState>(h);
  if (!s) return 0;
  if (UINT cb = LbToCb(msg)) {
    bool handled;
    // `handled` can be ignored, as ListMessage has a case for each value LbToCb produces other
    // than 0.
    return ListMessage(h, s, cb, wp, lp, &handled);
  }
  if (msg == WM_PICK_INTERNAL) {
    if ((int)wp < 0 || (int)wp >= (int)s->items.size()) return FALSE;
    // The selection is stored before the parent is told, so its handler reads the new index.
    Select(h, s, (int)wp);
    Command(h, 1);  // LBN_SELCHANGE
    return TRUE;
  }
  if (msg == WM_GETDLGCODE) return DLGC_WANTARROWS | DLGC_WANTCHARS;
  return DefWindowProcA(h, msg, wp, lp);
}

// ---- progress bars ----------------------------------------------------------------------

namespace {
struct ProgressState : ControlState {
  int low = 0, high = 100, pos = 0, step = 10;
};

void SetPos(HWND h, ProgressState* s, int v) {
  // The upper bound is raised to `low` when a range is reversed, because std::clamp needs ordered
  // bounds. Such a bar then stays at `low`.
  v = std::clamp(v, s->low, std::max(s->low, s->high));
  // An unchanged position is not logged, so programs may set it repeatedly without filling the
  // log.
  if (v == s->pos) return;
  s->pos = v;
  Note(h, "pos", std::to_string(v));
}
}  // namespace

LRESULT CALLBACK ProgressProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* s = State<ProgressState>(h);
  if (!s) return 0;
  switch (msg) {
    case PBM_SETRANGE:
    case PBM_SETRANGE32: {
      // The old range is packed into two 16-bit words, so wider limits set with PBM_SETRANGE32
      // lose their upper bits in this result.
      LRESULT old = MAKELRESULT(s->low, s->high);
      if (msg == PBM_SETRANGE) {
        // The cast to short restores the sign: the word 0xFFFF means -1.
        s->low = (short)LOWORD(lp);
        s->high = (short)HIWORD(lp);
      } else {
        s->low = (int)wp;
        s->high = (int)lp;
      }
      // Pulls the position into the new range: 80 becomes 50 when the range shrinks to 0..50, and
      // the move is logged.
      SetPos(h, s, s->pos);
      return old;
    }
    case PBM_SETPOS: {
      int old = s->pos;
      SetPos(h, s, (int)wp);
      return old;
    }
    case PBM_DELTAPOS: {
      int old = s->pos;
      // The cast to int lets a negative delta move the bar back.
      SetPos(h, s, s->pos + (int)wp);
      return old;
    }
    case PBM_SETSTEP: {
      int old = s->step;
      s->step = (int)wp;
      return old;
    }
    case PBM_STEPIT: {
      int old = s->pos;
      int v = s->pos + s->step;
      // Past the top the bar starts again with what was left over: from 95 with step 10 in 0..100,
      // 105 becomes 5. A negative step does not wrap; SetPos stops it at `low`.
      if (v > s->high) v = s->low + (v - s->high);
      SetPos(h, s, v);
      return old;
    }
    case PBM_GETPOS: return s->pos;
    case PBM_GETRANGE:
      if (lp) *(PBRANGE*)lp = PBRANGE{s->low, s->high};
      // wParam chooses the limit to return: nonzero for the low one, zero for the high one. The
      // structure is optional.
      return wp ? s->low : s->high;
    case WM_GETDLGCODE: return DLGC_STATIC;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

// ---- tab controls -----------------------------------------------------------------------

namespace {
struct TabState : ControlState {
  struct Item {
    std::string text;
    LPARAM param = 0;
  };
  std::vector<Item> items;
  int sel = -1;
  HWND tooltips = nullptr;
};

// Each tab is 100 x 20 pixels, side by side from the control's left edge.
RECT TabRect(int i) { return RECT{100 * i, 0, 100 * i + 99, 19}; }

// Asks the parent to paint every tab, passing the tab's own parameter as item data. Tabs without
// the owner-draw style send nothing. The structure lives on the stack and is used during the send.
void DrawTabs(HWND h, TabState* s) {
  if (!(Style(h) & TCS_OWNERDRAWFIXED)) return;
  HWND parent = GetParent(h);
  HDC dc = GetDC(h);
  for (int i = 0; i < (int)s->items.size(); ++i) {
    DRAWITEMSTRUCT d{ODT_TAB, (UINT)GetDlgCtrlID(h), (UINT)i, ODA_DRAWENTIRE, i == s->sel ? (UINT)ODS_SELECTED : 0u,
                     h, dc, TabRect(i), (ULONG_PTR)s->items[i].param};
    SendMessageA(parent, WM_DRAWITEM, (WPARAM)GetDlgCtrlID(h), (LPARAM)&d);
  }
  ReleaseDC(h, dc);
}

// Does not check the index: callers must have tested it against the items. It also sends no
// notification, so it serves both the program's and the user's changes.
void SetSel(HWND h, TabState* s, int i) {
  std::lock_guard<std::mutex> g(St().Lock());
  s->sel = i;
  if (WindowRef w = St().FindLocked(h)) {
    NoteControlLocked(w, "selected", std::to_string(i));
    // Marks the window for painting and wakes its thread, so a thread waiting for messages gets to
    // redraw the tabs.
    w->needsPaint = true;
    St().QueueLocked(w->thread).anyWake.WakeWaitersLocked();
  }
  St().ChangedLocked();
}

// A selection change the user asks for: TCN_SELCHANGING (nonzero refuses), then the
// selection, then TCN_SELCHANGE.
bool UserSelect(HWND h, TabState* s, int i) {
  // Choosing the current tab again is no change and notifies nobody. The arrow keys rely on the
  // range test here: right on the last tab asks for index n and is refused.
  if (i < 0 || i >= (int)s->items.size() || i == s->sel) return false;
  // During this call TCM_GETCURSEL still gives the old tab, so the parent can check the page being
  // left before it agrees.
  if (Notify(h, TCN_SELCHANGING)) return false;
  SetSel(h, s, i);
  Notify(h, TCN_SELCHANGE);
  return true;
}
}  // namespace

LRESULT CALLBACK TabProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* s = State<TabState>(h);
  if (!s) return 0;
  int n = (int)s->items.size();
  switch (msg) {
    case TCM_INSERTITEMA: {
      auto* it = (const TCITEMA*)lp;
      if (!it) return -1;
      // An index past the end appends, and a negative one inserts at the front.
      int at = std::clamp((int)wp, 0, n);
      TabState::Item item;
      if ((it->mask & TCIF_TEXT) && it->pszText) item.text = it->pszText;
      if (it->mask & TCIF_PARAM) item.param = it->lParam;
      {
        std::lock_guard<std::mutex> g(St().Lock());
        s->items.insert(s->items.begin() + at, item);
        // Keeps the same tab selected: with tab 1 selected, an insertion at 0 makes it tab 2.
        if (s->sel >= at) ++s->sel;
        // When nothing was selected, as with the first tab of a new control, tab 0 becomes
        // selected without any notification.
        if (s->sel < 0) s->sel = 0;
        St().ChangedLocked();
      }
      InvalidateRect(h, nullptr, TRUE);
      return at;
    }
    case TCM_GETITEMCOUNT: return n;
    case TCM_GETITEMA: {
      auto* it = (TCITEMA*)lp;
      if (!it || (int)wp < 0 || (int)wp >= n) return FALSE;
      if ((it->mask & TCIF_TEXT) && it->pszText && it->cchTextMax > 0) {
        // The capacity includes the terminator: with cchTextMax 4, \"General\" is returned as
        // \"Gen\".
        size_t len = std::min(s->items[wp].text.size(), (size_t)it->cchTextMax - 1);
        memcpy(it->pszText, s->items[wp].text.data(), len);
        it->pszText[len] = 0;
      }
      if (it->mask & TCIF_PARAM) it->lParam = s->items[wp].param;
      return TRUE;
    }
    case TCM_SETITEMA: {
      auto* it = (const TCITEMA*)lp;
      if (!it || (int)wp < 0 || (int)wp >= n) return FALSE;
      {
        std::lock_guard<std::mutex> g(St().Lock());
        // The mask says which fields the caller filled in; the others keep their stored values.
        if ((it->mask & TCIF_TEXT) && it->pszText) s->items[wp].text = it->pszText;
        if (it->mask & TCIF_PARAM) s->items[wp].param = it->lParam;
        St().ChangedLocked();
      }
      InvalidateRect(h, nullptr, TRUE);
      return TRUE;
    }
    case TCM_DELETEITEM: {
      if ((int)wp < 0 || (int)wp >= n) return FALSE;
      std::lock_guard<std::mutex> g(St().Lock());
      s->items.erase(s->items.begin() + wp);
      // Removing the selected tab leaves none selected; no neighbour takes its place.
      if (s->sel == (int)wp) s->sel = -1;
      else if (s->sel > (int)wp) --s->sel;
      St().ChangedLocked();
      return TRUE;
    }
    case TCM_DELETEALLITEMS: {
      std::lock_guard<std::mutex> g(St().Lock());
      s->items.clear();
      s->sel = -1;
      St().ChangedLocked();
      return TRUE;
    }
    case TCM_GETITEMRECT:
      if ((int)wp < 0 || (int)wp >= n || !lp) return FALSE;
      *(RECT*)lp = TabRect((int)wp);
      return TRUE;
    case TCM_GETCURSEL:
    case TCM_GETCURFOCUS: return s->sel;
    case TCM_SETCURSEL:
    case TCM_SETCURFOCUS: {
      // A selection set by the program sends no notification.
      int old = s->sel;
      // An index out of range leaves the current selection alone.
      if ((int)wp < 0 || (int)wp >= n) return -1;
      SetSel(h, s, (int)wp);
      return old;
    }
    case TCM_HITTEST: {
      auto* hi = (TCHITTESTINFO*)lp;
      if (!hi) return -1;
      for (int i = 0; i < n; ++i) {
        RECT r = TabRect(i);
        if (PtInRect(&r, hi->pt)) {
          hi->flags = TCHT_ONITEMLABEL;
          return i;
        }
      }
      hi->flags = TCHT_NOWHERE;
      return -1;
    }
    case TCM_SETTOOLTIPS: s->tooltips = (HWND)wp; return 0;
    case TCM_GETTOOLTIPS: return (LRESULT)s->tooltips;
    case TCM_ADJUSTRECT: {
      auto* r = (RECT*)lp;
      if (r) {
        // Nonzero wParam turns a display area into the window around it, zero the reverse, by the
        // 20 pixels of the tab row: a window top of 0 gives a display top of 20.
        if (wp) r->top -= 20;
        else r->top += 20;
      }
      return 0;
    }
    case TCM_GETROWCOUNT: return 1;
    case WM_LBUTTONDOWN: {
      TCHITTESTINFO hi{{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)}, 0};
      // Calls the procedure directly so that clicks and TCM_HITTEST agree on where the tabs are.
      int i = (int)TabProc(h, TCM_HITTEST, 0, (LPARAM)&hi);
      if (i >= 0) UserSelect(h, s, i);
      return 0;
    }
    // A pick by the automation takes the same path as a click, so the parent can refuse it.
    case WM_PICK_INTERNAL: return UserSelect(h, s, (int)wp);
    case WM_KEYDOWN:
      if (wp == VK_RIGHT) UserSelect(h, s, s->sel + 1);
      if (wp == VK_LEFT) UserSelect(h, s, s->sel - 1);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      BeginPaint(h, &ps);
      EndPaint(h, &ps);
      // Draws through a device context of its own, after BeginPaint and EndPaint have settled the
      // pending paint request.
      DrawTabs(h, s);
      return 0;
    }
    case WM_GETDLGCODE: return DLGC_WANTARROWS;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

// ---- tool tips --------------------------------------------------------------------------

struct ToolTipState : ControlState {
  // A tool is identified by `hwnd` and `id` together. `text` is empty when `callback` is set, as
  // the window is then asked each time.
  struct Tool {
    UINT flags;
    HWND hwnd;
    UINT_PTR id;
    RECT rect;
    HINSTANCE inst;
    std::string text;
    bool callback;
    LPARAM param;
  };
  std::vector<Tool> tools;
  bool active = true;
  int maxWidth = -1;
  // Indexed by the TTDT_ constants: automatic, reshow, autopop, initial. The values keep the
  // ratios that TTDT_AUTOMATIC sets up.
  int delays[4] = {500, 100, 5000, 500};
  std::string shown;  // the tip the last relayed mouse move showed
};

namespace {

// Turns the three forms of a text parameter into a string: a callback mark or null gives \"\", a
// resource number is loaded from `inst`, and anything else is a plain string. A resource that
// cannot be loaded gives \"\".
std::string ToolText(HINSTANCE inst, LPSTR text) {
  if (!text || text == LPSTR_TEXTCALLBACKA) return "";
  if (IS_INTRESOURCE(text)) {
    char b[512];
    return LoadStringA(inst, (UINT)(ULONG_PTR)text, b, sizeof b) ? b : "";
  }
  return text;
}

// When a tool was added twice, the first one is found. The pointer goes into the vector, so it
// does not outlive an added or deleted tool.
ToolTipState::Tool* FindTool(ToolTipState* s, const TOOLINFOA* ti) {
  for (auto& t : s->tools)
    if (t.hwnd == ti->hwnd && t.id == ti->uId) return &t;
  return nullptr;
}

// The text a tool shows now, asking its window for a callback text.
std::string TextOf(HWND tip, ToolTipState::Tool& t) {
  if (!t.callback) return t.text;
  // Zeroed so that a window that ignores the request leaves an empty `szText`. The send runs the
  // window's code, so the machine lock must not be held here.
  NMTTDISPINFOA d{};
  d.hdr = NMHDR{tip, t.id, TTN_GETDISPINFOA};
  d.uFlags = t.flags;
  d.lParam = t.param;
  SendMessageA(t.hwnd, WM_NOTIFY, t.id, (LPARAM)&d);
  // A number in place of a pointer must be recognised before the text is read as a string. Null
  // would pass as a number too, hence the test in front of it.
  if (d.lpszText && IS_INTRESOURCE(d.lpszText)) return ToolText(d.hinst, d.lpszText);
  return d.lpszText ? d.lpszText : d.szText;
}

}  // namespace

LRESULT CALLBACK ToolTipProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* s = State<ToolTipState>(h);
  if (!s) return 0;
  auto* ti = (TOOLINFOA*)lp;
  switch (msg) {
    case TTM_ADDTOOLA: {
      if (!ti) return FALSE;
      // `lParam` is absent from the first version of the structure, so it is read only when cbSize
      // says that it is there. The tool is built before the lock is taken, which keeps the string
      // loading outside it.
      ToolTipState::Tool t{ti->uFlags, ti->hwnd, ti->uId, ti->rect, ti->hinst, ToolText(ti->hinst, ti->lpszText),
                           ti->lpszText == LPSTR_TEXTCALLBACKA,
                           ti->cbSize > TTTOOLINFOA_V1_SIZE ? ti->lParam : 0};
      std::lock_guard<std::mutex> g(St().Lock());
      s->tools.push_back(t);
      St().ChangedLocked();
      return TRUE;
    }
    case TTM_DELTOOLA: {
      if (!ti) return 0;
      std::lock_guard<std::mutex> g(St().Lock());
      // Removes every tool with this window and id, duplicates included.
      s->tools.erase(std::remove_if(s->tools.begin(), s->tools.end(),
                                    [&](auto& t) { return t.hwnd == ti->hwnd && t.id == ti->uId; }),
                     s->tools.end());
      return 0;
    }
    case TTM_NEWTOOLRECTA:
      if (ti)
        if (auto* t = FindTool(s, ti)) t->rect = ti->rect;
      return 0;
    case TTM_UPDATETIPTEXTA:
      if (ti)
        if (auto* t = FindTool(s, ti)) {
          // Both fields are set together, so a tool can switch between fixed and callback text.
          t->callback = ti->lpszText == LPSTR_TEXTCALLBACKA;
          t->text = ToolText(ti->hinst, ti->lpszText);
        }
      return 0;
    case TTM_GETTEXTA:
      if (ti && ti->lpszText)
        if (auto* t = FindTool(s, ti)) {
          std::string txt = TextOf(h, *t);
          // wParam is the buffer size including the terminator, and 0 stands for 80: a size of 10
          // returns at most 9 characters.
          size_t cap = wp ? (size_t)wp : 80;
          size_t n = std::min(txt.size(), cap - 1);
          memcpy(ti->lpszText, txt.data(), n);
          ti->lpszText[n] = 0;
        }
      return 0;
    case TTM_GETTOOLCOUNT: return (LRESULT)s->tools.size();
    case TTM_ENUMTOOLSA:
    case TTM_GETTOOLINFOA: {
      ToolTipState::Tool* t = nullptr;
      if (msg == TTM_ENUMTOOLSA) {
        if (wp >= s->tools.size() || !ti) return FALSE;
        t = &s->tools[wp];
      } else {
        if (!ti || !(t = FindTool(s, ti))) return FALSE;
      }
      ti->uFlags = t->flags;
      ti->hwnd = t->hwnd;
      ti->uId = t->id;
      ti->rect = t->rect;
      ti->hinst = t->inst;
      return TRUE;
    }
    case TTM_ACTIVATE: s->active = wp != 0; return 0;
    case TTM_SETDELAYTIME: {
      int v = (short)LOWORD(lp);
      if (wp == TTDT_AUTOMATIC) {
        // A negative time restores the default of 500. A base of 200 gives 200 initial, 2000
        // autopop and 40 reshow.
        int base = v < 0 ? 500 : v;
        s->delays[TTDT_INITIAL] = base;
        s->delays[TTDT_AUTOPOP] = base * 10;
        s->delays[TTDT_RESHOW] = base / 5;
      } else if (wp <= 3) {
        s->delays[wp] = v;
      }
      return 0;
    }
    case TTM_GETDELAYTIME: return wp <= 3 ? s->delays[wp] : 0;
    case TTM_SETMAXTIPWIDTH: {
      int old = s->maxWidth;
      s->maxWidth = (int)lp;
      return old;
    }
    case TTM_GETMAXTIPWIDTH: return s->maxWidth;
    case TTM_POP: s->shown.clear(); return 0;
    case TTM_RELAYEVENT: {
      auto* m = (const MSG*)lp;
      if (!m || !s->active) return 0;
      if (m->message < WM_MOUSEFIRST || m->message > WM_MOUSELAST) return 0;
      POINT pt{GET_X_LPARAM(m->lParam), GET_Y_LPARAM(m->lParam)};
      std::string shown;
      // The first tool hit wins, and its text is fetched before the lock is taken because that may
      // send a message. With no hit `shown` stays empty, which takes the old tip down.
      for (auto& t : s->tools) {
        // With TTF_IDISHWND the id is itself a window handle and the whole window is the tool;
        // otherwise the point must lie in the tool's rectangle.
        bool hit = (t.flags & TTF_IDISHWND) ? (HWND)t.id == m->hwnd : (t.hwnd == m->hwnd && PtInRect(&t.rect, pt));
        if (hit) {
          shown = TextOf(h, t);
          break;
        }
      }
      std::lock_guard<std::mutex> g(St().Lock());
      // Mouse moves within one tool arrive in numbers; the log gets an entry just when the text
      // differs.
      if (shown != s->shown) {
        s->shown = shown;
        if (WindowRef w = St().FindLocked(h)) NoteControlLocked(w, "tip", shown);
        St().ChangedLocked();
      }
      return 0;
    }
  }
  return DefWindowProcA(h, msg, wp, lp);
}

// ---- what the automation and the back-ends see ------------------------------------------

ControlInfo DescribeControlLocked(const WindowRef& w) {
  ControlInfo c;
  c.hwnd = w->hwnd;
  c.id = w->id;
  c.className = w->cls->name;
  c.text = w->text;
  c.style = w->style;
  c.enabled = !(w->style & WS_DISABLED);
  c.rect = w->dluRect;
  c.visible = true;
  // Climbs from the control to its first window without WS_CHILD. One hidden window on the way
  // hides the control.
  for (WindowRef p = w; p; p = (p->style & WS_CHILD) ? St().FindLocked(p->parent) : nullptr) {
    if (!(p->style & WS_VISIBLE)) c.visible = false;
    if (!(p->style & WS_CHILD)) {
      // A disabled top-level window, such as the owner of an open modal dialog, takes no input, so
      // its controls count as disabled too.
      if (p->style & WS_DISABLED) c.enabled = false;
      break;
    }
  }
  c.focused = St().QueueLocked(w->thread).focus == w->hwnd;
  const std::string& cls = w->cls->name;
  c.kind = "window";
  if (IEquals(cls, "Button")) {
    switch (w->style & BS_TYPEMASK) {
      case BS_DEFPUSHBUTTON: c.kind = "default"; break;
      case BS_CHECKBOX:
      case BS_AUTOCHECKBOX:
      case BS_3STATE:
      case BS_AUTO3STATE: c.kind = "check"; break;
      case BS_RADIOBUTTON:
      case BS_AUTORADIOBUTTON: c.kind = "radio"; break;
      case BS_GROUPBOX: c.kind = "group"; break;
      default: c.kind = "push";
    }
    // The state is missing until the control has handled its first message; the cast then gives
    // null and the defaults stand. The same holds for the other kinds below.
    if (auto* s = dynamic_cast<ButtonState*>(w->ctl.get())) c.check = s->check;
  } else if (IEquals(cls, "Static")) {
    c.kind = ((w->style & SS_TYPEMASK) == SS_ICON) ? "icon" : "static";
    // An icon has no text of its own to show, so the icon's name stands in for it.
    if (c.kind == "icon")
      if (auto* s = dynamic_cast<StaticState*>(w->ctl.get())) c.text = IconName(s->icon);
  } else if (IEquals(cls, "Edit")) {
    c.kind = "edit";
  } else if (IEquals(cls, "ComboBox") || IEquals(cls, "ListBox")) {
    c.kind = IEquals(cls, "ComboBox") ? "combo" : "list";
    if (auto* s = dynamic_cast<ListState*>(w->ctl.get())) {
      for (auto& it : s->items) c.items.push_back(it.text);
      c.selected = s->sel;
    }
  } else if (IEquals(cls, PROGRESS_CLASSA)) {
    c.kind = "progress";
    if (auto* s = dynamic_cast<ProgressState*>(w->ctl.get())) {
      c.pos = s->pos;
      c.low = s->low;
      c.high = s->high;
    } else {
      // Matches the upper limit that ProgressState starts with, for a bar that has no state yet.
      c.high = 100;
    }
  } else if (IEquals(cls, WC_TABCONTROLA)) {
    c.kind = "tab";
    if (auto* s = dynamic_cast<TabState*>(w->ctl.get())) {
      for (auto& it : s->items) c.items.push_back(it.text);
      c.selected = s->sel;
    }
  } else if (IEquals(cls, TOOLTIPS_CLASSA)) {
    c.kind = "tooltip";
    if (auto* s = dynamic_cast<ToolTipState*>(w->ctl.get())) {
      for (auto& t : s->tools) c.items.push_back(t.text);
      // The text is the tip on show at the moment, while the items list the stored text of each
      // tool.
      c.text = s->shown;
    }
  } else if (w->dlg) {
    // Reached by windows of no standard control class, such as property pages. Control() skips
    // this kind when it searches by id.
    c.kind = "dialog";
  }
  return c;
}

}  // namespace avuser::detail
