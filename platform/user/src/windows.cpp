// Window classes and windows: creation and destruction with their messages, parents,
// owners and children, styles and attributes, visibility, enabling, activation, the
// foreground window and the keyboard focus, FindWindowA and the enumerations, and the
// default window procedure.
#include <algorithm>
#include <cstring>

#include "winsta.h"

namespace avuser::detail {

namespace {

// Folds names to upper case so that class, property and message names used as map keys match
// whatever their case: "Button" and "BUTTON" give the same key. The cast to unsigned char matters
// because toupper is undefined for negative values, which bytes above 127 are where char is
// signed.
std::string Upper(std::string s) {
  for (char& c : s) c = (char)toupper((unsigned char)c);
  return s;
}

}  // namespace

// Class names of the atoms a dialog template may use for its controls.
const char* ClassOfAtom(ULONG_PTR atom) {
  switch (atom) {
    case 0x80: return "Button";
    case 0x81: return "Edit";
    case 0x82: return "Static";
    case 0x83: return "ListBox";
    case 0x84: return "ScrollBar";
    case 0x85: return "ComboBox";
    case 32770: return "#32770";
  }
  return nullptr;
}

namespace {

// Takes either a string or an atom in the pointer's low word. A null name counts as atom 0, which
// ClassOfAtom does not know, so it gives nullptr instead of being read as a string. The caller
// must hold the station lock.
std::shared_ptr<WndClass> FindClassLocked(LPCSTR name) {
  std::string n;
  if (IS_INTRESOURCE(name)) {
    const char* a = ClassOfAtom((ULONG_PTR)name);
    if (!a) return nullptr;
    n = a;
  } else {
    n = name;
  }
  auto it = St().classes.find(Upper(n));
  return it == St().classes.end() ? nullptr : it->second;
}

ThreadCtx* Me() { return Scheduler::Get().Current(); }

// Whether `w` and every window it is a child of have WS_VISIBLE.
bool ReallyVisibleLocked(WindowRef w) {
  while (w) {
    if (!(w->style & WS_VISIBLE)) return false;
    if (!(w->style & WS_CHILD)) return true;
    w = St().FindLocked(w->parent);
  }
  return false;
}

// Makes `w` the active window of its own thread's queue and raises it. It runs under the station
// lock and sends no messages, and it leaves the station's foreground window alone;
// SetForegroundWindow sets that itself.
void ActivateLocked(const WindowRef& w) {
  Station& st = St();
  ThreadQueue& q = st.QueueLocked(w->thread);
  q.active = w->hwnd;
  st.BringToTopLocked(w->hwnd);
  // The owner chain's root remembers its last active popup.
  WindowRef root = w;
  // Climbs the owners as far as they can still be found. If dialog D is owned by main window M,
  // activating D stores D in M; an unowned window stores itself. GetLastActivePopup reads this
  // field.
  while (root->owner) {
    WindowRef o = st.FindLocked(root->owner);
    if (!o) break;
    root = o;
  }
  root->lastActivePopup = w->hwnd;
  st.ChangedLocked();
}

// Sends the destruction messages depth first and collects the windows in the order they finish.
// For P with children A and B the order is WM_DESTROY to P, both messages to A, both to B, then
// WM_NCDESTROY to P, and `gone` ends as A, B, P.
void DestroyTree(const WindowRef& w, std::vector<WindowRef>* gone) {
  CallWindow(w, WM_DESTROY, 0, 0);
  // The child list is copied under the lock and walked without it, because the window procedures
  // called below may create or destroy windows, which changes the list and takes the same lock.
  std::vector<HWND> kids;
  {
    std::lock_guard<std::mutex> g(St().Lock());
    kids = w->children;
  }
  for (HWND k : kids)
    if (WindowRef c = St().Find(k)) {
      {
        std::lock_guard<std::mutex> g(St().Lock());
        // Marked before its messages go out, so a DestroyWindow call on this child from one of its
        // handlers returns at once instead of starting a second teardown.
        c->destroying = true;
      }
      DestroyTree(c, gone);
    }
  CallWindow(w, WM_NCDESTROY, 0, 0);
  std::lock_guard<std::mutex> g(St().Lock());
  w->destroyed = true;
  gone->push_back(w);
}

}  // namespace

void NoteControlLocked(const WindowRef& w, const char* what, const std::string& value);

}  // namespace avuser::detail

namespace avuser::detail {

// The state changes that another thread's calls ask for, done in the window's own thread.
LRESULT HandleInternal(const WindowRef& wr, UINT msg, WPARAM wp, LPARAM lp) {
  HWND h = wr->hwnd;
  switch (msg) {
    // Goes to the class's procedure and not to the window's own `proc`, so a procedure installed
    // with SetWindowLongPtrA does not see this message.
    case WM_PICK_INTERNAL: return wr->cls->proc ? wr->cls->proc(h, msg, wp, lp) : 0;
    case WM_ENABLE_INTERNAL: {
      {
        std::lock_guard<std::mutex> g(St().Lock());
        // The handle is looked up again under the lock, since the window may have gone by the time
        // this runs; in that case no WM_ENABLE is sent.
        WindowRef w = St().FindLocked(h);
        if (!w) return 0;
        if (wp) w->style &= ~WS_DISABLED;
        else w->style |= WS_DISABLED;
        NoteControlLocked(w, "enabled", wp ? "1" : "0");
        St().ChangedLocked();
      }
      // Sent after the inner block has released the lock, because a handler may call functions
      // here that take it again.
      CallWindow(wr, WM_ENABLE, wp, 0);
      return 0;
    }
    case WM_SHOW_INTERNAL: {
      int cmd = (int)wp;
      WindowRef w;
      bool was, top;
      {
        std::lock_guard<std::mutex> g(St().Lock());
        w = St().FindLocked(h);
        if (!w) return FALSE;
        // The old visibility is read before any style changes. It decides whether a change is
        // recorded and WM_SHOWWINDOW sent, and it is also the result that ShowWindow hands back.
        was = (w->style & WS_VISIBLE) != 0;
        top = !(w->style & WS_CHILD);
        if (cmd == SW_HIDE) {
          w->style &= ~WS_VISIBLE;
        } else {
          w->style |= WS_VISIBLE;
          if (cmd == SW_MINIMIZE || cmd == SW_SHOWMINIMIZED || cmd == SW_SHOWMINNOACTIVE) {
            w->style |= WS_MINIMIZE;
            w->style &= ~WS_MAXIMIZE;
          } else if (cmd == SW_RESTORE || cmd == SW_SHOWNORMAL) {
            // This test has to come before the next line clears WS_MINIMIZE: only a window that
            // really was minimized needs a repaint on being restored.
            if (w->style & WS_MINIMIZE) w->needsPaint = true;
            w->style &= ~(WS_MINIMIZE | WS_MAXIMIZE);
          } else if (cmd == SW_MAXIMIZE) {
            w->style |= WS_MAXIMIZE;
            w->style &= ~WS_MINIMIZE;
          }
          if (w->style & WS_MINIMIZE) w->needsPaint = true;
          // Child windows are not activated by being shown, nor are top-level ones shown with a
          // command listed here. SW_SHOWMINIMIZED is not in the list, so it activates the window
          // while SW_MINIMIZE does not.
          if (top && cmd != SW_SHOWNA && cmd != SW_SHOWNOACTIVATE && cmd != SW_SHOWMINNOACTIVE && cmd != SW_MINIMIZE)
            ActivateLocked(w);
        }
        if (was != ((w->style & WS_VISIBLE) != 0)) NoteControlLocked(w, "visible", was ? "0" : "1");
        St().ChangedLocked();
      }
      // Sent only when visibility really flips. SW_SHOW on a window that is already visible
      // compares true with true and sends nothing; SW_HIDE on it compares true with false and
      // sends the message with wParam 0.
      if (was != (cmd != SW_HIDE)) CallWindow(w, WM_SHOWWINDOW, cmd != SW_HIDE, 0);
      return was;
    }
    case WM_CANCELMODE_INTERNAL: {
      // A window being disabled loses the focus (to nobody, as Windows leaves it).
      ThreadCtx* me = Me();
      std::lock_guard<std::mutex> g(St().Lock());
      ThreadQueue& q = St().QueueLocked(me);
      if (q.focus == h) q.focus = nullptr;
      return 0;
    }
  }
  return 0;
}

}  // namespace avuser::detail

using namespace avuser::detail;

extern "C" {

ATOM WINAPI RegisterClassExA(const WNDCLASSEXA* wc) {
  // The class name must be a real string: an atom in its place is refused, as there would be no
  // text to build the map key from.
  if (!wc || !wc->lpszClassName || IS_INTRESOURCE(wc->lpszClassName)) {
    SetErr(ERROR_INVALID_PARAMETER);
    return 0;
  }
  St();
  std::lock_guard<std::mutex> g(St().Lock());
  std::string key = Upper(wc->lpszClassName);
  auto it = St().classes.find(key);
  // A program may register a class under the name of a system class and so take its place in the
  // map, but a second registration over a class that is not a system one fails.
  if (it != St().classes.end() && !it->second->system) {
    SetErr(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  auto c = std::make_shared<WndClass>();
  c->name = wc->lpszClassName;
  c->proc = wc->lpfnWndProc;
  c->style = wc->style;
  c->cbWndExtra = wc->cbWndExtra;
  c->inst = wc->hInstance;
  c->icon = wc->hIcon;
  c->background = wc->hbrBackground;
  // Windows hold their class by shared pointer, so those created from an entry that is replaced
  // here keep the class they were made with.
  St().classes[key] = c;
  static ATOM next = 0xC000;
  return next++;
}

ATOM WINAPI RegisterClassA(const WNDCLASSA* wc) {
  if (!wc) return 0;
  WNDCLASSEXA x{sizeof(WNDCLASSEXA), wc->style, wc->lpfnWndProc, wc->cbClsExtra, wc->cbWndExtra, wc->hInstance,
                wc->hIcon, wc->hCursor, wc->hbrBackground, wc->lpszMenuName, wc->lpszClassName, nullptr};
  return RegisterClassExA(&x);
}

BOOL WINAPI UnregisterClassA(LPCSTR name, HINSTANCE) {
  St();
  std::lock_guard<std::mutex> g(St().Lock());
  if (!name || IS_INTRESOURCE(name)) return FALSE;
  auto it = St().classes.find(Upper(name));
  if (it == St().classes.end() || it->second->system) {
    SetErr(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  // Erasing drops only the map's reference. Existing windows of the class keep it alive and
  // working, while new ones can no longer be created by this name.
  St().classes.erase(it);
  return TRUE;
}

BOOL WINAPI GetClassInfoA(HINSTANCE, LPCSTR name, LPWNDCLASSA out) {
  St();
  std::lock_guard<std::mutex> g(St().Lock());
  auto c = FindClassLocked(name);
  if (!c) {
    SetErr(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  if (out) {
    // Zeroing first leaves the members that are not kept per class, such as the cursor and the
    // menu name, as null or 0.
    memset(out, 0, sizeof *out);
    out->style = c->style;
    out->lpfnWndProc = c->proc;
    out->cbWndExtra = c->cbWndExtra;
    out->hInstance = c->inst;
    out->hIcon = c->icon;
    out->hbrBackground = c->background;
    // Points into the class object's own string: the caller must not free it, and it is good only
    // as long as the class exists.
    out->lpszClassName = c->name.c_str();
  }
  return TRUE;
}

int WINAPI GetClassNameA(HWND h, LPSTR buf, int n) {
  WindowRef w = St().Find(h);
  if (!w || !buf || n <= 0) return 0;
  std::string s = w->cls->name;
  // Leaves room for the terminator and returns the length without it: "Button" into a buffer of 4
  // stores "But" and returns 3.
  int len = std::min<int>((int)s.size(), n - 1);
  memcpy(buf, s.data(), len);
  buf[len] = 0;
  return len;
}

// Builds the window under the lock, puts it in the station, and only then sends WM_NCCREATE and
// WM_CREATE with the lock released. The procedure can therefore already use the handle in its
// creation messages.
HWND WINAPI CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR title, DWORD style, int x, int y, int cx, int cy,
                            HWND parent, HMENU menu, HINSTANCE inst, LPVOID param) {
  St();
  ThreadCtx* me = Me();
  WindowRef w = std::make_shared<Window>();
  {
    std::lock_guard<std::mutex> g(St().Lock());
    w->cls = FindClassLocked(className);
    if (!w->cls) {
      SetErr(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    if (style & WS_CHILD) {
      WindowRef p = St().FindLocked(parent);
      if (!p) {
        SetErr(ERROR_TLW_WITH_WSCHILD);
        return nullptr;
      }
      w->parent = parent;
      // For a child window the menu argument carries the control's id, the number GetDlgItem
      // searches for.
      w->id = (int)(INT_PTR)menu;
    } else if (parent) {
      if (!St().FindLocked(parent)) {
        SetErr(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
      }
      // The owner is always a top-level window: if the caller passes a control as the parent, the
      // window that contains it becomes the owner.
      w->owner = RootLocked(parent);
      w->menu = menu;
    } else {
      w->menu = menu;
    }
    w->hwnd = St().NewHandleLocked();
    w->proc = w->cls->proc;
    w->style = style;
    w->exStyle = exStyle;
    if (title && !IS_INTRESOURCE(title)) w->text = title;
    w->thread = me;
    w->tid = me->Id();
    w->inst = inst;
    // Default positions become 0 and default sizes 400 by 300. With x = 10 and cx = CW_USEDEFAULT
    // the left edge is 10 and the right edge 410.
    w->rect = RECT{x == CW_USEDEFAULT ? 0 : x, y == CW_USEDEFAULT ? 0 : y,
                   (x == CW_USEDEFAULT ? 0 : x) + (cx == CW_USEDEFAULT ? 400 : cx),
                   (y == CW_USEDEFAULT ? 0 : y) + (cy == CW_USEDEFAULT ? 300 : cy)};
    // The extra bytes start at zero and are at least DLGWINDOWEXTRA + 32 long even if the class
    // asks for fewer, so the dialog offsets pass the bounds check in GetWindowLongPtrA for windows
    // of any class.
    w->extra.assign(std::max<int>(w->cls->cbWndExtra, DLGWINDOWEXTRA + 32), 0);
    St().InsertLocked(w);
    if (w->parent) St().FindLocked(w->parent)->children.push_back(w->hwnd);
    St().QueueLocked(me);
  }
  // Carries the caller's arguments as they came, so the procedure may see CW_USEDEFAULT here and
  // not the position worked out above. The fields follow the structure's order, with heights and y
  // before widths and x.
  CREATESTRUCTA cs{param, inst, menu, parent, cy, cx, y, x, (LONG)style, title, className, exStyle};
  // WM_CREATE is sent only if WM_NCCREATE returned nonzero. Either one can refuse the window,
  // WM_CREATE by returning -1, and it is then destroyed again.
  if (!CallWindow(w, WM_NCCREATE, 0, (LPARAM)&cs) || CallWindow(w, WM_CREATE, 0, (LPARAM)&cs) == -1) {
    DestroyWindow(w->hwnd);
    // Set after DestroyWindow, which may set an error code of its own.
    SetErr(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  if ((style & WS_VISIBLE) && !(style & WS_CHILD)) {
    std::lock_guard<std::mutex> g(St().Lock());
    // The creation handlers may have destroyed the window already. The shared pointer keeps the
    // object readable for this test.
    if (!w->destroyed) ActivateLocked(w);
  }
  return w->hwnd;
}

// Works in stages: check and mark under the lock, destroy the owned windows, send the messages to
// the whole tree, and last clear what the queues and the station still hold about the dead
// windows. The lock is dropped wherever a window procedure can run.
BOOL WINAPI DestroyWindow(HWND h) {
  WindowRef w;
  std::vector<HWND> owned;
  {
    std::lock_guard<std::mutex> g(St().Lock());
    w = St().FindLocked(h);
    if (!w) {
      SetErr(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    // Only the thread that created a window may destroy it, which also means its destruction
    // messages run on that thread.
    if (w->thread != Me()) {
      SetErr(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    // A nested call, for instance from a WM_DESTROY handler, reports success and leaves the work
    // to the call already under way.
    if (w->destroying) return TRUE;
    w->destroying = true;
    // Collects direct owned windows only; windows owned by those are reached through the recursive
    // calls below. Those of other threads are left out, since destroying them from here would be
    // refused.
    for (auto& [k, o] : St().AllLocked())
      if (!o->destroyed && o->owner == h && o->thread == w->thread) owned.push_back(o->hwnd);
  }
  for (HWND o : owned) DestroyWindow(o);
  {
    std::lock_guard<std::mutex> g(St().Lock());
    w->style &= ~WS_VISIBLE;
  }
  std::vector<WindowRef> gone;
  DestroyTree(w, &gone);
  std::lock_guard<std::mutex> g(St().Lock());
  Station& st = St();
  // Cleaning up waits until every message to the tree has been delivered. Timers, focus, capture
  // and activation live in the queue of the thread that owns each window, so that queue is looked
  // up for each one.
  for (const WindowRef& d : gone) {
    ThreadQueue& q = st.QueueLocked(d->thread);
    q.timers.erase(std::remove_if(q.timers.begin(), q.timers.end(), [&](const Timer& t) { return t.hwnd == d->hwnd; }),
                   q.timers.end());
    if (q.focus == d->hwnd) q.focus = nullptr;
    if (q.capture == d->hwnd) q.capture = nullptr;
    if (q.active == d->hwnd) {
      q.active = nullptr;
      // Activation passes to the owner of the window DestroyWindow was called for, even when `d`
      // is one of its descendants. Closing a dialog thus gives activation back to the window that
      // owns it.
      if (WindowRef o = st.FindLocked(w->owner)) {
        q.active = o->hwnd;
        st.BringToTopLocked(o->hwnd);
      }
    }
    if (st.foreground == d->hwnd) st.foreground = w->owner && st.FindLocked(w->owner) ? w->owner : nullptr;
    st.RemoveLocked(d->hwnd);
  }
  // Only the top of the destroyed tree has to be taken out of a parent's list; the lists of the
  // windows below it go with their own parents.
  if (WindowRef p = st.FindLocked(w->parent)) p->children.erase(std::remove(p->children.begin(), p->children.end(), h),
                                                                p->children.end());
  return TRUE;
}

// Handles unknown here are then looked up among the windows of other processes, if a source of
// those is present.
BOOL WINAPI IsWindow(HWND h) {
  if (St().Find(h)) return TRUE;
  avuser::ForeignWindows* f = avuser::Foreign();
  return f && h && f->Has(h);
}

BOOL WINAPI IsWindowVisible(HWND h) {
  std::lock_guard<std::mutex> g(St().Lock());
  return ReallyVisibleLocked(St().FindLocked(h));
}

BOOL WINAPI IsWindowEnabled(HWND h) {
  WindowRef w = St().Find(h);
  return w && !(w->style & WS_DISABLED);
}

BOOL WINAPI IsIconic(HWND h) {
  WindowRef w = St().Find(h);
  return w && (w->style & WS_MINIMIZE);
}

BOOL WINAPI IsZoomed(HWND h) {
  WindowRef w = St().Find(h);
  return w && (w->style & WS_MAXIMIZE);
}

BOOL WINAPI IsChild(HWND parent, HWND h) {
  std::lock_guard<std::mutex> g(St().Lock());
  WindowRef w = St().FindLocked(h);
  // Follows WS_CHILD links only, so an owned popup is not a child of its owner. Grandchildren
  // count, but a window is not its own child.
  while (w && (w->style & WS_CHILD)) {
    if (w->parent == parent) return TRUE;
    w = St().FindLocked(w->parent);
  }
  return FALSE;
}

BOOL WINAPI EnableWindow(HWND h, BOOL enable) {
  WindowRef w;
  bool was;
  {
    std::lock_guard<std::mutex> g(St().Lock());
    w = St().FindLocked(h);
    if (!w) {
      SetErr(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    was = (w->style & WS_DISABLED) != 0;
    // `was` means disabled, so equality with !enable says the window is already in the wanted
    // state and no messages are sent. Enabling an enabled window compares 0 with 0 and returns
    // FALSE; enabling a disabled one goes on and returns TRUE.
    if (was == !enable) return was;
  }
  // The change happens in the window's own thread, as WM_ENABLE tells it: a caller on
  // another thread waits until that thread handles it.
  if (!enable) SendMessageA(h, WM_CANCELMODE_INTERNAL, 0, 0);
  SendMessageA(h, WM_ENABLE_INTERNAL, (WPARAM)enable, 0);
  return was;
}

BOOL WINAPI ShowWindow(HWND h, int cmd) {
  WindowRef w = St().Find(h);
  if (!w) {
    SetErr(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return (BOOL)SendMessageA(h, WM_SHOW_INTERNAL, (WPARAM)cmd, 0);
}

// Posts the request and does not wait, so the result tells whether it was queued and not, as with
// ShowWindow, whether the window was visible before.
BOOL WINAPI ShowWindowAsync(HWND h, int cmd) { return PostMessageA(h, WM_SHOW_INTERNAL, (WPARAM)cmd, 0); }

BOOL WINAPI UpdateWindow(HWND h) {
  WindowRef w = St().Find(h);
  if (!w) return FALSE;
  bool paint;
  {
    std::lock_guard<std::mutex> g(St().Lock());
    paint = w->needsPaint && w->thread == Me();
  }
  if (paint) {
    CallWindow(w, WM_PAINT, 0, 0);
    std::lock_guard<std::mutex> g(St().Lock());
    // Cleared even if the window's procedure did not validate itself, so the window does not stay
    // marked for painting after this call.
    w->needsPaint = false;
  }
  return TRUE;
}

BOOL WINAPI SetWindowTextA(HWND h, LPCSTR text) {
  if (!St().Find(h)) {
    SetErr(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return (BOOL)SendMessageA(h, WM_SETTEXT, 0, (LPARAM)(text ? text : ""));
}

int WINAPI GetWindowTextA(HWND h, LPSTR buf, int n) {
  if (!buf || n <= 0) return 0;
  // The buffer holds a valid empty string even when the window does not exist.
  buf[0] = 0;
  if (!St().Find(h)) {
    SetErr(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return (int)SendMessageA(h, WM_GETTEXT, (WPARAM)n, (LPARAM)buf);
}

int WINAPI GetWindowTextLengthA(HWND h) {
  if (!St().Find(h)) return 0;
  return (int)SendMessageA(h, WM_GETTEXTLENGTH, 0, 0);
}

HWND WINAPI GetParent(HWND h) {
  std::lock_guard<std::mutex> g(St().Lock());
  WindowRef w = St().FindLocked(h);
  if (!w) {
    SetErr(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (w->style & WS_CHILD) return w->parent;
  // A top-level window without WS_POPUP reports no parent even if it has an owner; GetWindow with
  // GW_OWNER still returns that owner.
  if (w->style & WS_POPUP) return w->owner;
  return nullptr;
}

HWND WINAPI SetParent(HWND child, HWND parent) {
  std::lock_guard<std::mutex> g(St().Lock());
  WindowRef w = St().FindLocked(child);
  WindowRef p = St().FindLocked(parent);
  if (!w || (parent && !p)) {
    SetErr(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  HWND old = w->parent;
  // Taking the child out of the old list must come before adding it to the new one. If both are
  // the same parent, the reverse order would erase the entry just added; as it is, the child moves
  // to the end of the list. WS_CHILD is not touched.
  if (WindowRef op = St().FindLocked(old))
    op->children.erase(std::remove(op->children.begin(), op->children.end(), child), op->children.end());
  w->parent = parent;
  if (p) p->children.push_back(child);
  St().ChangedLocked();
  return old;
}

HWND WINAPI GetWindow(HWND h, UINT cmd) {
  std::lock_guard<std::mutex> g(St().Lock());
  WindowRef w = St().FindLocked(h);
  if (!w) {
    SetErr(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (cmd == GW_OWNER) return w->owner;
  if (cmd == GW_CHILD) {
    for (HWND c : w->children)
      if (St().FindLocked(c)) return c;
    return nullptr;
  }
  if (cmd == GW_ENABLEDPOPUP) {
    // Goes from the top of the Z order down, so the result is the topmost visible and enabled
    // window that `h` owns directly.
    for (HWND t : St().ZOrderLocked())
      if (WindowRef o = St().FindLocked(t))
        if (o->owner == h && !(o->style & WS_DISABLED) && (o->style & WS_VISIBLE)) return t;
    return nullptr;
  }
  std::vector<HWND> sibs;
  if (w->style & WS_CHILD) {
    if (WindowRef p = St().FindLocked(w->parent)) sibs = p->children;
  } else {
    sibs = St().ZOrderLocked();
  }
  // Handles that no longer resolve are dropped first, so first, last, next and previous land on
  // live windows. Among A, B, C the next after A is B, and both the one before A and the one after
  // C are null.
  sibs.erase(std::remove_if(sibs.begin(), sibs.end(), [](HWND x) { return !St().FindLocked(x); }), sibs.end());
  if (sibs.empty()) return nullptr;
  auto it = std::find(sibs.begin(), sibs.end(), h);
  switch (cmd) {
    case GW_HWNDFIRST: return sibs.front();
    case GW_HWNDLAST: return sibs.back();
    case GW_HWNDNEXT: return (it == sibs.end() || it + 1 == sibs.end()) ? nullptr : *(it + 1);
    case GW_HWNDPREV: return (it == sibs.end() || it == sibs.begin()) ? nullptr : *(it - 1);
  }
  return nullptr;
}

HWND WINAPI GetAncestor(HWND h, UINT flags) {
  std::lock_guard<std::mutex> g(St().Lock());
  WindowRef w = St().FindLocked(h);
  if (!w) return nullptr;
  if (flags == GA_PARENT) return (w->style & WS_CHILD) ? w->parent : nullptr;
  HWND root = RootLocked(h);
  if (flags == GA_ROOT) return root;
  WindowRef r = St().FindLocked(root);
  // Any flag other than GA_PARENT and GA_ROOT gets here and climbs on from the root through its
  // owners, so a dialog yields the main window behind it.
  while (r && r->owner) {
    WindowRef o = St().FindLocked(r->owner);
    if (!o) break;
    r = o;
  }
  return r ? r->hwnd : nullptr;
}

HWND WINAPI GetTopWindow(HWND h) {
  if (h) return GetWindow(h, GW_CHILD);
  std::lock_guard<std::mutex> g(St().Lock());
  return St().ZOrderLocked().empty() ? nullptr : St().ZOrderLocked().front();
}

HWND WINAPI GetDesktopWindow(void) { return nullptr; }

HWND WINAPI GetDlgItem(HWND dlg, int id) {
  std::lock_guard<std::mutex> g(St().Lock());
  WindowRef w = St().FindLocked(dlg);
  if (!w) {
    SetErr(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  for (HWND c : w->children)
    if (WindowRef cw = St().FindLocked(c))
      if (cw->id == id) return c;
  SetErr(ERROR_CONTROL_ID_NOT_FOUND);
  return nullptr;
}

int WINAPI GetDlgCtrlID(HWND h) {
  WindowRef w = St().Find(h);
  return (w && (w->style & WS_CHILD)) ? w->id : 0;
}

BOOL WINAPI EnumChildWindows(HWND parent, WNDENUMPROC fn, LPARAM lp) {
  std::vector<HWND> all;
  {
    std::lock_guard<std::mutex> g(St().Lock());
    // Lists each child before its own children: with A holding C and then B beside A, the order is
    // A, C, B. It is a std::function because the lambda has to call itself.
    std::function<void(HWND)> walk = [&](HWND p) {
      WindowRef w = St().FindLocked(p);
      if (!w) return;
      for (HWND c : w->children)
        if (St().FindLocked(c)) {
          all.push_back(c);
          walk(c);
        }
    };
    walk(parent);
  }
  for (HWND c : all)
    if (IsWindow(c) && !fn(c, lp)) break;
  return TRUE;
}

BOOL WINAPI EnumWindows(WNDENUMPROC fn, LPARAM lp) {
  std::vector<HWND> tops;
  {
    std::lock_guard<std::mutex> g(St().Lock());
    tops = St().ZOrderLocked();
  }
  for (HWND h : tops)
    if (IsWindow(h) && !fn(h, lp)) return FALSE;
  return TRUE;
}

BOOL WINAPI EnumThreadWindows(DWORD tid, WNDENUMPROC fn, LPARAM lp) {
  std::vector<HWND> tops;
  {
    std::lock_guard<std::mutex> g(St().Lock());
    for (HWND h : St().ZOrderLocked())
      if (WindowRef w = St().FindLocked(h))
        if (w->tid == tid) tops.push_back(h);
  }
  for (HWND h : tops)
    if (IsWindow(h) && !fn(h, lp)) return FALSE;
  // Also FALSE when the thread has no top-level windows at all, without the callback having run.
  return !tops.empty();
}

static HWND FindLocalWindow(HWND parent, HWND after, LPCSTR cls, LPCSTR title);

HWND WINAPI FindWindowExA(HWND parent, HWND after, LPCSTR cls, LPCSTR title) {
  HWND h = FindLocalWindow(parent, after, cls, title);
  // The top-level windows of the machine's other processes come after this one's.
  if (!h && !parent && !after)
    if (avuser::ForeignWindows* f = avuser::Foreign()) h = f->Find(cls, title);
  return h;
}

static HWND FindLocalWindow(HWND parent, HWND after, LPCSTR cls, LPCSTR title) {
  std::lock_guard<std::mutex> g(St().Lock());
  std::vector<HWND> list;
  if (parent) {
    if (WindowRef p = St().FindLocked(parent)) list = p->children;
  } else {
    list = St().ZOrderLocked();
  }
  auto it = list.begin();
  if (after) {
    // The search resumes behind `after`, so passing the last result back in yields the next match.
    // If `after` is not in the list, the iterator stays at the end and nothing is found.
    it = std::find(list.begin(), list.end(), after);
    if (it != list.end()) ++it;
  }
  std::shared_ptr<WndClass> want;
  if (cls) {
    want = FindClassLocked(cls);
    if (!want) return nullptr;
  }
  for (; it != list.end(); ++it) {
    WindowRef w = St().FindLocked(*it);
    if (!w || w->destroying) continue;
    // Compares class objects and not names; the lookup above has already dealt with case and
    // atoms.
    if (want && w->cls != want) continue;
    if (title && !IEquals(w->text, title)) continue;
    return w->hwnd;
  }
  return nullptr;
}

HWND WINAPI FindWindowA(LPCSTR cls, LPCSTR title) { return FindWindowExA(nullptr, nullptr, cls, title); }

HWND WINAPI GetLastActivePopup(HWND h) {
  std::lock_guard<std::mutex> g(St().Lock());
  WindowRef w = St().FindLocked(h);
  if (!w) return nullptr;
  WindowRef p = St().FindLocked(w->lastActivePopup);
  if (!p || p->destroying) return h;
  // Still owned by `h` through its owner chain?
  for (WindowRef o = p; o; o = St().FindLocked(o->owner))
    if (o->hwnd == h) return p->hwnd;
  return h;
}

BOOL WINAPI SetForegroundWindow(HWND h) {
  std::lock_guard<std::mutex> g(St().Lock());
  WindowRef w = St().FindLocked(RootLocked(h));
  if (!w) {
    SetErr(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // The foreground window is one per station, while the active window is kept per thread. Both are
  // set to the top-level window around `h`.
  St().foreground = w->hwnd;
  ActivateLocked(w);
  return TRUE;
}

HWND WINAPI GetForegroundWindow(void) {
  std::lock_guard<std::mutex> g(St().Lock());
  // The stored handle is checked against the live windows, so a stale one reads as no foreground
  // window.
  return St().FindLocked(St().foreground) ? St().foreground : nullptr;
}

HWND WINAPI SetActiveWindow(HWND h) {
  ThreadCtx* me = Me();
  std::lock_guard<std::mutex> g(St().Lock());
  ThreadQueue& q = St().QueueLocked(me);
  HWND old = q.active;
  WindowRef w = St().FindLocked(RootLocked(h));
  // A thread can activate only its own windows; for others it gets null and nothing changes.
  if (!w || w->thread != me) return nullptr;
  ActivateLocked(w);
  return old;
}

HWND WINAPI GetActiveWindow(void) {
  ThreadCtx* me = Me();
  std::lock_guard<std::mutex> g(St().Lock());
  HWND a = St().QueueLocked(me).active;
  return St().FindLocked(a) ? a : nullptr;
}

HWND WINAPI SetFocus(HWND h) {
  ThreadCtx* me = Me();
  HWND old;
  WindowRef w, ow;
  {
    std::lock_guard<std::mutex> g(St().Lock());
    ThreadQueue& q = St().QueueLocked(me);
    old = q.focus;
    if (h) {
      w = St().FindLocked(h);
      if (!w || w->thread != me) {
        SetErr(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
      }
    }
    // Setting the focus where it already is sends no messages and activates nothing.
    if (old == h) return old;
    ow = St().FindLocked(old);
    q.focus = h;
    if (w) {
      // Focusing a control also activates the top-level window around it, unless that one is
      // active already.
      WindowRef root = St().FindLocked(RootLocked(h));
      if (root && q.active != root->hwnd) ActivateLocked(root);
    }
    St().ChangedLocked();
  }
  // The queue is already updated and the lock released, so a handler that calls GetFocus sees the
  // new window. The loser is told first, and each message names the other window.
  if (ow) CallWindow(ow, WM_KILLFOCUS, (WPARAM)h, 0);
  if (w) CallWindow(w, WM_SETFOCUS, (WPARAM)old, 0);
  return old;
}

HWND WINAPI GetFocus(void) {
  ThreadCtx* me = Me();
  std::lock_guard<std::mutex> g(St().Lock());
  HWND f = St().QueueLocked(me).focus;
  return St().FindLocked(f) ? f : nullptr;
}

BOOL WINAPI BringWindowToTop(HWND h) {
  std::lock_guard<std::mutex> g(St().Lock());
  WindowRef w = St().FindLocked(RootLocked(h));
  if (!w) return FALSE;
  ActivateLocked(w);
  return TRUE;
}

BOOL WINAPI SetWindowPos(HWND h, HWND after, int x, int y, int cx, int cy, UINT flags) {
  std::lock_guard<std::mutex> g(St().Lock());
  WindowRef w = St().FindLocked(h);
  if (!w) {
    SetErr(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Moves the rectangle without changing its size: (10,20)-(110,70) sent to x = 30, y = 20 shifts
  // by 20 and 0 and becomes (30,20)-(130,70). The size step below measures from the new corner, so
  // it has to follow.
  if (!(flags & SWP_NOMOVE)) OffsetRect(&w->rect, x - w->rect.left, y - w->rect.top);
  if (!(flags & SWP_NOSIZE)) {
    w->rect.right = w->rect.left + cx;
    w->rect.bottom = w->rect.top + cy;
  }
  if (flags & SWP_SHOWWINDOW) w->style |= WS_VISIBLE;
  if (flags & SWP_HIDEWINDOW) w->style &= ~WS_VISIBLE;
  // Only HWND_TOP and HWND_TOPMOST change the order, and only for top-level windows.
  if (!(flags & SWP_NOZORDER) && !(w->style & WS_CHILD) && (after == HWND_TOP || after == HWND_TOPMOST))
    St().BringToTopLocked(h);
  St().ChangedLocked();
  return TRUE;
}

BOOL WINAPI MoveWindow(HWND h, int x, int y, int cx, int cy, BOOL) {
  // HWND_TOP is the null handle, so without SWP_NOZORDER the null passed here would raise the
  // window.
  return SetWindowPos(h, nullptr, x, y, cx, cy, SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL WINAPI GetWindowRect(HWND h, LPRECT r) {
  std::lock_guard<std::mutex> g(St().Lock());
  WindowRef w = St().FindLocked(h);
  if (!w || !r) return FALSE;
  *r = w->rect;
  // A child's rectangle is stored relative to its parent, so the offsets are summed up to and
  // including the first top-level ancestor. A child at (10,20) in a window at (100,100) starts at
  // (110,120) on the screen.
  for (WindowRef p = St().FindLocked(w->parent); p && (w->style & WS_CHILD); p = St().FindLocked(p->parent)) {
    OffsetRect(r, p->rect.left, p->rect.top);
    if (!(p->style & WS_CHILD)) break;
  }
  return TRUE;
}

BOOL WINAPI GetClientRect(HWND h, LPRECT r) {
  WindowRef w = St().Find(h);
  if (!w || !r) {
    SetErr(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  *r = RECT{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
  return TRUE;
}

BOOL WINAPI ScreenToClient(HWND h, LPPOINT p) {
  RECT r;
  if (!p || !GetWindowRect(h, &r)) return FALSE;
  p->x -= r.left;
  p->y -= r.top;
  return TRUE;
}

BOOL WINAPI ClientToScreen(HWND h, LPPOINT p) {
  RECT r;
  if (!p || !GetWindowRect(h, &r)) return FALSE;
  p->x += r.left;
  p->y += r.top;
  return TRUE;
}

int WINAPI MapWindowPoints(HWND from, HWND to, LPPOINT pts, UINT n) {
  RECT a{}, b{};
  if (from) GetWindowRect(from, &a);
  if (to) GetWindowRect(to, &b);
  // A null window stands for the screen and keeps the zero rectangle. From a window at (100,50) to
  // one at (30,20) the shift is 70 and 30, so (5,5) becomes (75,35); the result packs 70 in the
  // low word and 30 in the high one.
  int dx = a.left - b.left, dy = a.top - b.top;
  for (UINT i = 0; i < n; ++i) {
    pts[i].x += dx;
    pts[i].y += dy;
  }
  return MAKELONG(dx, dy);
}

DWORD WINAPI GetWindowThreadProcessId(HWND h, LPDWORD pid) {
  WindowRef w = St().Find(h);
  if (!w) return 0;
  if (pid) *pid = GetCurrentProcessId();
  return w->tid;
}

LONG_PTR WINAPI GetWindowLongPtrA(HWND h, int index) {
  std::lock_guard<std::mutex> g(St().Lock());
  WindowRef w = St().FindLocked(h);
  if (!w) {
    SetErr(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  switch (index) {
    case GWLP_WNDPROC: return (LONG_PTR)w->proc;
    case GWLP_HINSTANCE: return (LONG_PTR)w->inst;
    case GWLP_HWNDPARENT: return (LONG_PTR)((w->style & WS_CHILD) ? w->parent : w->owner);
    case GWLP_ID: return w->id;
    case GWL_STYLE: return (LONG)w->style;
    case GWL_EXSTYLE: return (LONG)w->exStyle;
    case GWLP_USERDATA: return w->userData;
  }
  // Indices not handled above are byte offsets into the extra bytes, and the whole value must fit:
  // with 8-byte values and 40 bytes, 32 is the last valid offset. Negatives are refused before the
  // cast to size_t could turn them into huge numbers.
  if (index < 0 || (size_t)index + sizeof(LONG_PTR) > w->extra.size()) {
    SetErr(ERROR_INVALID_INDEX);
    return 0;
  }
  LONG_PTR v;
  // Copied bytewise because the offset need not be aligned for a LONG_PTR.
  memcpy(&v, w->extra.data() + index, sizeof v);
  return v;
}

LONG_PTR WINAPI SetWindowLongPtrA(HWND h, int index, LONG_PTR value) {
  std::lock_guard<std::mutex> g(St().Lock());
  WindowRef w = St().FindLocked(h);
  if (!w) {
    SetErr(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  LONG_PTR old = 0;
  switch (index) {
    case GWLP_WNDPROC:
      old = (LONG_PTR)w->proc;
      // Changes this window only; the class and its other windows keep their procedure. The old
      // one is returned so that the new one can pass messages on through CallWindowProcA.
      w->proc = (WNDPROC)value;
      return old;
    case GWLP_HINSTANCE:
      old = (LONG_PTR)w->inst;
      w->inst = (HINSTANCE)value;
      return old;
    case GWLP_HWNDPARENT:
      old = (LONG_PTR)w->owner;
      if (!(w->style & WS_CHILD)) w->owner = RootLocked((HWND)value);
      return old;
    case GWLP_ID:
      old = w->id;
      w->id = (int)value;
      return old;
    case GWL_STYLE:
      old = (LONG)w->style;
      w->style = (DWORD)value;
      St().ChangedLocked();
      return old;
    case GWL_EXSTYLE:
      old = (LONG)w->exStyle;
      w->exStyle = (DWORD)value;
      return old;
    case GWLP_USERDATA:
      old = w->userData;
      w->userData = value;
      return old;
  }
  if (index < 0 || (size_t)index + sizeof(LONG_PTR) > w->extra.size()) {
    SetErr(ERROR_INVALID_INDEX);
    return 0;
  }
  memcpy(&old, w->extra.data() + index, sizeof old);
  memcpy(w->extra.data() + index, &value, sizeof value);
  return old;
}

LONG WINAPI GetWindowLongA(HWND h, int index) { return (LONG)GetWindowLongPtrA(h, index); }
LONG WINAPI SetWindowLongA(HWND h, int index, LONG v) { return (LONG)SetWindowLongPtrA(h, index, v); }

BOOL WINAPI SetPropA(HWND h, LPCSTR name, HANDLE data) {
  std::lock_guard<std::mutex> g(St().Lock());
  WindowRef w = St().FindLocked(h);
  if (!w || !name) return FALSE;
  // Setting a name again replaces its value. Only the handle is stored: destroying what it refers
  // to is up to the program, and RemovePropA gives it back for that.
  w->props[Upper(ResourceNameText(name))] = data;
  return TRUE;
}

HANDLE WINAPI GetPropA(HWND h, LPCSTR name) {
  std::lock_guard<std::mutex> g(St().Lock());
  WindowRef w = St().FindLocked(h);
  if (!w || !name) return nullptr;
  auto it = w->props.find(Upper(ResourceNameText(name)));
  return it == w->props.end() ? nullptr : it->second;
}

HANDLE WINAPI RemovePropA(HWND h, LPCSTR name) {
  std::lock_guard<std::mutex> g(St().Lock());
  WindowRef w = St().FindLocked(h);
  if (!w || !name) return nullptr;
  auto it = w->props.find(Upper(ResourceNameText(name)));
  if (it == w->props.end()) return nullptr;
  HANDLE v = it->second;
  w->props.erase(it);
  return v;
}

BOOL WINAPI InvalidateRect(HWND h, const RECT*, BOOL) {
  std::lock_guard<std::mutex> g(St().Lock());
  if (!h) return TRUE;
  WindowRef w = St().FindLocked(h);
  if (!w) return FALSE;
  w->needsPaint = true;
  // Wakes the thread that owns the window, which may be waiting in its queue and would otherwise
  // not notice the pending paint. The rectangle is ignored: the window as a whole is marked.
  St().QueueLocked(w->thread).anyWake.WakeWaitersLocked();
  St().ChangedLocked();
  return TRUE;
}

BOOL WINAPI ValidateRect(HWND h, const RECT*) {
  std::lock_guard<std::mutex> g(St().Lock());
  WindowRef w = St().FindLocked(h);
  if (!w) return FALSE;
  w->needsPaint = false;
  return TRUE;
}

BOOL WINAPI RedrawWindow(HWND h, const RECT* r, HANDLE, UINT) { return InvalidateRect(h, r, TRUE); }

LRESULT WINAPI CallWindowProcA(WNDPROC proc, HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  return proc ? proc(h, msg, wp, lp) : 0;
}

UINT WINAPI RegisterWindowMessageA(LPCSTR name) {
  static std::mutex mu;
  static std::map<std::string, UINT> names;
  if (!name || !*name) return 0;
  std::lock_guard<std::mutex> g(mu);
  auto& v = names[Upper(name)];
  // Indexing has already added the name, so the size counts it: the first name gets 0xC101 and the
  // second 0xC102. Asking again for a known name finds a nonzero value and returns the same
  // number.
  if (!v) v = 0xC000 + 0x100 + (UINT)names.size();
  return v;
}

LRESULT WINAPI DefWindowProcA(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    // CreateWindowExA gives up on a zero answer, so a window that leaves this message to the
    // default can be created.
    case WM_NCCREATE: return TRUE;
    case WM_SETTEXT: {
      std::lock_guard<std::mutex> g(St().Lock());
      WindowRef w = St().FindLocked(h);
      if (!w) return FALSE;
      w->text = lp ? (const char*)lp : "";
      NoteControlLocked(w, "text", w->text);
      St().TitleChangedLocked(w);
      return TRUE;
    }
    case WM_GETTEXT: {
      std::lock_guard<std::mutex> g(St().Lock());
      WindowRef w = St().FindLocked(h);
      // A size of 0 has to be turned away here, since subtracting 1 from it below would wrap to a
      // huge length. With size 4, "Hello" is stored as "Hel" and 3 is returned.
      if (!w || !lp || wp == 0) return 0;
      size_t n = std::min(w->text.size(), (size_t)wp - 1);
      memcpy((char*)lp, w->text.data(), n);
      ((char*)lp)[n] = 0;
      return (LRESULT)n;
    }
    case WM_GETTEXTLENGTH: {
      WindowRef w = St().Find(h);
      return w ? (LRESULT)w->text.size() : 0;
    }
    // Closing destroys the window only by default: a procedure that handles WM_CLOSE itself can
    // keep the window open.
    case WM_CLOSE: DestroyWindow(h); return 0;
    case WM_SYSCOMMAND:
      // The low four bits of a system command are used by the system and must be masked off before
      // comparing: 0xF063 becomes 0xF060, which is SC_CLOSE.
      switch (wp & 0xFFF0) {
        case SC_CLOSE: SendMessageA(h, WM_CLOSE, 0, 0); return 0;
        case SC_MINIMIZE: ShowWindow(h, SW_MINIMIZE); return 0;
        case SC_RESTORE: ShowWindow(h, SW_RESTORE); return 0;
        case SC_MAXIMIZE: ShowWindow(h, SW_MAXIMIZE); return 0;
      }
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      BeginPaint(h, &ps);
      EndPaint(h, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
    case WM_ICONERASEBKGND: return 1;
    case WM_QUERYDRAGICON: {
      WindowRef w = St().Find(h);
      return w ? (LRESULT)w->cls->icon : 0;
    }
    case WM_SETICON: {
      std::lock_guard<std::mutex> g(St().Lock());
      WindowRef w = St().FindLocked(h);
      if (!w) return 0;
      // A reference to the chosen field, so the swap below serves both icons. Any value other than
      // ICON_BIG means the small one, here and in WM_GETICON.
      HICON& slot = wp == ICON_BIG ? w->iconBig : w->iconSmall;
      HICON old = slot;
      slot = (HICON)lp;
      return (LRESULT)old;
    }
    case WM_GETICON: {
      WindowRef w = St().Find(h);
      if (!w) return 0;
      return (LRESULT)(wp == ICON_BIG ? w->iconBig : w->iconSmall);
    }
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC: return (LRESULT)GetSysColorBrush(COLOR_BTNFACE);
    case WM_MOUSEACTIVATE: return 1;  // MA_ACTIVATE
  }
  return 0;
}

}  // extern "C"
