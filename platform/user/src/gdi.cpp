// The recording device context: no pixels, a log of what was drawn (painting calls with
// their text, place, colour and icon), for tests of painting code; system colours and
// metrics of the classic Windows scheme; rectangles; the keyboard and cursor state that
// tests set.
#include <algorithm>
#include <cstring>

#include "winsta.h"

namespace avuser::detail {

// Painting functions append PaintCall entries to one process-wide log instead of producing pixels,
// and callers read or empty that log through PaintLog and ClearPaintLog. Device contexts are
// entries in a map that ties a handle to a window and holds its colours, background mode and
// selected object; Record uses the entry to complete what it logs. One mutex guards both map and
// log, so functions that change a context and also log release it before calling Record. The
// rectangle functions are plain arithmetic, while cursor position, key state and capture live in
// the station under its own lock.
std::string IconName(HICON icon);

namespace {

// State of one device context, which starts with black text on an opaque white background. A null
// selected means that nothing has been selected yet.
struct Dc {
  HWND hwnd = nullptr;
  COLORREF text = 0, bk = RGB(255, 255, 255);
  int bkMode = OPAQUE;
  HGDIOBJ selected = nullptr;
};

// mu guards the other three fields. next holds the last handle value given out, and log grows
// until ClearPaintLog empties it.
struct Gdi {
  std::mutex mu;
  std::map<HDC, Dc> dcs;
  uintptr_t next = 0x9000;
  std::vector<PaintCall> log;
};

Gdi& G() {
  // Allocated once and not deleted, so a thread that still paints during process exit finds a
  // valid object.
  static Gdi* g = new Gdi();
  return *g;
}

HDC NewDc(HWND h) {
  std::lock_guard<std::mutex> g(G().mu);
  // next is raised before use, so the first handle is 0x9004 and the second 0x9008. Released
  // values are not handed out again.
  HDC dc = (HDC)(G().next += 4);
  // Indexing creates the entry with default colours. The window is not checked, so a null h gives
  // a context whose window is null.
  G().dcs[dc].hwnd = h;
  return dc;
}

// Locks G().mu, which is not recursive, so the caller must not hold it. A call on an unknown or
// released context is still logged, with the window the caller put into c.
void Record(HDC dc, PaintCall c) {
  std::lock_guard<std::mutex> g(G().mu);
  auto it = G().dcs.find(dc);
  if (it != G().dcs.end()) {
    c.hwnd = it->second.hwnd;
    // Only the two text calls take their colour from the context; SetTextColor fills in the new
    // colour itself.
    if (c.call == "DrawText" || c.call == "TextOut") c.color = it->second.text;
  }
  G().log.push_back(c);
}

}  // namespace

}  // namespace avuser::detail

using namespace avuser::detail;

namespace avuser {

std::vector<PaintCall> PaintLog() {
  std::lock_guard<std::mutex> g(G().mu);
  // Returns a copy made under the lock, so the caller can walk it while other threads go on
  // painting.
  return G().log;
}

void ClearPaintLog() {
  std::lock_guard<std::mutex> g(G().mu);
  G().log.clear();
}

void SetKeyDown(int vk, bool down) {
  St();
  std::lock_guard<std::mutex> g(St().Lock());
  St().keysDown[vk] = down;
}

void SetCursorScreenPos(POINT pt) {
  St();
  std::lock_guard<std::mutex> g(St().Lock());
  St().cursor = pt;
}

}  // namespace avuser

extern "C" {

HDC WINAPI BeginPaint(HWND h, LPPAINTSTRUCT ps) {
  if (!St().Find(h)) return nullptr;
  HDC dc = NewDc(h);
  if (ps) {
    memset(ps, 0, sizeof *ps);
    ps->hdc = dc;
    // The paint rectangle is the full client area, not the part that was invalidated.
    GetClientRect(h, &ps->rcPaint);
  }
  // The whole client area counts as painted from here on, whatever the caller then draws.
  ValidateRect(h, nullptr);
  Record(dc, PaintCall{h, "BeginPaint"});
  return dc;
}

// The context is found through ps->hdc, so ps must be the structure BeginPaint filled. The result
// is TRUE even if that context is already gone.
BOOL WINAPI EndPaint(HWND, const PAINTSTRUCT* ps) {
  if (!ps) return FALSE;
  std::lock_guard<std::mutex> g(G().mu);
  G().dcs.erase(ps->hdc);
  return TRUE;
}

// Every call makes a new context with default settings, which stays in the map until ReleaseDC
// removes it.
HDC WINAPI GetDC(HWND h) { return NewDc(h); }
HDC WINAPI GetWindowDC(HWND h) { return NewDc(h); }

int WINAPI ReleaseDC(HWND, HDC dc) {
  std::lock_guard<std::mutex> g(G().mu);
  // The result is 1 only for a live context, so releasing the same one twice gives 1 and then 0.
  return G().dcs.erase(dc) ? 1 : 0;
}

HWND WINAPI WindowFromDC(HDC dc) {
  std::lock_guard<std::mutex> g(G().mu);
  auto it = G().dcs.find(dc);
  return it == G().dcs.end() ? nullptr : it->second.hwnd;
}

BOOL WINAPI DrawIcon(HDC dc, int x, int y, HICON icon) {
  if (!icon) return FALSE;
  PaintCall c;
  c.call = "DrawIcon";
  c.x = x;
  c.y = y;
  c.icon = icon;
  // The icon's name goes into the text field, so a test can recognise the icon without comparing
  // handles.
  c.text = IconName(icon);
  Record(dc, c);
  return TRUE;
}

int WINAPI DrawTextA(HDC dc, LPCSTR text, int n, LPRECT r, UINT format) {
  if (!text) return 0;
  PaintCall c;
  c.call = "DrawText";
  // A negative n means the text ends at its null. Otherwise exactly n characters are read, so the
  // buffer must hold that many: "Hello" with n = 3 logs "Hel".
  c.text = n < 0 ? std::string(text) : std::string(text, (size_t)n);
  if (r) c.rect = *r;
  c.format = format;
  Record(dc, c);
  // The height is 16 for every text and format, and r is only read.
  return 16;
}

BOOL WINAPI TextOutA(HDC dc, int x, int y, LPCSTR s, int n) {
  PaintCall c;
  c.call = "TextOut";
  c.x = x;
  c.y = y;
  // max keeps a negative count from becoming a huge size_t. Unlike in DrawTextA, a negative n here
  // logs an empty text.
  c.text = s ? std::string(s, (size_t)std::max(n, 0)) : "";
  Record(dc, c);
  return TRUE;
}

int WINAPI FillRect(HDC dc, const RECT* r, HBRUSH) {
  PaintCall c;
  c.call = "FillRect";
  if (r) c.rect = *r;
  Record(dc, c);
  return 1;
}

COLORREF WINAPI SetTextColor(HDC dc, COLORREF color) {
  COLORREF old = CLR_INVALID;
  {
    // The inner scope ends the lock before Record is called, which takes the same mutex and would
    // otherwise deadlock.
    std::lock_guard<std::mutex> g(G().mu);
    auto it = G().dcs.find(dc);
    // An unknown context returns here, before anything is logged.
    if (it == G().dcs.end()) return CLR_INVALID;
    old = it->second.text;
    it->second.text = color;
  }
  PaintCall c;
  c.call = "SetTextColor";
  c.color = color;
  Record(dc, c);
  return old;
}

COLORREF WINAPI GetTextColor(HDC dc) {
  std::lock_guard<std::mutex> g(G().mu);
  auto it = G().dcs.find(dc);
  return it == G().dcs.end() ? CLR_INVALID : it->second.text;
}

COLORREF WINAPI SetBkColor(HDC dc, COLORREF color) {
  std::lock_guard<std::mutex> g(G().mu);
  auto it = G().dcs.find(dc);
  if (it == G().dcs.end()) return CLR_INVALID;
  COLORREF old = it->second.bk;
  it->second.bk = color;
  return old;
}

COLORREF WINAPI GetBkColor(HDC dc) {
  std::lock_guard<std::mutex> g(G().mu);
  auto it = G().dcs.find(dc);
  return it == G().dcs.end() ? CLR_INVALID : it->second.bk;
}

int WINAPI SetBkMode(HDC dc, int mode) {
  int old;
  {
    std::lock_guard<std::mutex> g(G().mu);
    auto it = G().dcs.find(dc);
    if (it == G().dcs.end()) return 0;
    old = it->second.bkMode;
    it->second.bkMode = mode;
  }
  PaintCall c;
  c.call = "SetBkMode";
  // The new mode is logged in the format field.
  c.format = (UINT)mode;
  Record(dc, c);
  return old;
}

int WINAPI GetBkMode(HDC dc) {
  std::lock_guard<std::mutex> g(G().mu);
  auto it = G().dcs.find(dc);
  return it == G().dcs.end() ? 0 : it->second.bkMode;
}

HGDIOBJ WINAPI SelectObject(HDC dc, HGDIOBJ h) {
  std::lock_guard<std::mutex> g(G().mu);
  auto it = G().dcs.find(dc);
  if (it == G().dcs.end()) return nullptr;
  HGDIOBJ old = it->second.selected;
  it->second.selected = h;
  // The first selection has no predecessor and reports 0xA000, the handle of GetStockObject(0), so
  // a caller can tell success from the null of an unknown context.
  return old ? old : (HGDIOBJ)(uintptr_t)0xA000;
}

// Handles lie four apart: index 5 gives 0xA014.
HGDIOBJ WINAPI GetStockObject(int i) { return (HGDIOBJ)(uintptr_t)(0xA000 + 4 * i); }
BOOL WINAPI DeleteObject(HGDIOBJ) { return TRUE; }
// The colour is kept in the handle itself: RGB(255, 0, 0) is 0x0000FF and gives 0x10000FF. The
// high bit keeps a black brush from being null, and equal colours give equal handles.
HBRUSH WINAPI CreateSolidBrush(COLORREF c) { return (HBRUSH)(uintptr_t)(0x1000000 | c); }
int WINAPI SaveDC(HDC) { return 1; }
BOOL WINAPI RestoreDC(HDC, int) { return TRUE; }

DWORD WINAPI GetSysColor(int i) {
  // The classic Windows scheme.
  switch (i) {
    case COLOR_WINDOW:
    case COLOR_BTNHIGHLIGHT:
    case COLOR_HIGHLIGHTTEXT: return RGB(255, 255, 255);
    case COLOR_BTNFACE: return RGB(192, 192, 192);
    case COLOR_BTNSHADOW:
    case COLOR_GRAYTEXT: return RGB(128, 128, 128);
    case COLOR_HIGHLIGHT:
    case COLOR_ACTIVECAPTION: return RGB(0, 0, 128);
    case COLOR_BACKGROUND: return RGB(0, 128, 128);
  }
  // An index not listed above, COLOR_WINDOWTEXT for one, is black.
  return RGB(0, 0, 0);
}

// Index 5 gives 0x2000005. The added bit keeps index 0 from being null and separates these handles
// from those CreateSolidBrush makes of 24-bit colours.
HBRUSH WINAPI GetSysColorBrush(int i) { return (HBRUSH)(uintptr_t)(0x2000000 | (unsigned)i); }

int WINAPI GetSystemMetrics(int i) {
  switch (i) {
    case SM_CXSCREEN: return 800;
    case SM_CYSCREEN: return 600;
    case SM_CXICON:
    case SM_CYICON:
    case SM_CXCURSOR:
    case SM_CYCURSOR: return 32;
    case SM_CXSMICON:
    case SM_CYSMICON: return 16;
  }
  return 0;
}

BOOL WINAPI SetRect(LPRECT r, int l, int t, int rr, int b) {
  if (!r) return FALSE;
  *r = RECT{l, t, rr, b};
  return TRUE;
}
BOOL WINAPI SetRectEmpty(LPRECT r) { return SetRect(r, 0, 0, 0, 0); }
BOOL WINAPI CopyRect(LPRECT d, const RECT* s) {
  if (!d || !s) return FALSE;
  *d = *s;
  return TRUE;
}
// Both sides move, so the width changes by twice dx: {10, 10, 20, 20} with 5, 5 becomes {5, 5, 25,
// 25}. Negative values shrink, and may turn the rectangle inside out, which IsRectEmpty reports as
// empty.
BOOL WINAPI InflateRect(LPRECT r, int dx, int dy) {
  if (!r) return FALSE;
  r->left -= dx;
  r->right += dx;
  r->top -= dy;
  r->bottom += dy;
  return TRUE;
}
BOOL WINAPI OffsetRect(LPRECT r, int dx, int dy) {
  if (!r) return FALSE;
  r->left += dx;
  r->right += dx;
  r->top += dy;
  r->bottom += dy;
  return TRUE;
}
BOOL WINAPI IsRectEmpty(const RECT* r) { return !r || r->right <= r->left || r->bottom <= r->top; }
BOOL WINAPI PtInRect(const RECT* r, POINT p) {
  // Left and top edges belong to the rectangle, right and bottom do not: {0, 0, 10, 10} holds (0,
  // 0) but not (10, 5). Adjoining rectangles thus share no point.
  return r && p.x >= r->left && p.x < r->right && p.y >= r->top && p.y < r->bottom;
}
BOOL WINAPI IntersectRect(LPRECT d, const RECT* a, const RECT* b) {
  if (!d || !a || !b) return FALSE;
  // {0, 0, 10, 10} and {5, 5, 20, 20} give {5, 5, 10, 10}; rectangles that do not overlap give
  // right <= left or bottom <= top. The local result lets d be the same object as a or b.
  RECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
         std::min(a->bottom, b->bottom)};
  if (IsRectEmpty(&r)) {
    *d = RECT{};
    return FALSE;
  }
  *d = r;
  return TRUE;
}
BOOL WINAPI EqualRect(const RECT* a, const RECT* b) {
  return a && b && a->left == b->left && a->top == b->top && a->right == b->right && a->bottom == b->bottom;
}

HCURSOR WINAPI SetCursor(HCURSOR c) {
  static HCURSOR cur = nullptr;
  HCURSOR old = cur;
  cur = c;
  return old;
}

BOOL WINAPI GetCursorPos(LPPOINT p) {
  if (!p) return FALSE;
  St();
  std::lock_guard<std::mutex> g(St().Lock());
  *p = St().cursor;
  return TRUE;
}

BOOL WINAPI SetCursorPos(int x, int y) {
  // The position is stored as given, without clamping to the screen size, and no mouse message is
  // queued.
  avuser::SetCursorScreenPos(POINT{x, y});
  return TRUE;
}

SHORT WINAPI GetAsyncKeyState(int vk) {
  St();
  std::lock_guard<std::mutex> g(St().Lock());
  auto it = St().keysDown.find(vk);
  // Only the top bit is set, which makes the result negative for a held key; TranslateMessage
  // tests for that. A key that was never set counts as up.
  return (it != St().keysDown.end() && it->second) ? (SHORT)0x8000 : 0;
}

SHORT WINAPI GetKeyState(int vk) { return GetAsyncKeyState(vk); }

// Capture belongs to the calling thread's queue, so one thread's capture does not affect
// another's.
HWND WINAPI SetCapture(HWND h) {
  ThreadCtx* me = Scheduler::Get().Current();
  std::lock_guard<std::mutex> g(St().Lock());
  ThreadQueue& q = St().QueueLocked(me);
  HWND old = q.capture;
  q.capture = h;
  return old;
}

BOOL WINAPI ReleaseCapture(void) {
  ThreadCtx* me = Scheduler::Get().Current();
  std::lock_guard<std::mutex> g(St().Lock());
  St().QueueLocked(me).capture = nullptr;
  return TRUE;
}

HWND WINAPI GetCapture(void) {
  ThreadCtx* me = Scheduler::Get().Current();
  std::lock_guard<std::mutex> g(St().Lock());
  return St().QueueLocked(me).capture;
}

LPSTR WINAPI CharUpperA(LPSTR s) {
  // A pointer whose high part is zero carries a single character: (LPSTR)'a' returns (LPSTR)'A'.
  // Null takes this path too and comes back as null.
  if (IS_INTRESOURCE(s)) return (LPSTR)(ULONG_PTR)toupper((int)(ULONG_PTR)s);
  // The cast matters because toupper is undefined for negative values, which a plain char above
  // 127 can have.
  for (char* p = s; *p; ++p) *p = (char)toupper((unsigned char)*p);
  return s;
}

LPSTR WINAPI CharLowerA(LPSTR s) {
  if (IS_INTRESOURCE(s)) return (LPSTR)(ULONG_PTR)tolower((int)(ULONG_PTR)s);
  for (char* p = s; *p; ++p) *p = (char)tolower((unsigned char)*p);
  return s;
}

// At the terminator the pointer stays put, so a loop cannot step past the end. The step is one
// byte.
LPSTR WINAPI CharNextA(LPCSTR s) { return (LPSTR)(s && *s ? s + 1 : s); }

void WINAPI InitCommonControls(void) {}
BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX*) { return TRUE; }

}  // extern "C"
