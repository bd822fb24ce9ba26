// The framework's machinery: run-time classes, strings, the handle maps and the window
// procedure that routes messages through message maps (with command routing and the
// reflection of notifications to the controls that sent them), dialogs with their modal
// loop and data exchange, the controls, threads and the application object.
#include <afxwin.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

// ---- run-time classes -----------------------------------------------------------------

BOOL CRuntimeClass::IsDerivedFrom(const CRuntimeClass* base) const {
  // A class counts as derived from itself, because the walk starts at this. It ends at CObject,
  // whose base getter is null.
  for (const CRuntimeClass* c = this; c; c = c->m_pfnGetBaseClass ? c->m_pfnGetBaseClass() : nullptr)
    if (c == base) return TRUE;
  return FALSE;
}

CRuntimeClass* CObject::GetThisClass() {
  static CRuntimeClass rc = {"CObject", (int)sizeof(CObject), 0xFFFF, nullptr, nullptr};
  return &rc;
}
CRuntimeClass* CObject::GetRuntimeClass() const { return GetThisClass(); }

IMPLEMENT_DYNAMIC(CCmdTarget, CObject)
IMPLEMENT_DYNAMIC(CWnd, CCmdTarget)
IMPLEMENT_DYNAMIC(CDialog, CWnd)
IMPLEMENT_DYNAMIC(CStatic, CWnd)
IMPLEMENT_DYNAMIC(CButton, CWnd)
IMPLEMENT_DYNAMIC(CEdit, CWnd)
IMPLEMENT_DYNAMIC(CComboBox, CWnd)
IMPLEMENT_DYNAMIC(CProgressCtrl, CWnd)
IMPLEMENT_DYNAMIC(CTabCtrl, CWnd)
IMPLEMENT_DYNAMIC(CToolTipCtrl, CWnd)
IMPLEMENT_DYNAMIC(CWinThread, CCmdTarget)
IMPLEMENT_DYNAMIC(CWinApp, CWinThread)

// ---- strings --------------------------------------------------------------------------

CString& CString::MakeUpper() {
  // The cast matters where char is signed: toupper is undefined for negative values other than
  // EOF, which bytes above 127 would become.
  for (char& c : s_) c = (char)toupper((unsigned char)c);
  return *this;
}
CString& CString::MakeLower() {
  for (char& c : s_) c = (char)tolower((unsigned char)c);
  return *this;
}
CString& CString::TrimLeft() {
  size_t i = 0;
  while (i < s_.size() && isspace((unsigned char)s_[i])) ++i;
  s_.erase(0, i);
  return *this;
}
CString& CString::TrimRight() {
  while (!s_.empty() && isspace((unsigned char)s_.back())) s_.pop_back();
  return *this;
}
int CString::Replace(LPCSTR from, LPCSTR to) {
  // An empty search string would match at every position.
  if (!from || !*from) return 0;
  std::string f = from, t = to ? to : "";
  int n = 0;
  // The search resumes after the inserted text, so a replacement that contains the search string
  // isn't replaced again: "aa" with "a" replaced by "aa" becomes "aaaa" and returns 2.
  for (size_t p = 0; (p = s_.find(f, p)) != std::string::npos; p += t.size(), ++n) s_.replace(p, f.size(), t);
  return n;
}
int CString::Delete(int index, int count) {
  // An index outside the string changes nothing, a negative count erases nothing, and erase itself
  // stops at the end of the string.
  if (index >= 0 && index < GetLength()) s_.erase((size_t)index, (size_t)std::max(0, count));
  return GetLength();
}
int CString::Insert(int index, LPCSTR s) {
  // An index out of range is pulled to the nearest end, so inserting at 99 in a string of 3
  // appends.
  s_.insert((size_t)std::clamp(index, 0, GetLength()), s ? s : "");
  return GetLength();
}
// Grows the string to minLength but doesn't shrink it. The added characters are NULs that count
// towards the length until ReleaseBuffer cuts the string back, so each GetBuffer that is written
// through needs its ReleaseBuffer.
LPSTR CString::GetBuffer(int minLength) {
  if ((int)s_.size() < minLength) s_.resize((size_t)minLength);
  return s_.data();
}
LPSTR CString::GetBufferSetLength(int length) {
  s_.resize((size_t)std::max(0, length));
  return s_.data();
}
void CString::ReleaseBuffer(int newLength) {
  // A negative length means up to the first NUL. The search is bounded by the string's size, in
  // case the caller filled the whole buffer.
  if (newLength < 0) newLength = (int)strnlen(s_.data(), s_.size());
  s_.resize((size_t)newLength);
}
void CString::FormatV(LPCSTR fmt, va_list args) {
  va_list copy;
  // Formatting runs twice, once to measure and once to write. The first run uses up its argument
  // list, so it gets a copy.
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n < 0) {
    s_.clear();
    return;
  }
  // Built apart from s_, so that an argument pointing into this same string can still be read
  // while formatting. The extra byte takes vsnprintf's NUL and is cut off afterwards.
  std::string out((size_t)n + 1, '\0');
  vsnprintf(out.data(), out.size(), fmt, args);
  out.resize((size_t)n);
  s_ = out;
}
void CString::Format(LPCSTR fmt, ...) {
  va_list a;
  va_start(a, fmt);
  FormatV(fmt, a);
  va_end(a);
}
void CString::Format(UINT formatId, ...) {
  CString f;
  // If the format string can't be loaded, the current text stays as it was.
  if (!f.LoadString(formatId)) return;
  va_list a;
  va_start(a, formatId);
  FormatV(f, a);
  va_end(a);
}
BOOL CString::LoadString(UINT id) {
  char buf[4096];
  int n = ::LoadStringA(AfxGetResourceHandle(), id, buf, sizeof buf);
  // On failure the string keeps its old content. On success it holds at most 4095 characters,
  // since the buffer also takes the NUL.
  if (n <= 0) return FALSE;
  s_.assign(buf, (size_t)n);
  return TRUE;
}

// ---- handle maps and the current message ----------------------------------------------

namespace {

// From handle to object. permanent holds the objects a program attached to windows; temporary,
// menus and dcs hold wrappers that the FromHandle methods make on demand. mu guards all four maps.
struct Maps {
  std::mutex mu;
  std::map<HWND, CWnd*> permanent;
  std::map<HWND, CWnd*> temporary;
  std::map<HMENU, CMenu*> menus;
  std::map<HDC, CDC*> dcs;
};

Maps& M() {
  // Allocated and not deleted, so that destructors of static objects can still look up handles
  // while the program exits.
  static Maps* m = new Maps();
  return *m;
}

// A stack, because handling one message often sends another to a window of the same thread.
// Default and ReflectLastMsg work on the innermost one.
thread_local std::vector<MSG> t_messages;  // the messages being handled, innermost last
// Set just around the creation call, so that DialogProcThunk can find the object for a window that
// has none yet. Each thread has its own, so two threads can create dialogs at the same time.
thread_local CDialog* t_dialogBeingCreated = nullptr;
thread_local CWinThread* t_thread = nullptr;
CWinApp* g_app = nullptr;

}  // namespace

// Finds only objects that were attached, not wrappers made by FromHandle. AfxWndProc, the
// reflection and the pre-translate walk rely on this to reach real handlers.
CWnd* PASCAL CWnd::FromHandlePermanent(HWND h) {
  std::lock_guard<std::mutex> g(M().mu);
  auto it = M().permanent.find(h);
  return it == M().permanent.end() ? nullptr : it->second;
}

// Gives the program's own object if one is attached, else a plain CWnd wrapper that is kept and
// returned again for the same handle. A wrapper doesn't subclass the window, so it receives no
// messages.
CWnd* PASCAL CWnd::FromHandle(HWND h) {
  if (!h) return nullptr;
  std::lock_guard<std::mutex> g(M().mu);
  auto it = M().permanent.find(h);
  if (it != M().permanent.end()) return it->second;
  CWnd*& t = M().temporary[h];
  if (!t) {
    t = new CWnd();
    t->m_hWnd = h;
  }
  return t;
}

// Only records the pairing, replacing an earlier entry for the same handle. The window procedure
// stays as it was; SubclassWindow changes that.
BOOL CWnd::Attach(HWND h) {
  if (!h) return FALSE;
  std::lock_guard<std::mutex> g(M().mu);
  M().permanent[h] = this;
  m_hWnd = h;
  return TRUE;
}

HWND CWnd::Detach() {
  HWND h = m_hWnd;
  if (h) {
    std::lock_guard<std::mutex> g(M().mu);
    auto it = M().permanent.find(h);
    // Another object may have attached to this handle since, so the entry goes only if it still
    // names this one.
    if (it != M().permanent.end() && it->second == this) M().permanent.erase(it);
  }
  m_hWnd = nullptr;
  return h;
}

// Puts AfxWndProc in front of the window's own procedure and keeps the old one for messages that
// no handler takes. Fails for a null handle or a window that already has an object.
BOOL CWnd::SubclassWindow(HWND h) {
  if (!h || FromHandlePermanent(h)) return FALSE;
  // Attached before the procedure is swapped, so that the first message to reach AfxWndProc
  // already finds its object.
  Attach(h);
  m_pfnSuper = (WNDPROC)::SetWindowLongPtrA(h, GWLP_WNDPROC, (LONG_PTR)&AfxWndProc);
  // A window already running AfxWndProc would otherwise have AfxWndProc as its fallback and call
  // itself without end. Null sends unhandled messages to DefWindowProcA.
  if (m_pfnSuper == &AfxWndProc) m_pfnSuper = nullptr;
  return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT nID, CWnd* pParent) {
  HWND h = ::GetDlgItem(pParent->m_hWnd, (int)nID);
  return h ? SubclassWindow(h) : FALSE;
}

// Undoes SubclassWindow and returns the handle. The window lives on with its own procedure if one
// was saved.
HWND CWnd::UnsubclassWindow() {
  if (m_hWnd && m_pfnSuper) ::SetWindowLongPtrA(m_hWnd, GWLP_WNDPROC, (LONG_PTR)m_pfnSuper);
  m_pfnSuper = nullptr;
  return Detach();
}

CWnd::~CWnd() {
  if (m_hWnd && ::IsWindow(m_hWnd)) {
    // A window outliving its object: destroyed when this thread owns it, else given back
    // its own procedure, so that no message reaches the object any more.
    if (::GetWindowThreadProcessId(m_hWnd, nullptr) == ::GetCurrentThreadId() && !(GetStyle() & WS_CHILD)) {
      ::DestroyWindow(m_hWnd);
    }
  }
  // If DestroyWindow ran above, WM_NCDESTROY has already detached the object and m_hWnd is null.
  // Child windows and windows of other threads are detached here and stay open. As this is the
  // base destructor, virtual calls made meanwhile reach CWnd's versions and not a derived class's.
  if (m_hWnd) UnsubclassWindow();
}

const MSG* PASCAL CWnd::GetCurrentMessage() {
  // Outside any handler the caller gets an all-zero message instead of null, so its fields can be
  // read without a test.
  static const MSG none{};
  return t_messages.empty() ? &none : &t_messages.back();
}

// The procedure of each subclassed window. It finds the object, records the message in t_messages
// for Default and ReflectLastMsg, and hands it to WindowProc. Each path pops what it pushed, so
// the stack again matches the message being handled outside.
LRESULT CALLBACK AfxWndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  CWnd* w = CWnd::FromHandlePermanent(h);
  if (!w) return ::DefWindowProcA(h, msg, wp, lp);
  t_messages.push_back(MSG{h, msg, wp, lp, 0, {}});
  LRESULT r;
  if (msg == WM_NCDESTROY) {
    // The window's last message: it goes to the window's own procedure, then the object
    // lets go of the window and hears PostNcDestroy (where an object may delete itself).
    WNDPROC super = w->m_pfnSuper;
    r = super ? ::CallWindowProcA(super, h, msg, wp, lp) : ::DefWindowProcA(h, msg, wp, lp);
    // The object may delete itself in PostNcDestroy, so the result is already in r and w isn't
    // used after that call.
    t_messages.pop_back();
    w->UnsubclassWindow();
    w->PostNcDestroy();
    return r;
  }
  r = w->WindowProc(msg, wp, lp);
  t_messages.pop_back();
  return r;
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT r = 0;
  // A message goes on to the old procedure both when no entry matches and when the handler found
  // returns FALSE to decline it.
  if (!OnWndMsg(message, wParam, lParam, &r)) r = DefWindowProc(message, wParam, lParam);
  return r;
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (m_pfnSuper) return ::CallWindowProcA(m_pfnSuper, m_hWnd, message, wParam, lParam);
  return ::DefWindowProcA(m_hWnd, message, wParam, lParam);
}

// Passes on the message as it arrived, from t_messages, so changes a handler made to its own
// parameters have no effect here.
LRESULT CWnd::Default() {
  const MSG* m = GetCurrentMessage();
  return DefWindowProc(m->message, m->wParam, m->lParam);
}

// ---- message maps ---------------------------------------------------------------------

const AFX_MSGMAP* PASCAL CCmdTarget::GetThisMessageMap() {
  // The root of the map chain: an entry with a null pfn ends the list, and the null base getter
  // ends FindEntry's walk.
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr}};
  static const AFX_MSGMAP map = {nullptr, &entries[0]};
  return &map;
}
const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }
const AFX_MSGMAP* PASCAL CWnd::GetThisMessageMap() { return CCmdTarget::GetThisMessageMap(); }
const AFX_MSGMAP* CWnd::GetMessageMap() const { return GetThisMessageMap(); }

// Searches the most derived class's map first and then its bases, so a derived entry hides a base
// entry for the same message. Within one map the first match wins. The id must lie in the range
// nID to nLastID; messages without a code or an id are looked up with zeros.
const AFX_MSGMAP_ENTRY* CCmdTarget::FindEntry(UINT message, UINT code, UINT id) const {
  for (const AFX_MSGMAP* map = GetMessageMap(); map; map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr)
    for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->pfn; ++e)
      if (e->nMessage == message && e->nCode == code && id >= e->nID && id <= e->nLastID) return e;
  return nullptr;
}

BOOL CCmdTarget::OnCmdMsg(UINT nID, int nCode, void*, void*) {
  // The code is cut to 16 bits, as it would be in wParam's high word: -1 is looked up as 65535.
  const AFX_MSGMAP_ENTRY* e = FindEntry(WM_COMMAND, (UINT)(WORD)nCode, nID);
  if (!e) return FALSE;
  LRESULT r = 0;
  const MSG* m = CWnd::GetCurrentMessage();
  // Called outside a WM_COMMAND, the method has no real wParam to pass on, so it packs one from
  // the id and the code. lParam still comes from the message being handled, or is zero if there is
  // none.
  return e->pfn(this, m->message == WM_COMMAND ? m->wParam : MAKEWPARAM(nID, nCode), m->lParam, &r);
}

void CCmdTarget::BeginWaitCursor() { AfxGetApp()->DoWaitCursor(1); }
void CCmdTarget::EndWaitCursor() { AfxGetApp()->DoWaitCursor(-1); }

// Decides who hears a message. WM_COMMAND and WM_NOTIFY have routes of their own and don't reach
// the plain lookup at the end. FALSE tells WindowProc to use the default procedure.
BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
  if (message == WM_COMMAND) {
    if (OnCommand(wParam, lParam)) {
      *pResult = 1;
      return TRUE;
    }
    return FALSE;
  }
  if (message == WM_NOTIFY) {
    LRESULT r = 0;
    if (OnNotify(wParam, lParam, &r)) {
      *pResult = r;
      return TRUE;
    }
    return FALSE;
  }
  if (message == WM_DRAWITEM && lParam) {
    auto* d = (LPDRAWITEMSTRUCT)lParam;
    // An owner-drawn control gets to draw itself first; if it declines, this window's own map is
    // tried below. For a menu item hwndItem holds a menu handle and no window, so those aren't
    // reflected.
    if (d->CtlType != ODT_MENU && ReflectLastMsg(d->hwndItem, pResult)) return TRUE;
  }
  if (const AFX_MSGMAP_ENTRY* e = FindEntry(message, 0, 0)) {
    LRESULT r = 0;
    if (e->pfn(this, wParam, lParam, &r)) {
      *pResult = r;
      return TRUE;
    }
  }
  return FALSE;
}

// lParam is the control's window, or zero for a menu or accelerator. The control's own object gets
// the command first, and only if it declines is this window's map searched. A click on the OK
// button has IDOK in the low word and BN_CLICKED, 0, in the high word, which is what CDialog's
// entry for OnOK matches.
BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam) {
  HWND ctl = (HWND)lParam;
  if (ctl && ReflectLastMsg(ctl)) return TRUE;
  return OnCmdMsg(LOWORD(wParam), HIWORD(wParam), nullptr, nullptr);
}

BOOL CWnd::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
  auto* n = (NMHDR*)lParam;
  if (!n) return FALSE;
  // As for commands, the sender's object is asked first; the entry looked up afterwards is chosen
  // by notification code and sender id.
  if (n->hwndFrom && ReflectLastMsg(n->hwndFrom, pResult)) return TRUE;
  const AFX_MSGMAP_ENTRY* e = FindEntry(WM_NOTIFY, n->code, (UINT)n->idFrom);
  return e ? e->pfn(this, wParam, lParam, pResult) : FALSE;
}

BOOL PASCAL CWnd::ReflectLastMsg(HWND child, LRESULT* pResult) {
  CWnd* c = FromHandlePermanent(child);
  if (!c) return FALSE;
  // A copy, because the child's handler may send further messages, and pushing them can move the
  // storage of t_messages.
  const MSG m = *GetCurrentMessage();
  LRESULT r = 0;
  // Callers that need no result pass null, so a local takes it.
  return c->OnChildNotify(m.message, m.wParam, m.lParam, pResult ? pResult : &r);
}

// The hook for a control class that wants its reflected messages before the map lookup, as
// CTabCtrl does for drawing.
BOOL CWnd::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
  return ReflectChildNotify(message, wParam, lParam, pResult);
}

// Looks up reflected messages under their number plus WM_REFLECT_BASE, so one class can handle a
// message of its own and the same message reflected from its parent separately. Commands and
// notifications also match on their code; the id is zero, since the control is the sender itself.
BOOL CWnd::ReflectChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
  const AFX_MSGMAP_ENTRY* e = nullptr;
  if (message == WM_COMMAND) e = FindEntry(WM_REFLECT_BASE + WM_COMMAND, HIWORD(wParam), 0);
  else if (message == WM_NOTIFY && lParam) e = FindEntry(WM_REFLECT_BASE + WM_NOTIFY, ((NMHDR*)lParam)->code, 0);
  else e = FindEntry(WM_REFLECT_BASE + message, 0, 0);
  return e ? e->pfn(this, wParam, lParam, pResult) : FALSE;
}

void CWnd::OnDrawItem(int, LPDRAWITEMSTRUCT d) {
  if (d && ReflectLastMsg(d->hwndItem)) return;
  Default();
}

void CWnd::OnNcDestroy() { Default(); }

BOOL CWnd::PreTranslateMessage(MSG*) { return FALSE; }

// DoDataExchange lists each control once and serves both directions: TRUE reads the controls into
// the members, FALSE writes the members to the controls.
BOOL CWnd::UpdateData(BOOL bSaveAndValidate) {
  CDataExchange dx(this, bSaveAndValidate);
  DoDataExchange(&dx);
  return TRUE;
}

BOOL CWnd::Create(LPCSTR cls, LPCSTR name, DWORD style, const RECT& r, CWnd* parent, UINT id, void*) {
  // Takes corners where CreateEx takes a size: left 10 and right 110 give a width of 100. For a
  // child window the menu argument carries the control id.
  return CreateEx(0, cls, name, style | WS_CHILD, r.left, r.top, r.right - r.left, r.bottom - r.top,
                  parent ? parent->m_hWnd : nullptr, (HMENU)(UINT_PTR)id);
}

BOOL CWnd::CreateEx(DWORD ex, LPCSTR cls, LPCSTR name, DWORD style, int x, int y, int cx, int cy, HWND parent,
                    HMENU menu, LPVOID param) {
  HWND h = ::CreateWindowExA(ex, cls, name, style, x, y, cx, cy, parent, menu, AfxGetInstanceHandle(), param);
  // The object is attached once CreateWindowExA has returned, so messages sent during creation,
  // WM_CREATE among them, go to the class's own procedure and not to this object's handlers.
  return h ? SubclassWindow(h) : FALSE;
}

BOOL CWnd::DestroyWindow() {
  if (!m_hWnd) return FALSE;
  return ::DestroyWindow(m_hWnd);
}

void CWnd::GetWindowText(CString& s) const {
  int n = GetWindowTextLength();
  // One more than the length, for the NUL that GetWindowTextA writes.
  std::string buf((size_t)n + 1, '\0');
  ::GetWindowTextA(m_hWnd, buf.data(), n + 1);
  s = buf.c_str();
}

int CWnd::GetDlgItemText(int id, CString& s) const {
  // Longer text is cut to 1023 characters.
  char buf[1024];
  int n = (int)::GetDlgItemTextA(m_hWnd, id, buf, sizeof buf);
  s = buf;
  return n;
}

int CWnd::MessageBox(LPCSTR text, LPCSTR caption, UINT type) {
  return ::MessageBoxA(m_hWnd, text, caption ? caption : AfxGetAppName(), type);
}

BOOL CWnd::ModifyStyle(DWORD remove, DWORD add, UINT) {
  // Bits are removed before others are added, so a bit named in both ends up set.
  DWORD s = GetStyle(), n = (s & ~remove) | add;
  if (n == s) return FALSE;
  ::SetWindowLongA(m_hWnd, GWL_STYLE, (LONG)n);
  return TRUE;
}

BOOL CWnd::ModifyStyleEx(DWORD remove, DWORD add, UINT) {
  DWORD s = GetExStyle(), n = (s & ~remove) | add;
  if (n == s) return FALSE;
  ::SetWindowLongA(m_hWnd, GWL_EXSTYLE, (LONG)n);
  return TRUE;
}

// A RECT is laid out as two POINTs, so the top left corner is converted first and then the bottom
// right.
void CWnd::ScreenToClient(LPRECT r) const {
  ::ScreenToClient(m_hWnd, (LPPOINT)r);
  ::ScreenToClient(m_hWnd, ((LPPOINT)r) + 1);
}

void CWnd::ClientToScreen(LPRECT r) const {
  ::ClientToScreen(m_hWnd, (LPPOINT)r);
  ::ClientToScreen(m_hWnd, ((LPPOINT)r) + 1);
}

CMenu* CWnd::GetSystemMenu(BOOL bRevert) const { return CMenu::FromHandle(::GetSystemMenu(m_hWnd, bRevert)); }

CDC* CWnd::GetDC() { return CDC::FromHandle(::GetDC(m_hWnd)); }
int CWnd::ReleaseDC(CDC* dc) { return dc ? ::ReleaseDC(m_hWnd, dc->m_hDC) : 0; }

// The loop also ends when a handler destroys the window: AfxWndProc has then cleared m_hWnd.
BOOL CWnd::ContinueModal() { return m_bContinueModal && m_hWnd && ::IsWindow(m_hWnd); }

// Destroys nothing; RunModalLoop sees the flag once the current message has been handled.
void CWnd::EndModalLoop(int nResult) {
  m_nModalResult = nResult;
  m_bContinueModal = false;
}

// Gives each window from the message's target up to its top-level window the chance to
// take the message first (a dialog's keyboard interface, a tab control's arrows).
static BOOL WalkPreTranslate(MSG* m) {
  for (HWND h = m->hwnd; h; h = ::GetParent(h)) {
    if (CWnd* w = CWnd::FromHandlePermanent(h))
      if (w->PreTranslateMessage(m)) return TRUE;
    // Stops at the first window that isn't a child. For a popup GetParent returns its owner, which
    // mustn't take keys meant for the popup.
    if (!(::GetWindowLongA(h, GWL_STYLE) & WS_CHILD)) break;
  }
  return FALSE;
}

int CWnd::RunModalLoop(DWORD) {
  m_bContinueModal = true;
  while (ContinueModal()) {
    MSG m;
    // Zero means WM_QUIT. It is posted again because this loop took it from the queue, and the
    // loops outside must see it to end as well.
    if (!::GetMessageA(&m, nullptr, 0, 0)) {
      ::PostQuitMessage((int)m.wParam);  // the quit is for the loop outside
      break;
    }
    if (!WalkPreTranslate(&m)) {
      ::TranslateMessage(&m);
      ::DispatchMessageA(&m);
    }
  }
  return m_nModalResult;
}

// ---- menus and device contexts -----------------------------------------------------

CMenu* PASCAL CMenu::FromHandle(HMENU h) {
  if (!h) return nullptr;
  std::lock_guard<std::mutex> g(M().mu);
  CMenu*& m = M().menus[h];
  if (!m) {
    m = new CMenu();
    m->m_hMenu = h;
  }
  return m;
}

int CMenu::GetMenuString(UINT id, CString& s, UINT flags) const {
  char buf[256];
  // Text beyond 255 characters is cut.
  int n = ::GetMenuStringA(m_hMenu, id, buf, sizeof buf, flags);
  s = n > 0 ? buf : "";
  return n;
}

CDC* PASCAL CDC::FromHandle(HDC h) {
  if (!h) return nullptr;
  std::lock_guard<std::mutex> g(M().mu);
  CDC*& d = M().dcs[h];
  if (!d) d = new CDC();
  // Output and attribute queries use the same device context here, so both fields get the handle.
  d->m_hDC = d->m_hAttribDC = h;
  return d;
}

// BeginPaint and EndPaint must pair, so the object's lifetime covers the whole painting. It
// belongs in a WM_PAINT handler.
CPaintDC::CPaintDC(CWnd* w) : m_hWnd(w->m_hWnd) { Attach(::BeginPaint(m_hWnd, &m_ps)); }
CPaintDC::~CPaintDC() {
  ::EndPaint(m_hWnd, &m_ps);
  // EndPaint has already given the context back, so the base class must be left without a handle.
  Detach();
}

// A null window gives the device context of the whole screen, and the destructor releases it with
// the same null window.
CClientDC::CClientDC(CWnd* w) : m_hWnd(w ? w->m_hWnd : nullptr) { Attach(::GetDC(m_hWnd)); }
CClientDC::~CClientDC() { ::ReleaseDC(m_hWnd, Detach()); }

// ---- dialogs --------------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CDialog, CWnd)
  ON_COMMAND(IDOK, OnOK)
  ON_COMMAND(IDCANCEL, OnCancel)
END_MESSAGE_MAP()

CDialog::CDialog(UINT id, CWnd* parent) : m_lpszTemplateName(MAKEINTRESOURCE(id)), m_nIDHelp(id), m_pParentWnd(parent) {}
CDialog::CDialog(LPCSTR name, CWnd* parent) : m_lpszTemplateName(name), m_pParentWnd(parent) {}
CDialog::~CDialog() = default;

INT_PTR CALLBACK CDialog::DialogProcThunk(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  // The first message the dialog procedure hears (WM_INITDIALOG) attaches the object
  // being created, before any of its handlers runs.
  if (t_dialogBeingCreated && !CWnd::FromHandlePermanent(h)) {
    CDialog* d = t_dialogBeingCreated;
    // Cleared at once, so that the object attaches to this one window and not to a later one.
    t_dialogBeingCreated = nullptr;
    // From here on AfxWndProc sits in front of the dialog class's own procedure. Commands
    // therefore go through the message map, and this thunk can answer FALSE to whatever follows
    // WM_INITDIALOG.
    d->SubclassWindow(h);
  }
  if (msg == WM_INITDIALOG)
    if (auto* d = dynamic_cast<CDialog*>(CWnd::FromHandlePermanent(h))) return d->OnInitDialog();
  return FALSE;
}

HWND CDialog::PreModal() {
  HWND owner = m_pParentWnd ? m_pParentWnd->m_hWnd : nullptr;
  if (!owner)
    if (CWnd* main = AfxGetMainWnd()) owner = main->m_hWnd;
  // The parent may be a child window. Its top-level window is the one that must be disabled, or
  // the user could still work in the rest of it.
  if (owner) owner = ::GetAncestor(owner, GA_ROOT);
  return owner;
}

// Creates the dialog as a modeless one and makes it modal itself: it disables the owner, pumps
// messages until EndModalLoop or the window's end, then enables the owner and destroys the dialog.
INT_PTR CDialog::DoModal() {
  HWND owner = PreModal();
  // An owner that was already disabled, say by an outer modal dialog, must stay disabled when this
  // one ends.
  bool disabled = owner && ::IsWindowEnabled(owner);
  if (disabled) ::EnableWindow(owner, FALSE);
  t_dialogBeingCreated = this;
  HWND h = ::CreateDialogParamA(AfxGetResourceHandle(), m_lpszTemplateName, owner, &DialogProcThunk, 0);
  t_dialogBeingCreated = nullptr;
  // The result DoModal returns if the window couldn't be created.
  m_nModalResult = -1;
  if (h && ::IsWindow(h)) {
    if (!::IsWindowVisible(h)) ::ShowWindow(h, SW_SHOW);
    RunModalLoop();
  }
  // Enabled before the dialog goes away: Windows can't activate a disabled owner and would bring
  // some other window to the front.
  if (disabled && ::IsWindow(owner)) ::EnableWindow(owner, TRUE);
  // m_hWnd is null if the window has already been destroyed, since WM_NCDESTROY detaches the
  // object.
  if (m_hWnd) ::DestroyWindow(m_hWnd);
  return m_nModalResult;
}

BOOL CDialog::Create(UINT id, CWnd* parent) { return Create(MAKEINTRESOURCE(id), parent); }

BOOL CDialog::Create(LPCSTR name, CWnd* parent) {
  m_lpszTemplateName = name;
  // Without a parent argument the one given to the constructor is kept.
  if (parent) m_pParentWnd = parent;
  t_dialogBeingCreated = this;
  HWND h = ::CreateDialogParamA(AfxGetResourceHandle(), name, parent ? parent->m_hWnd : nullptr, &DialogProcThunk, 0);
  t_dialogBeingCreated = nullptr;
  return h != nullptr;
}

BOOL CDialog::OnInitDialog() {
  // This first exchange attaches the control members and fills the controls, so an override must
  // call this method before it uses them.
  UpdateData(FALSE);
  return TRUE;
}

void CDialog::OnOK() {
  // The members are read while the controls still exist, so the caller can use them after DoModal
  // returns.
  if (!UpdateData(TRUE)) return;
  EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

void CDialog::EndDialog(int nResult) {
  EndModalLoop(nResult);
  if (m_hWnd) ::EndDialog(m_hWnd, nResult);
}

BOOL CDialog::PreTranslateMessage(MSG* m) {
  // Gives Tab, the arrows, Enter and Escape their dialog meaning. TRUE means the message has
  // already been dispatched, so the loop must not do it a second time.
  if (m->message >= WM_KEYFIRST && m->message <= WM_KEYLAST) return ::IsDialogMessageA(m_hWnd, m);
  return FALSE;
}

// ---- data exchange --------------------------------------------------------------------

HWND CDataExchange::PrepareCtrl(int id) {
  HWND h = ::GetDlgItem(m_pDlgWnd->m_hWnd, id);
  if (!h) {
    fprintf(stderr, "data exchange: the dialog has no control %d\n", id);
    Fail();
  }
  return h;
}

void CDataExchange::Fail() {
  // A control the code binds is missing from the template: a fault of the program.
  fflush(stderr);
  abort();
}

void AFXAPI DDX_Control(CDataExchange* pDX, int id, CWnd& c) {
  // UpdateData runs many times over a dialog's life, but a control is attached only the first
  // time.
  if (c.m_hWnd) return;
  c.SubclassWindow(pDX->PrepareCtrl(id));
}

void AFXAPI DDX_Text(CDataExchange* pDX, int id, CString& v) {
  HWND h = pDX->PrepareCtrl(id);
  if (pDX->m_bSaveAndValidate) CWnd::FromHandle(h)->GetWindowText(v);
  else ::SetWindowTextA(h, v);
}

void AFXAPI DDX_Text(CDataExchange* pDX, int id, int& v) {
  HWND h = pDX->PrepareCtrl(id);
  if (pDX->m_bSaveAndValidate) {
    char buf[32];
    ::GetWindowTextA(h, buf, sizeof buf);
    // Text that doesn't start with a number reads as 0, and "12abc" reads as 12.
    v = atoi(buf);
  } else {
    char buf[32];
    snprintf(buf, sizeof buf, "%d", v);
    ::SetWindowTextA(h, buf);
  }
}

void AFXAPI DDX_Check(CDataExchange* pDX, int id, int& v) {
  HWND h = pDX->PrepareCtrl(id);
  if (pDX->m_bSaveAndValidate) v = (int)::SendMessageA(h, BM_GETCHECK, 0, 0);
  else ::SendMessageA(h, BM_SETCHECK, (WPARAM)v, 0);
}

void AFXAPI DDX_CBIndex(CDataExchange* pDX, int id, int& index) {
  HWND h = pDX->PrepareCtrl(id);
  if (pDX->m_bSaveAndValidate) index = (int)::SendMessageA(h, CB_GETCURSEL, 0, 0);
  else ::SendMessageA(h, CB_SETCURSEL, (WPARAM)index, 0);
}

void AFXAPI DDX_CBString(CDataExchange* pDX, int id, CString& v) {
  // CB_SELECTSTRING selects the first item that begins with the text, ignoring case, searching
  // from the top because of the -1. If no item does, the text goes into the edit field instead.
  HWND h = pDX->PrepareCtrl(id);
  if (pDX->m_bSaveAndValidate) CWnd::FromHandle(h)->GetWindowText(v);
  else if (::SendMessageA(h, CB_SELECTSTRING, (WPARAM)-1, (LPARAM)(LPCSTR)v) == CB_ERR) ::SetWindowTextA(h, v);
}

void AFXAPI DDV_MaxChars(CDataExchange* pDX, const CString& v, int n) {
  if (!pDX->m_bSaveAndValidate) return;
  (void)v;
  (void)n;
}

// ---- controls -------------------------------------------------------------------------

BOOL CStatic::Create(LPCSTR text, DWORD style, const RECT& r, CWnd* parent, UINT id) {
  return CWnd::Create("Static", text, style, r, parent, id);
}

BOOL CButton::Create(LPCSTR caption, DWORD style, const RECT& r, CWnd* parent, UINT id) {
  return CWnd::Create("Button", caption, style, r, parent, id);
}

void CEdit::ReplaceSel(LPCSTR text, BOOL) {
  CString s;
  GetWindowText(s);
  s += text;
  SetWindowText(s);
}

void CComboBox::GetLBText(int i, CString& s) const {
  int n = GetLBTextLen(i);
  // GetLBTextLen is negative for an index that isn't in the list; the string is then emptied, so
  // no old text remains.
  if (n < 0) {
    s.Empty();
    return;
  }
  std::string buf((size_t)n + 1, '\0');
  GetLBText(i, buf.data());
  s = buf.c_str();
}

BOOL CTabCtrl::Create(DWORD style, const RECT& r, CWnd* parent, UINT id) {
  return CWnd::Create(WC_TABCONTROLA, nullptr, style, r, parent, id);
}

LONG CTabCtrl::InsertItem(int i, LPCSTR text) {
  TCITEMA it{};
  it.mask = TCIF_TEXT;
  // The structure's field isn't const because it also serves for reading items back; inserting
  // only reads the text.
  it.pszText = (LPSTR)text;
  return InsertItem(i, &it);
}

void CTabCtrl::SetToolTips(CToolTipCtrl* tip) { SendMessage(TCM_SETTOOLTIPS, (WPARAM)tip->GetSafeHwnd(), 0); }

CToolTipCtrl* CTabCtrl::GetToolTips() const {
  return (CToolTipCtrl*)CWnd::FromHandle((HWND)SendMessage(TCM_GETTOOLTIPS, 0, 0));
}

BOOL CTabCtrl::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
  // Drawing goes straight to the virtual DrawItem and not to a map entry. TRUE keeps the parent
  // from handling it as well.
  if (message == WM_DRAWITEM) {
    DrawItem((LPDRAWITEMSTRUCT)lParam);
    return TRUE;
  }
  return CWnd::OnChildNotify(message, wParam, lParam, pResult);
}

BOOL CToolTipCtrl::Create(CWnd* parent, DWORD style) {
  return CreateEx(0, TOOLTIPS_CLASSA, nullptr, WS_POPUP | style, 0, 0, 0, 0, parent ? parent->m_hWnd : nullptr,
                  nullptr);
}

// Describes a tool in one of two forms. With no rectangle and id 0 the whole window is the tool,
// named by its handle under its parent; otherwise it is an area of w, named by id. The control
// finds a tool by hwnd and uId, so later calls must lead to the same form. DelTool and
// UpdateTipText pass no rectangle, so a tool with a rectangle needs an id other than 0.
static TOOLINFOA ToolFor(CWnd* w, UINT_PTR id, LPCRECT r) {
  TOOLINFOA ti{};
  ti.cbSize = sizeof ti;
  ti.hinst = AfxGetResourceHandle();
  if (!r && id == 0) {
    ti.uFlags = TTF_IDISHWND;
    ti.hwnd = ::GetParent(w->m_hWnd);
    ti.uId = (UINT_PTR)w->m_hWnd;
  } else {
    ti.hwnd = w->m_hWnd;
    ti.uId = id;
    if (r) ti.rect = *r;
  }
  return ti;
}

BOOL CToolTipCtrl::AddTool(CWnd* w, UINT textId, LPCRECT r, UINT_PTR id) {
  TOOLINFOA ti = ToolFor(w, id, r);
  // Carries the string id in place of a pointer; the control loads the text from the module in
  // ti.hinst.
  ti.lpszText = MAKEINTRESOURCE(textId);
  return (BOOL)SendMessage(TTM_ADDTOOLA, 0, (LPARAM)&ti);
}

BOOL CToolTipCtrl::AddTool(CWnd* w, LPCSTR text, LPCRECT r, UINT_PTR id) {
  TOOLINFOA ti = ToolFor(w, id, r);
  ti.lpszText = (LPSTR)text;
  return (BOOL)SendMessage(TTM_ADDTOOLA, 0, (LPARAM)&ti);
}

void CToolTipCtrl::DelTool(CWnd* w, UINT_PTR id) {
  TOOLINFOA ti = ToolFor(w, id, nullptr);
  SendMessage(TTM_DELTOOLA, 0, (LPARAM)&ti);
}

void CToolTipCtrl::SetToolRect(CWnd* w, UINT_PTR id, LPCRECT r) {
  TOOLINFOA ti = ToolFor(w, id, r);
  SendMessage(TTM_NEWTOOLRECTA, 0, (LPARAM)&ti);
}

void CToolTipCtrl::UpdateTipText(LPCSTR text, CWnd* w, UINT_PTR id) {
  TOOLINFOA ti = ToolFor(w, id, nullptr);
  ti.lpszText = (LPSTR)text;
  SendMessage(TTM_UPDATETIPTEXTA, 0, (LPARAM)&ti);
}

void CToolTipCtrl::UpdateTipText(UINT textId, CWnd* w, UINT_PTR id) { UpdateTipText(MAKEINTRESOURCE(textId), w, id); }

// ---- threads and the application ----------------------------------------------------

DWORD WINAPI AfxThreadEntry(LPVOID p) {
  auto* t = static_cast<CWinThread*>(p);
  t_thread = t;
  UINT r = t->m_pfnThreadProc ? t->m_pfnThreadProc(t->m_pThreadParams) : (UINT)t->Run();
  t_thread = nullptr;
  // r already holds the exit code, as the object is gone after this.
  if (t->m_bAutoDelete) delete t;
  return r;
}

CWinThread::~CWinThread() {
  // Only gives up the handle; a running thread isn't stopped.
  if (m_hThread) ::CloseHandle(m_hThread);
}

BOOL CWinThread::CreateThread(DWORD flags, UINT stack, LPSECURITY_ATTRIBUTES sa) {
  m_hThread = ::CreateThread(sa, stack, &AfxThreadEntry, this, flags, &m_nThreadID);
  return m_hThread != nullptr;
}

BOOL CWinThread::PreTranslateMessage(MSG* m) { return WalkPreTranslate(m); }

BOOL CWinThread::PumpMessage() {
  // FALSE means WM_QUIT, which ends Run.
  if (!::GetMessageA(&m_msgCur, nullptr, 0, 0)) return FALSE;
  if (!PreTranslateMessage(&m_msgCur)) {
    ::TranslateMessage(&m_msgCur);
    ::DispatchMessageA(&m_msgCur);
  }
  return TRUE;
}

int CWinThread::Run() {
  while (PumpMessage()) {
  }
  return ExitInstance();
}

CWinThread* AFXAPI AfxBeginThread(AFX_THREADPROC proc, LPVOID param, int priority, UINT stack, DWORD flags,
                                  LPSECURITY_ATTRIBUTES sa) {
  auto* t = new CWinThread(proc, param);
  // Suspended first, so the priority is set before the procedure runs.
  if (!t->CreateThread(flags | CREATE_SUSPENDED, stack, sa)) {
    delete t;
    return nullptr;
  }
  t->SetThreadPriority(priority);
  // From here the thread may finish and delete its object while m_bAutoDelete is set. A caller
  // that needs the pointer for longer asks for a suspended thread, clears the flag and resumes it
  // itself.
  if (!(flags & CREATE_SUSPENDED)) t->ResumeThread();
  return t;
}

// A thread not started through this framework gets the application object.
CWinThread* AFXAPI AfxGetThread() { return t_thread ? t_thread : g_app; }

CWinApp::CWinApp(LPCSTR name) {
  if (g_app) {
    fprintf(stderr, "a program has exactly one application object\n");
    abort();
  }
  // A global application object registers itself while statics are constructed, so AfxWinMain
  // finds it already set.
  g_app = this;
  if (name) appName_ = name;
  // Points into appName_, so that string mustn't change while the pointer is in use. Null leaves
  // the choice of a name to AfxWinMain.
  m_pszAppName = name ? appName_.c_str() : nullptr;
}

CWinApp::~CWinApp() {
  if (g_app == this) g_app = nullptr;
}

int CWinApp::Run() { return CWinThread::Run(); }

void CWinApp::DoWaitCursor(int code) {
  if (code == 0) return;
  // Calls nest by count, one step each whatever the size of code.
  m_nWaitCursorCount += code > 0 ? 1 : -1;
}

CWinApp* AFXAPI AfxGetApp() { return g_app; }
CWnd* AFXAPI AfxGetMainWnd() {
  CWinThread* t = AfxGetThread();
  return t ? t->m_pMainWnd : nullptr;
}
HINSTANCE AFXAPI AfxGetInstanceHandle() { return g_app && g_app->m_hInstance ? g_app->m_hInstance : ::GetModuleHandleA(nullptr); }
HINSTANCE AFXAPI AfxGetResourceHandle() { return AfxGetInstanceHandle(); }
LPCSTR AFXAPI AfxGetAppName() { return g_app && g_app->m_pszAppName ? g_app->m_pszAppName : ""; }
void AFXAPI AfxEnableControlContainer() {}
BOOL AFXAPI AfxInitRichEdit() { return TRUE; }

// Fills in the application object before InitInstance, which may use the handle, command line and
// name. A FALSE from InitInstance skips the message loop, as a program that only shows a modal
// dialog wants, and ExitInstance still gives the exit code.
int AFXAPI AfxWinMain(HINSTANCE inst, HINSTANCE, LPSTR cmdLine, int show) {
  CWinApp* app = g_app;
  if (!app) return -1;
  app->m_hInstance = inst ? inst : ::GetModuleHandleA(nullptr);
  // Copied because m_lpCmdLine is a writable pointer and needs storage that lives as long as the
  // application.
  app->cmdLine_ = cmdLine ? cmdLine : "";
  app->m_lpCmdLine = app->cmdLine_.data();
  app->m_nCmdShow = show;
  if (!app->m_pszAppName) {
    // MFC names the application after its title string, else after the program.
    char buf[256];
    if (::LoadStringA(app->m_hInstance, 0xE000, buf, sizeof buf) > 0) app->appName_ = buf;
    else app->appName_ = "Application";
    app->m_pszAppName = app->appName_.c_str();
  }
  // Makes AfxGetThread, and through it AfxGetMainWnd, answer for the main thread.
  t_thread = app;
  app->m_nThreadID = ::GetCurrentThreadId();
  if (!app->InitInstance()) return app->ExitInstance();
  return app->Run();
}

int AFXAPI AfxMessageBox(LPCSTR text, UINT type, UINT) {
  CWnd* main = AfxGetMainWnd();
  return ::MessageBoxA(main ? main->m_hWnd : nullptr, text, AfxGetAppName(), type);
}

int AFXAPI AfxMessageBox(UINT id, UINT type, UINT help) {
  CString s;
  s.LoadString(id);
  return AfxMessageBox(s, type, help);
}

void AFXAPI AfxFormatString1(CString& out, UINT id, LPCSTR s1) {
  out.LoadString(id);
  out.Replace("%1", s1);
}

void AFXAPI AfxFormatString2(CString& out, UINT id, LPCSTR s1, LPCSTR s2) {
  out.LoadString(id);
  out.Replace("%1", s1);
  // Runs on the result of the first replacement, so a "%2" inside s1 is filled in as well. "Copy
  // %1 to %2" with "a" and "b" becomes "Copy a to b".
  out.Replace("%2", s2);
}

// ---- property sheets ------------------------------------------------------------------

#include <afxdlgs.h>

IMPLEMENT_DYNAMIC(CPropertyPage, CDialog)
IMPLEMENT_DYNAMIC(CPropertySheet, CWnd)

CPropertyPage::CPropertyPage(UINT id, UINT caption) : CDialog(id) {
  m_psp.dwSize = sizeof m_psp;
  m_psp.hInstance = AfxGetResourceHandle();
  m_psp.pszTemplate = MAKEINTRESOURCE(id);
  m_psp.pfnDlgProc = &PageProcThunk;
  // PageProcThunk gets the object back from here, so the page must stay at this address while the
  // sheet uses it.
  m_psp.lParam = (LPARAM)this;
  if (caption && m_strCaption.LoadString(caption)) {
    m_psp.dwFlags |= PSP_USETITLE;
    // Points into m_strCaption, so the caption mustn't change while the sheet may read it.
    m_psp.pszTitle = m_strCaption;
  }
}

INT_PTR CALLBACK CPropertyPage::PageProcThunk(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  // The page's WM_INITDIALOG carries its PROPSHEETPAGE, whose lParam is the page object.
  if (msg == WM_INITDIALOG && lp) {
    auto* page = (CPropertyPage*)((PROPSHEETPAGEA*)lp)->lParam;
    // Attached before OnInitDialog, whose data exchange needs the page's window.
    if (page && !CWnd::FromHandlePermanent(h)) page->SubclassWindow(h);
    return page ? page->OnInitDialog() : TRUE;
  }
  return FALSE;
}

BOOL CPropertyPage::OnSetActive() { return TRUE; }
// Leaving a page stores its controls in its members, so other pages can read the current values.
BOOL CPropertyPage::OnKillActive() { return UpdateData(TRUE); }
BOOL CPropertyPage::OnApply() {
  OnOK();
  return TRUE;
}
void CPropertyPage::OnReset() { OnCancel(); }

void CPropertyPage::SetModified(BOOL changed) {
  ::SendMessageA(::GetParent(m_hWnd), changed ? PSM_CHANGED : PSM_UNCHANGED, (WPARAM)m_hWnd, 0);
}

void CPropertyPage::CancelToClose() { ::SendMessageA(::GetParent(m_hWnd), PSM_CANCELTOCLOSE, 0, 0); }

BOOL CPropertyPage::OnNotify(WPARAM wp, LPARAM lp, LRESULT* r) {
  auto* n = (NMHDR*)lp;
  // The sheet is the page's parent, so only its own notifications are translated here; those from
  // controls on the page take the usual route. The result goes back directly through AfxWndProc,
  // so it needs no storing in the dialog's message result.
  if (n && n->hwndFrom == ::GetParent(m_hWnd)) {
    switch (n->code) {
      case PSN_SETACTIVE: *r = OnSetActive() ? 0 : -1; return TRUE;
      // Here TRUE refuses to leave the page, the reverse of OnKillActive's answer. PSN_QUERYCANCEL
      // below is turned round in the same way.
      case PSN_KILLACTIVE: *r = OnKillActive() ? FALSE : TRUE; return TRUE;
      case PSN_APPLY: *r = OnApply() ? PSNRET_NOERROR : PSNRET_INVALID_NOCHANGEPAGE; return TRUE;
      case PSN_RESET: OnReset(); *r = 0; return TRUE;
      case PSN_QUERYCANCEL: *r = OnQueryCancel() ? FALSE : TRUE; return TRUE;
      case PSN_HELP: *r = 0; return TRUE;
    }
  }
  return CDialog::OnNotify(wp, lp, r);
}

BOOL CPropertyPage::PreTranslateMessage(MSG*) { return FALSE; }  // the sheet's keyboard interface serves

BEGIN_MESSAGE_MAP(CPropertySheet, CWnd)
  ON_MESSAGE(WM_INITDIALOG, HandleInitDialog)
END_MESSAGE_MAP()

namespace {
// Plays the part of t_dialogBeingCreated for sheets: it leads SheetCallback to the object on the
// creating thread.
thread_local CPropertySheet* t_sheetBeingCreated = nullptr;
}

CPropertySheet::CPropertySheet(LPCSTR caption, CWnd* parent, UINT select) : m_pParentWnd(parent) {
  m_strCaption = caption;
  m_psh.dwSize = sizeof m_psh;
  m_psh.nStartPage = select;
}

CPropertySheet::CPropertySheet(UINT captionId, CWnd* parent, UINT select) : m_pParentWnd(parent) {
  m_strCaption.LoadString(captionId);
  m_psh.dwSize = sizeof m_psh;
  m_psh.nStartPage = select;
}

CPropertySheet::~CPropertySheet() = default;

void CPropertySheet::RemovePage(int n) {
  // Drops the sheet's pointer only; the page object isn't deleted.
  if (n >= 0 && n < (int)m_pages.size()) m_pages.erase(m_pages.begin() + n);
}

int CPropertySheet::GetPageIndex(CPropertyPage* p) const {
  for (size_t i = 0; i < m_pages.size(); ++i)
    if (m_pages[i] == p) return (int)i;
  return -1;
}

int CPropertySheet::GetActiveIndex() const {
  // Before the window exists the answer is the page it will open with, which SetActivePage may
  // have changed.
  if (!m_hWnd) return (int)m_psh.nStartPage;
  HWND page = (HWND)::SendMessageA(m_hWnd, PSM_GETCURRENTPAGEHWND, 0, 0);
  return (int)::SendMessageA(m_hWnd, PSM_HWNDTOINDEX, (WPARAM)page, 0);
}

CPropertyPage* CPropertySheet::GetActivePage() const {
  int i = GetActiveIndex();
  return i >= 0 && i < (int)m_pages.size() ? m_pages[(size_t)i] : nullptr;
}

BOOL CPropertySheet::SetActivePage(int n) {
  if (!m_hWnd) {
    m_psh.nStartPage = (UINT)n;
    return TRUE;
  }
  return (BOOL)::SendMessageA(m_hWnd, PSM_SETCURSEL, (WPARAM)n, 0);
}

CTabCtrl* CPropertySheet::GetTabControl() const {
  return (CTabCtrl*)CWnd::FromHandle((HWND)::SendMessageA(m_hWnd, PSM_GETTABCONTROL, 0, 0));
}

void CPropertySheet::SetTitle(LPCSTR text, UINT) {
  m_strCaption = text;
  if (m_hWnd) ::SendMessageA(m_hWnd, PSM_SETTITLEA, 0, (LPARAM)text);
}

int CALLBACK CPropertySheet::SheetCallback(HWND h, UINT msg, LPARAM) {
  // Sent once the sheet's window exists, which is the first chance to attach the object.
  if (msg == PSCB_INITIALIZED && t_sheetBeingCreated) {
    t_sheetBeingCreated->SubclassWindow(h);
    t_sheetBeingCreated = nullptr;
  }
  return 0;
}

BOOL CPropertySheet::PreTranslateMessage(MSG* m) {
  if (m->message >= WM_KEYFIRST && m->message <= WM_KEYLAST) return ::IsDialogMessageA(m_hWnd, m);
  return FALSE;
}

INT_PTR CPropertySheet::DoModal() {
  m_built.clear();
  // PropertySheetA wants the page descriptions side by side in one array, so they are copied from
  // the pages. Changes to a page's own m_psp after this don't reach the sheet.
  for (CPropertyPage* p : m_pages) m_built.push_back(p->m_psp);
  // The first flag says that ppsp points to page structures and not to handles; without the
  // second, SheetCallback isn't called and the object stays unattached.
  m_psh.dwFlags |= PSH_PROPSHEETPAGE | PSH_USECALLBACK;
  m_psh.hInstance = AfxGetResourceHandle();
  m_psh.pszCaption = m_strCaption;
  m_psh.nPages = (UINT)m_built.size();
  m_psh.ppsp = m_built.data();
  m_psh.pfnCallback = &SheetCallback;
  HWND owner = m_pParentWnd ? m_pParentWnd->m_hWnd : nullptr;
  if (!owner)
    if (CWnd* main = AfxGetMainWnd()) owner = main->m_hWnd;
  m_psh.hwndParent = owner;
  t_sheetBeingCreated = this;
  INT_PTR r = ::PropertySheetA(&m_psh);
  // Still set if the sheet failed before its callback ran.
  t_sheetBeingCreated = nullptr;
  // Negative is a failure, zero a cancel and any positive value OK.
  if (r < 0) return -1;
  return r ? IDOK : IDCANCEL;
}
