// Our MFC-like application framework over the window manager: the application and its
// threads, windows with message maps, dialogs with data exchange, the controls, strings,
// menus, device contexts and run-time class names. Classes and members carry MFC's names
// and behave as MFC documents them, as far as the system's programs use them.
#pragma once
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <string>
#include <vector>

#define afx_msg
#define AFXAPI
#define AFX_CDECL
#define PASCAL
// Wraps window, menu, device context and thread handles in C++ objects and routes window messages
// to their member functions. A class's message map is a static table of thunks linked to its base
// class's table; a matching thunk casts the target to the class that owns the table and calls the
// handler with unpacked arguments. Handlers that do not finish a message themselves pass it on
// with Default. Most window members are thin calls on m_hWnd, so an object must be created,
// attached or subclassed first. Dialog data moves between controls and variables through
// DoDataExchange, one CDataExchange object carrying the direction.
#define DEBUG_NEW new
// The argument disappears and is never evaluated, so an expression with a needed side effect
// belongs in VERIFY, which does evaluate it.
#define ASSERT(x) ((void)0)
#define VERIFY(x) ((void)(x))
#define ASSERT_VALID(x) ((void)0)
#define TRACE(...) ((void)0)
#define TRACE0(s) ((void)0)
// Text is narrow throughout: TCHAR is char, so the macro adds no prefix to the literal.
#define _T(x) x
#define TEXT(x) x
typedef char TCHAR;
typedef LPSTR LPTSTR;
typedef LPCSTR LPCTSTR;

// ---- run-time classes -----------------------------------------------------------------

class CObject;

// One record describes one class, and m_pfnGetBaseClass links it to the record of its base, which
// gives a chain that can be walked upwards.
struct CRuntimeClass {
  LPCSTR m_lpszClassName;
  int m_nObjectSize;
  UINT m_wSchema;
  // Null for classes set up with IMPLEMENT_DYNAMIC; IMPLEMENT_DYNCREATE fills it in.
  CObject* (*m_pfnCreateObject)();
  CRuntimeClass* (*m_pfnGetBaseClass)();
  // Answers null when the class has no factory. Otherwise the factory from IMPLEMENT_DYNCREATE
  // allocates with new, and the caller owns the object.
  CObject* CreateObject() const { return m_pfnCreateObject ? m_pfnCreateObject() : nullptr; }
  BOOL IsDerivedFrom(const CRuntimeClass* base) const;
};

#define RUNTIME_CLASS(class_name) (class_name::GetThisClass())

// Switches the class to public access and leaves it there, so members that follow need their own
// access label if they are not to be public.
#define DECLARE_DYNAMIC(class_name) \
 public:                            \
  static CRuntimeClass* GetThisClass(); \
  CRuntimeClass* GetRuntimeClass() const override;

#define DECLARE_DYNCREATE(class_name) \
  DECLARE_DYNAMIC(class_name)         \
  static CObject* CreateObject();

// The record is a static inside the function, built on the first call, so it can be used during
// static initialisation in any order. The base is stored as a function pointer for the same
// reason. GetRuntimeClass is virtual and therefore answers for the object's real class, while
// GetThisClass answers for the class named in the call.
#define IMPLEMENT_RUNTIMECLASS_(class_name, base_class_name, pfnNew)                                    \
  CRuntimeClass* class_name::GetThisClass() {                                                           \
    static CRuntimeClass rc = {#class_name, (int)sizeof(class_name), 0xFFFF, pfnNew,                    \
                               &base_class_name::GetThisClass};                                         \
    return &rc;                                                                                         \
  }                                                                                                     \
  CRuntimeClass* class_name::GetRuntimeClass() const { return class_name::GetThisClass(); }

#define IMPLEMENT_DYNAMIC(class_name, base_class_name) IMPLEMENT_RUNTIMECLASS_(class_name, base_class_name, nullptr)
// The factory calls new without arguments, so the class needs an accessible default constructor.
#define IMPLEMENT_DYNCREATE(class_name, base_class_name)                   \
  CObject* class_name::CreateObject() { return new class_name; }          \
  IMPLEMENT_RUNTIMECLASS_(class_name, base_class_name, &class_name::CreateObject)

class CObject {
 public:
  virtual ~CObject() = default;
  static CRuntimeClass* GetThisClass();
  virtual CRuntimeClass* GetRuntimeClass() const;
  // Starts from the object's real class, so a CEdit held through a CWnd pointer is still tested as
  // a CEdit.
  BOOL IsKindOf(const CRuntimeClass* c) const { return GetRuntimeClass()->IsDerivedFrom(c); }
  virtual void AssertValid() const {}

 protected:
  // Protected, so a CObject exists only as the base part of another object.
  CObject() = default;
};

// ---- strings --------------------------------------------------------------------------

class CString {
 public:
  CString() = default;
  CString(const CString&) = default;
  // Accepts text, null or a resource id in pointer form. IS_INTRESOURCE is true for values that
  // fit in 16 bits, so MAKEINTRESOURCE(57) must not be read as an address: s_ starts empty and
  // LoadString(57) fills it. Null also passes that test, hence the separate check, and gives an
  // empty string.
  CString(LPCSTR s) : s_(s && !IS_INTRESOURCE(s) ? s : "") {
    if (s && IS_INTRESOURCE(s)) LoadString((UINT)(ULONG_PTR)s);
  }
  // Copies exactly n characters, embedded NULs included, so s must have at least n readable
  // characters and n must not be negative.
  CString(LPCSTR s, int n) : s_(s, (size_t)n) {}
  // A single character converts implicitly to a one-character string; repeat must not be negative,
  // because it is cast to an unsigned size.
  CString(char ch, int repeat = 1) : s_((size_t)repeat, ch) {}
  CString(const std::string& s) : s_(s) {}
  CString& operator=(const CString&) = default;
  // Null empties the string. Unlike the constructor, this takes a real text pointer and does not
  // look for resource ids.
  CString& operator=(LPCSTR s) {
    s_ = s ? s : "";
    return *this;
  }
  CString& operator=(char c) {
    s_.assign(1, c);
    return *this;
  }
  // The pointer refers to the string's own storage and holds until the string is changed or
  // destroyed.
  operator LPCSTR() const { return s_.c_str(); }
  // Use this for the variable arguments of Format: the implicit conversion to LPCSTR does not take
  // place for arguments matched by an ellipsis.
  LPCSTR GetString() const { return s_.c_str(); }
  const std::string& Std() const { return s_; }
  int GetLength() const { return (int)s_.size(); }
  BOOL IsEmpty() const { return s_.empty(); }
  void Empty() { s_.clear(); }
  // An index equal to the length reads the closing NUL; a negative or larger one is undefined, as
  // there is no range check.
  char GetAt(int i) const { return s_[(size_t)i]; }
  char operator[](int i) const { return s_[(size_t)i]; }
  void SetAt(int i, char c) { s_[(size_t)i] = c; }
  CString& operator+=(const CString& o) {
    s_ += o.s_;
    return *this;
  }
  CString& operator+=(LPCSTR o) {
    s_ += o ? o : "";
    return *this;
  }
  CString& operator+=(char c) {
    s_ += c;
    return *this;
  }
  friend CString operator+(const CString& a, const CString& b) { return CString(a.s_ + b.s_); }
  friend CString operator+(const CString& a, LPCSTR b) { return CString(a.s_ + (b ? b : "")); }
  friend CString operator+(LPCSTR a, const CString& b) { return CString(std::string(a ? a : "") + b.s_); }
  friend CString operator+(const CString& a, char b) { return CString(a.s_ + b); }
  // Compares the full stored length and respects case. Compare uses strcmp instead and stops at
  // the first NUL, so the two can differ for strings with embedded NULs.
  friend bool operator==(const CString& a, const CString& b) { return a.s_ == b.s_; }
  friend bool operator==(const CString& a, LPCSTR b) { return a.s_ == (b ? b : ""); }
  friend bool operator!=(const CString& a, const CString& b) { return a.s_ != b.s_; }
  friend bool operator!=(const CString& a, LPCSTR b) { return a.s_ != (b ? b : ""); }
  friend bool operator<(const CString& a, const CString& b) { return a.s_ < b.s_; }
  int Compare(LPCSTR o) const { return strcmp(s_.c_str(), o ? o : ""); }
  // Uses lstrcmpiA, which compares by the user's locale, so its order can differ from the byte
  // order of Compare and operator<.
  int CompareNoCase(LPCSTR o) const { return lstrcmpiA(s_.c_str(), o ? o : ""); }
  // The count is clamped to 0..length: for "abc", Left(5) gives "abc" and Left(-1) gives an empty
  // string.
  CString Left(int n) const { return CString(s_.substr(0, (size_t)std::max(0, std::min(n, GetLength())))); }
  CString Right(int n) const {
    // The clamp keeps the subtraction below from running under zero. For "report" and n = 3 the
    // start is 6 - 3 = 3, which gives "ort".
    n = std::max(0, std::min(n, GetLength()));
    return CString(s_.substr(s_.size() - (size_t)n));
  }
  // A start at or past the end gives an empty string and a negative start counts as 0; "report"
  // from 2 gives "port".
  CString Mid(int first) const { return first >= GetLength() ? CString() : CString(s_.substr((size_t)std::max(0, first))); }
  CString Mid(int first, int n) const {
    // Without this test substr would throw for a start beyond the end. A count that runs past the
    // end is simply cut, so "report" with 2 and 10 gives "port".
    if (first >= GetLength()) return CString();
    return CString(s_.substr((size_t)std::max(0, first), (size_t)std::max(0, n)));
  }
  // Answers the zero-based index or -1. A start past the end finds nothing, and so does a negative
  // one, since it becomes a huge unsigned value.
  int Find(char c, int start = 0) const {
    size_t p = s_.find(c, (size_t)start);
    return p == std::string::npos ? -1 : (int)p;
  }
  int Find(LPCSTR sub, int start = 0) const {
    // A null or empty sub matches at start itself, as long as start is not past the end.
    size_t p = s_.find(sub ? sub : "", (size_t)start);
    return p == std::string::npos ? -1 : (int)p;
  }
  int ReverseFind(char c) const {
    size_t p = s_.rfind(c);
    return p == std::string::npos ? -1 : (int)p;
  }
  CString& MakeUpper();
  CString& MakeLower();
  CString& TrimLeft();
  CString& TrimRight();
  // Both trims work on this object and return it, which is what lets them be chained.
  CString& Trim() { return TrimLeft().TrimRight(); }
  int Replace(LPCSTR from, LPCSTR to);
  int Delete(int index, int count = 1);
  int Insert(int index, LPCSTR s);
  LPSTR GetBuffer(int minLength);
  LPSTR GetBufferSetLength(int length);
  void ReleaseBuffer(int newLength = -1);
  void Format(LPCSTR fmt, ...);
  void FormatV(LPCSTR fmt, va_list args);
  void Format(UINT formatId, ...);
  BOOL LoadString(UINT id);

 private:
  std::string s_;
};

// ---- small records --------------------------------------------------------------------

class CPoint : public tagPOINT {
 public:
  CPoint() : tagPOINT{0, 0} {}
  CPoint(int x_, int y_) : tagPOINT{x_, y_} {}
  CPoint(POINT p) : tagPOINT(p) {}
  // Unpacks the position in a mouse message. The halves are read as signed 16-bit values, because
  // positions left of or above the origin are negative: 0xFFFF0005 gives x = 5, y = -1.
  CPoint(LPARAM lp) : tagPOINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)} {}
  bool operator==(const CPoint& o) const { return x == o.x && y == o.y; }
};

class CSize : public tagSIZE {
 public:
  CSize() : tagSIZE{0, 0} {}
  CSize(int cx_, int cy_) : tagSIZE{cx_, cy_} {}
};

class CRect : public tagRECT {
 public:
  CRect() : tagRECT{0, 0, 0, 0} {}
  CRect(int l, int t, int r, int b) : tagRECT{l, t, r, b} {}
  CRect(const RECT& r) : tagRECT(r) {}
  // Copies from the pointer without a test, so it must not be null.
  CRect(const RECT* r) : tagRECT(*r) {}
  // Lets a CRect be passed where the API wants a rectangle pointer; the callee then writes
  // straight into this object.
  operator LPRECT() { return this; }
  operator LPCRECT() const { return this; }
  // Right and bottom lie just outside the rectangle, so no 1 is added. The result is negative when
  // the edges are swapped.
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  CPoint TopLeft() const { return CPoint(left, top); }
  CPoint BottomRight() const { return CPoint(right, bottom); }
  // Integer division drops the half: edges 0 and 5 give 2.
  CPoint CenterPoint() const { return CPoint((left + right) / 2, (top + bottom) / 2); }
  // The :: is needed: inside the class the plain name means this member. The same holds for the
  // other wrappers that share an API function's name.
  BOOL IsRectEmpty() const { return ::IsRectEmpty(this); }
  BOOL PtInRect(POINT p) const { return ::PtInRect(this, p); }
  void SetRect(int l, int t, int r, int b) { *this = CRect(l, t, r, b); }
  void OffsetRect(int dx, int dy) { ::OffsetRect(this, dx, dy); }
  void OffsetRect(POINT p) { ::OffsetRect(this, p.x, p.y); }
  void InflateRect(int dx, int dy) { ::InflateRect(this, dx, dy); }
  // Inflating by negative amounts moves each edge inwards, so the width shrinks by twice dx: 100
  // wide with dx = 10 becomes 80.
  void DeflateRect(int dx, int dy) { ::InflateRect(this, -dx, -dy); }
  bool operator==(const RECT& o) const { return EqualRect(this, &o) != 0; }
};

// ---- message maps ---------------------------------------------------------------------

class CCmdTarget;
class CWnd;
class CDC;
class CMenu;
class CDataExchange;

// One entry: the message (WM_COMMAND and WM_NOTIFY entries name a notification code and a
// control id range), and the thunk that calls the handler with the message's arguments.
// A thunk answers whether it handled the message and stores the message's result.
typedef BOOL (*AFX_MSGTHUNK)(CCmdTarget* target, WPARAM wParam, LPARAM lParam, LRESULT* result);
// Entries that are not notifications leave the code and both ids at 0. nID and nLastID are an
// inclusive range, and an entry for one control has them equal.
struct AFX_MSGMAP_ENTRY {
  UINT nMessage;
  UINT nCode;
  UINT nID;
  UINT nLastID;
  AFX_MSGTHUNK pfn;
};
// The base map is held as a function, not as a pointer to data, so no table depends on another one
// being initialised first.
struct AFX_MSGMAP {
  const AFX_MSGMAP* (*pfnGetBaseMap)();
  const AFX_MSGMAP_ENTRY* lpEntries;
};

// The message numbers of notifications a control gets back from its parent (reflection).
#define WM_REFLECT_BASE 0xBC00

// Leaves the class in protected access. The static function gives a particular class's map, for
// linking, and the virtual one gives the map of the object's real class.
#define DECLARE_MESSAGE_MAP()                        \
 protected:                                          \
  static const AFX_MSGMAP* PASCAL GetThisMessageMap(); \
  const AFX_MSGMAP* GetMessageMap() const override;

// Opens the entry array, which END_MESSAGE_MAP must close, so only ON_ macros may stand between
// the two. The typedef ThisClass is what the thunks cast to; baseClass has to be the direct link
// in the chain, or the handlers of a skipped class are lost.
#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                      \
  const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
  const AFX_MSGMAP* PASCAL theClass::GetThisMessageMap() {                          \
    typedef theClass ThisClass;                                                     \
    typedef baseClass TheBaseClass;                                                 \
    static const AFX_MSGMAP_ENTRY _messageEntries[] = {
// The entry with a null pfn marks the end of the array, which carries no count.
#define END_MESSAGE_MAP()                                                                \
  {0, 0, 0, 0, nullptr}};                                                                \
  static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &_messageEntries[0]}; \
  return &messageMap;                                                                    \
  }

// The lambda captures nothing, so it converts to a plain AFX_MSGTHUNK pointer. The static_cast is
// unchecked and relies on the map being used only with objects of its own class. After the body
// the thunk reports the message as handled, and a body that does not assign *_r leaves the result
// as the caller set it.
#define AFX_THUNK_(body) [](CCmdTarget* _t, WPARAM wParam, LPARAM lParam, LRESULT* _r) -> BOOL { \
    auto* self = static_cast<ThisClass*>(_t);                                                     \
    (void)self; (void)wParam; (void)lParam; (void)_r;                                            \
    body;                                                                                          \
    return TRUE;                                                                                   \
  }

// The call is bound at compile time to the OnTimer visible in ThisClass, so a derived class needs
// its own map entry to have its own version called.
#define ON_WM_TIMER() {WM_TIMER, 0, 0, 0, AFX_THUNK_(self->OnTimer((UINT_PTR)wParam))},
#define ON_WM_CLOSE() {WM_CLOSE, 0, 0, 0, AFX_THUNK_(self->OnClose())},
#define ON_WM_DESTROY() {WM_DESTROY, 0, 0, 0, AFX_THUNK_(self->OnDestroy())},
// The result matters here: -1 from OnCreate makes the creation of the window fail.
#define ON_WM_CREATE() {WM_CREATE, 0, 0, 0, AFX_THUNK_(*_r = self->OnCreate((LPCREATESTRUCT)lParam))},
#define ON_WM_PAINT() {WM_PAINT, 0, 0, 0, AFX_THUNK_(self->OnPaint())},
// Passes the whole wParam. The system uses its low four bits, so a handler should compare nID &
// 0xFFF0 with the SC_ codes.
#define ON_WM_SYSCOMMAND() {WM_SYSCOMMAND, 0, 0, 0, AFX_THUNK_(self->OnSysCommand((UINT)wParam, lParam))},
#define ON_WM_QUERYDRAGICON() {WM_QUERYDRAGICON, 0, 0, 0, AFX_THUNK_(*_r = (LRESULT)self->OnQueryDragIcon())},
#define ON_WM_DRAWITEM() \
  {WM_DRAWITEM, 0, 0, 0, AFX_THUNK_(self->OnDrawItem((int)wParam, (LPDRAWITEMSTRUCT)lParam))},
// The low word of lParam is the repeat count and the high word the scan code with its flags:
// 0x001E0001 gives nRepCnt = 1 and nFlags = 0x1E.
#define ON_WM_KEYDOWN() \
  {WM_KEYDOWN, 0, 0, 0, AFX_THUNK_(self->OnKeyDown((UINT)wParam, LOWORD(lParam), HIWORD(lParam)))},
#define ON_WM_LBUTTONDOWN() {WM_LBUTTONDOWN, 0, 0, 0, AFX_THUNK_(self->OnLButtonDown((UINT)wParam, CPoint(lParam)))},
#define ON_WM_LBUTTONUP() {WM_LBUTTONUP, 0, 0, 0, AFX_THUNK_(self->OnLButtonUp((UINT)wParam, CPoint(lParam)))},
#define ON_WM_MOUSEMOVE() {WM_MOUSEMOVE, 0, 0, 0, AFX_THUNK_(self->OnMouseMove((UINT)wParam, CPoint(lParam)))},
#define ON_WM_SHOWWINDOW() {WM_SHOWWINDOW, 0, 0, 0, AFX_THUNK_(self->OnShowWindow((BOOL)wParam, (UINT)lParam))},
// wParam is the window that lost the focus; it can be null, and the handler then gets a null
// pointer.
#define ON_WM_SETFOCUS() {WM_SETFOCUS, 0, 0, 0, AFX_THUNK_(self->OnSetFocus(CWnd::FromHandle((HWND)wParam)))},
// A nonzero result tells the system that the background is done; zero leaves it marked for
// erasing.
#define ON_WM_ERASEBKGND() {WM_ERASEBKGND, 0, 0, 0, AFX_THUNK_(*_r = self->OnEraseBkgnd(CDC::FromHandle((HDC)wParam)))},
#define ON_WM_HELPINFO() {WM_HELP, 0, 0, 0, AFX_THUNK_(*_r = self->OnHelpInfo((HELPINFO*)lParam))},
#define ON_WM_DEVICECHANGE() \
  {WM_DEVICECHANGE, 0, 0, 0, AFX_THUNK_(*_r = self->OnDeviceChange((UINT)wParam, (DWORD_PTR)lParam))},
// For messages without a macro of their own: the handler gets both raw parameters and its return
// value becomes the result.
#define ON_MESSAGE(message, memberFxn) {message, 0, 0, 0, AFX_THUNK_(*_r = self->memberFxn(wParam, lParam))},
// The variable is read when the map's static array is first initialised, so the message must be
// registered before that; a later change is not seen.
#define ON_REGISTERED_MESSAGE(nMessageVariable, memberFxn) ON_MESSAGE(nMessageVariable, memberFxn)
// Ids are cut to 16 bits because WM_COMMAND carries them in one word, so -1 is stored as 65535.
// The code is 0, which is also the value of BN_CLICKED, so this matches a button click as well as
// a menu command.
#define ON_COMMAND(id, memberFxn) {WM_COMMAND, 0, (UINT)(WORD)(id), (UINT)(WORD)(id), AFX_THUNK_(self->memberFxn())},
// One handler serves the range from id to idLast inclusive and gets the actual id to tell them
// apart.
#define ON_COMMAND_RANGE(id, idLast, memberFxn) \
  {WM_COMMAND, 0, (UINT)(WORD)(id), (UINT)(WORD)(idLast), AFX_THUNK_(self->memberFxn((UINT)LOWORD(wParam)))},
#define ON_CONTROL(code, id, memberFxn) \
  {WM_COMMAND, (UINT)(WORD)(code), (UINT)(WORD)(id), (UINT)(WORD)(id), AFX_THUNK_(self->memberFxn())},
#define ON_BN_CLICKED(id, memberFxn) ON_CONTROL(BN_CLICKED, id, memberFxn)
// The list's selection has already changed when this arrives, so the handler can read it with
// GetCurSel.
#define ON_CBN_SELCHANGE(id, memberFxn) ON_CONTROL(CBN_SELCHANGE, id, memberFxn)
#define ON_CBN_DROPDOWN(id, memberFxn) ON_CONTROL(CBN_DROPDOWN, id, memberFxn)
// An edit control also sends this when the program sets its text, so a handler that changes the
// same control can call itself again.
#define ON_EN_CHANGE(id, memberFxn) ON_CONTROL(EN_CHANGE, id, memberFxn)
// The code keeps all 32 bits, as notification codes are negative numbers stored unsigned. The
// handler gets the result pointer and sets the result itself.
#define ON_NOTIFY(code, id, memberFxn) \
  {WM_NOTIFY, (UINT)(code), (UINT)(WORD)(id), (UINT)(WORD)(id), AFX_THUNK_(self->memberFxn((NMHDR*)lParam, _r))},
// A reflected notification: the control handles what it sent its parent, and the parent
// does not see it.
#define ON_NOTIFY_REFLECT(code, memberFxn) \
  {WM_REFLECT_BASE + WM_NOTIFY, (UINT)(code), 0, 0, AFX_THUNK_(self->memberFxn((NMHDR*)lParam, _r))},
// The same, and the parent still sees it when the handler answers FALSE.
#define ON_NOTIFY_REFLECT_EX(code, memberFxn)                                                              \
  {WM_REFLECT_BASE + WM_NOTIFY, (UINT)(code), 0, 0,                                                       \
   [](CCmdTarget* _t, WPARAM, LPARAM lParam, LRESULT* _r) -> BOOL {                                        \
     return static_cast<ThisClass*>(_t)->memberFxn((NMHDR*)lParam, _r);                                    \
   }},
#define ON_CONTROL_REFLECT(code, memberFxn) \
  {WM_REFLECT_BASE + WM_COMMAND, (UINT)(WORD)(code), 0, 0, AFX_THUNK_(self->memberFxn())},

class CCmdTarget : public CObject {
  DECLARE_DYNAMIC(CCmdTarget)
 public:
  CCmdTarget() = default;
  // Looks up and calls the handler of a WM_COMMAND (nCode: the notification code).
  virtual BOOL OnCmdMsg(UINT nID, int nCode, void* pExtra, void* pHandlerInfo);
  void BeginWaitCursor();
  void EndWaitCursor();
  void RestoreWaitCursor() {}

 protected:
  // Declared by hand because the map chain starts here and there is no base version for
  // DECLARE_MESSAGE_MAP to override.
  static const AFX_MSGMAP* PASCAL GetThisMessageMap();
  virtual const AFX_MSGMAP* GetMessageMap() const;
  // The entry for a message, a code and an id, in this class's map or its bases'.
  const AFX_MSGMAP_ENTRY* FindEntry(UINT message, UINT code, UINT id) const;
};

// ---- windows --------------------------------------------------------------------------

class CWnd : public CCmdTarget {
  DECLARE_DYNAMIC(CWnd)
 public:
  CWnd() = default;
  ~CWnd() override;
  // Null while no window is attached. The wrappers below hand it on untested, so with a null
  // handle it is the API call that fails or takes null in its own meaning.
  HWND m_hWnd = nullptr;
  operator HWND() const { return m_hWnd; }
  // Reads a member, so the CWnd pointer it is called through must itself not be null.
  HWND GetSafeHwnd() const { return m_hWnd; }

  // The object attached to a window; a temporary wrapper (kept for the thread's life) for
  // a window no object is attached to, null for a null handle.
  static CWnd* PASCAL FromHandle(HWND hWnd);
  static CWnd* PASCAL FromHandlePermanent(HWND hWnd);
  BOOL Attach(HWND hWnd);
  HWND Detach();
  BOOL SubclassWindow(HWND hWnd);
  BOOL SubclassDlgItem(UINT nID, CWnd* pParent);
  HWND UnsubclassWindow();

  virtual BOOL Create(LPCSTR lpszClassName, LPCSTR lpszWindowName, DWORD dwStyle, const RECT& rect,
                      CWnd* pParentWnd, UINT nID, void* pContext = nullptr);
  BOOL CreateEx(DWORD dwExStyle, LPCSTR lpszClassName, LPCSTR lpszWindowName, DWORD dwStyle, int x, int y,
                int nWidth, int nHeight, HWND hWndParent, HMENU nIDorHMenu, LPVOID lpParam = nullptr);
  virtual BOOL DestroyWindow();

  // Message handling.
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);
  virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  virtual BOOL PreTranslateMessage(MSG* pMsg);
  virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
  virtual BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult);
  virtual BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);
  BOOL ReflectChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);
  static BOOL PASCAL ReflectLastMsg(HWND hWndChild, LRESULT* pResult = nullptr);
  virtual void PostNcDestroy() {}
  virtual void DoDataExchange(CDataExchange* pDX) {}
  // TRUE takes values from the controls into the variables, FALSE fills the controls from the
  // variables.
  BOOL UpdateData(BOOL bSaveAndValidate = TRUE);
  // The message being handled on this thread, as the default procedure gets it.
  LRESULT Default();
  static const MSG* PASCAL GetCurrentMessage();
  virtual BOOL ContinueModal();
  virtual void EndModalLoop(int nResult);
  int RunModalLoop(DWORD dwFlags = 0);

  // The window's state; every call works from any thread, as the window manager's do.
  void SetWindowText(LPCSTR lpszString) { ::SetWindowTextA(m_hWnd, lpszString); }
  // nMaxCount counts the closing NUL, so a buffer of 10 holds at most 9 characters; longer text is
  // cut.
  int GetWindowText(LPSTR lpszStringBuf, int nMaxCount) const { return ::GetWindowTextA(m_hWnd, lpszStringBuf, nMaxCount); }
  void GetWindowText(CString& rString) const;
  int GetWindowTextLength() const { return ::GetWindowTextLengthA(m_hWnd); }
  // The answer is the former state, not success: nonzero means the window was disabled before.
  BOOL EnableWindow(BOOL bEnable = TRUE) { return ::EnableWindow(m_hWnd, bEnable); }
  BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
  // Also answers the former state: nonzero if the window was visible before the call.
  BOOL ShowWindow(int nCmdShow) { return ::ShowWindow(m_hWnd, nCmdShow); }
  // The window's parents must be visible too, so a control that is itself shown on a hidden dialog
  // gives FALSE.
  BOOL IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
  BOOL IsIconic() const { return ::IsIconic(m_hWnd); }
  BOOL IsWindow() const { return ::IsWindow(m_hWnd); }
  BOOL SetForegroundWindow() { return ::SetForegroundWindow(m_hWnd); }
  // Returns the window that had the focus before, or null if there was none.
  CWnd* SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }
  static CWnd* PASCAL GetFocus() { return FromHandle(::GetFocus()); }
  CWnd* SetActiveWindow() { return FromHandle(::SetActiveWindow(m_hWnd)); }
  void BringWindowToTop() { ::BringWindowToTop(m_hWnd); }
  // Waits until the receiver has handled the message, also when it belongs to another thread, so
  // pointers to local data may be passed. A receiver that is waiting for the caller in turn would
  // block both.
  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
    return ::SendMessageA(m_hWnd, message, wParam, lParam);
  }
  // Returns at once, with TRUE meaning only that the message was queued. Data that lParam points
  // to must still exist when it is handled.
  BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
    return ::PostMessageA(m_hWnd, message, wParam, lParam);
  }
  int MessageBox(LPCSTR lpszText, LPCSTR lpszCaption = nullptr, UINT nType = MB_OK);
  // Null when the window has no control with this id, so test the result before using an optional
  // control.
  CWnd* GetDlgItem(int nID) const { return FromHandle(::GetDlgItem(m_hWnd, nID)); }
  void GetDlgItem(int nID, HWND* phWnd) const { *phWnd = ::GetDlgItem(m_hWnd, nID); }
  int GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
  void SetDlgItemText(int nID, LPCSTR lpszString) { ::SetDlgItemTextA(m_hWnd, nID, lpszString); }
  int GetDlgItemText(int nID, LPSTR lpStr, int nMaxCount) const { return (int)::GetDlgItemTextA(m_hWnd, nID, lpStr, nMaxCount); }
  int GetDlgItemText(int nID, CString& rString) const;
  void CheckDlgButton(int nIDButton, UINT nCheck) { ::CheckDlgButton(m_hWnd, nIDButton, nCheck); }
  UINT IsDlgButtonChecked(int nIDButton) const { return ::IsDlgButtonChecked(m_hWnd, nIDButton); }
  LRESULT SendDlgItemMessage(int nID, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
    return ::SendDlgItemMessageA(m_hWnd, nID, message, wParam, lParam);
  }
  // For a top-level window this can be its owner, since the API answers either; GetOwner asks for
  // the owner alone.
  CWnd* GetParent() const { return FromHandle(::GetParent(m_hWnd)); }
  CWnd* GetOwner() const { return FromHandle(::GetWindow(m_hWnd, GW_OWNER)); }
  // Follows the chain of parents but not of owners, so a dialog gives itself and not the window
  // that owns it.
  CWnd* GetTopLevelParent() const { return FromHandle(::GetAncestor(m_hWnd, GA_ROOT)); }
  CWnd* GetLastActivePopup() const { return FromHandle(::GetLastActivePopup(m_hWnd)); }
  CWnd* GetWindow(UINT nCmd) const { return FromHandle(::GetWindow(m_hWnd, nCmd)); }
  static CWnd* PASCAL FindWindow(LPCSTR lpszClassName, LPCSTR lpszWindowName) {
    return FromHandle(::FindWindowA(lpszClassName, lpszWindowName));
  }
  static CWnd* PASCAL GetForegroundWindow() { return FromHandle(::GetForegroundWindow()); }
  DWORD GetStyle() const { return (DWORD)::GetWindowLongA(m_hWnd, GWL_STYLE); }
  DWORD GetExStyle() const { return (DWORD)::GetWindowLongA(m_hWnd, GWL_EXSTYLE); }
  BOOL ModifyStyle(DWORD dwRemove, DWORD dwAdd, UINT nFlags = 0);
  BOOL ModifyStyleEx(DWORD dwRemove, DWORD dwAdd, UINT nFlags = 0);
  void GetClientRect(LPRECT lpRect) const { ::GetClientRect(m_hWnd, lpRect); }
  void GetWindowRect(LPRECT lpRect) const { ::GetWindowRect(m_hWnd, lpRect); }
  void ScreenToClient(LPPOINT lpPoint) const { ::ScreenToClient(m_hWnd, lpPoint); }
  void ScreenToClient(LPRECT lpRect) const;
  void ClientToScreen(LPPOINT lpPoint) const { ::ClientToScreen(m_hWnd, lpPoint); }
  void ClientToScreen(LPRECT lpRect) const;
  void MoveWindow(int x, int y, int nWidth, int nHeight, BOOL bRepaint = TRUE) {
    ::MoveWindow(m_hWnd, x, y, nWidth, nHeight, bRepaint);
  }
  // The API wants a size, not edges: {10, 20, 110, 70} becomes position 10, 20 with size 100 by
  // 50.
  void MoveWindow(LPCRECT r, BOOL bRepaint = TRUE) { MoveWindow(r->left, r->top, r->right - r->left, r->bottom - r->top, bRepaint); }
  BOOL SetWindowPos(const CWnd* pWndInsertAfter, int x, int y, int cx, int cy, UINT nFlags) {
    // A null window is the same value as HWND_TOP and so raises the window; pass SWP_NOZORDER to
    // leave the order alone.
    return ::SetWindowPos(m_hWnd, pWndInsertAfter ? pWndInsertAfter->m_hWnd : nullptr, x, y, cx, cy, nFlags);
  }
  void CenterWindow(CWnd* pAlternateOwner = nullptr) {}
  // Marks the whole client area; painting comes later with WM_PAINT, so repeated calls are merged.
  // UpdateWindow forces it at once.
  void Invalidate(BOOL bErase = TRUE) { ::InvalidateRect(m_hWnd, nullptr, bErase); }
  void InvalidateRect(LPCRECT lpRect, BOOL bErase = TRUE) { ::InvalidateRect(m_hWnd, lpRect, bErase); }
  void UpdateWindow() { ::UpdateWindow(m_hWnd); }
  // Returns the icon that was set before. The window does not take over the icon, so it has to
  // stay valid while in use.
  HICON SetIcon(HICON hIcon, BOOL bBigIcon) { return (HICON)SendMessage(WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL, (LPARAM)hIcon); }
  HICON GetIcon(BOOL bBigIcon) const { return (HICON)SendMessage(WM_GETICON, bBigIcon ? ICON_BIG : ICON_SMALL, 0); }
  // With a null callback the ticks arrive as WM_TIMER, which ON_WM_TIMER routes to OnTimer.
  // Reusing an active id replaces that timer.
  UINT_PTR SetTimer(UINT_PTR nIDEvent, UINT nElapse, void(CALLBACK* lpfnTimer)(HWND, UINT, UINT_PTR, DWORD)) {
    return ::SetTimer(m_hWnd, nIDEvent, nElapse, lpfnTimer);
  }
  // A WM_TIMER that is already queued is not removed, so OnTimer can still run once afterwards.
  BOOL KillTimer(UINT_PTR nIDEvent) { return ::KillTimer(m_hWnd, nIDEvent); }
  CMenu* GetSystemMenu(BOOL bRevert) const;
  CDC* GetDC();
  int ReleaseDC(CDC* pDC);
  void SetFont(HFONT, BOOL = TRUE) {}
  void DragAcceptFiles(BOOL = TRUE) {}
  BOOL OnToolTipNotify(UINT, NMHDR*, LRESULT*) { return FALSE; }

  // Handlers the message maps name; each does the default processing.
  afx_msg void OnTimer(UINT_PTR nIDEvent) { Default(); }
  // The default processing destroys the window, so a handler that leaves out this call keeps it
  // open.
  afx_msg void OnClose() { Default(); }
  afx_msg void OnDestroy() { Default(); }
  afx_msg void OnNcDestroy();
  afx_msg int OnCreate(LPCREATESTRUCT) { return (int)Default(); }
  // A replacement must either construct a CPaintDC or call this one. If neither happens, the area
  // stays marked and WM_PAINT keeps coming.
  afx_msg void OnPaint() { Default(); }
  afx_msg void OnSysCommand(UINT nID, LPARAM lParam) { Default(); }
  afx_msg HCURSOR OnQueryDragIcon() { return (HCURSOR)Default(); }
  afx_msg void OnDrawItem(int nIDCtl, LPDRAWITEMSTRUCT lpDrawItemStruct);
  afx_msg void OnKeyDown(UINT nChar, UINT nRepCnt, UINT nFlags) { Default(); }
  afx_msg void OnLButtonDown(UINT nFlags, CPoint point) { Default(); }
  afx_msg void OnLButtonUp(UINT nFlags, CPoint point) { Default(); }
  afx_msg void OnMouseMove(UINT nFlags, CPoint point) { Default(); }
  afx_msg void OnShowWindow(BOOL bShow, UINT nStatus) { Default(); }
  afx_msg void OnSetFocus(CWnd* pOldWnd) { Default(); }
  afx_msg BOOL OnEraseBkgnd(CDC* pDC) { return (BOOL)Default(); }
  afx_msg BOOL OnHelpInfo(struct tagHELPINFO* pHelpInfo) { return (BOOL)Default(); }
  afx_msg BOOL OnDeviceChange(UINT nEventType, DWORD_PTR dwData) { return (BOOL)Default(); }

  WNDPROC m_pfnSuper = nullptr;  // the procedure a subclassed window had before
  int m_nModalResult = -1;
  bool m_bContinueModal = false;

 protected:
  static const AFX_MSGMAP* PASCAL GetThisMessageMap();
  const AFX_MSGMAP* GetMessageMap() const override;
  // Friendship lets the window procedure, a free function, reach the protected members.
  friend LRESULT CALLBACK AfxWndProc(HWND, UINT, WPARAM, LPARAM);
};

LRESULT CALLBACK AfxWndProc(HWND hWnd, UINT nMsg, WPARAM wParam, LPARAM lParam);

// ---- menus and device contexts -----------------------------------------------------

class CMenu : public CObject {
 public:
  HMENU m_hMenu = nullptr;
  operator HMENU() const { return m_hMenu; }
  HMENU GetSafeHmenu() const { return m_hMenu; }
  static CMenu* PASCAL FromHandle(HMENU hMenu);
  // Overwrites the handle held so far without destroying it. CMenu has no destructor of its own,
  // so a menu lives on after the object unless DestroyMenu is called or the menu belongs to a
  // window.
  BOOL Attach(HMENU h) {
    m_hMenu = h;
    return h != nullptr;
  }
  HMENU Detach() {
    HMENU h = m_hMenu;
    m_hMenu = nullptr;
    return h;
  }
  BOOL CreateMenu() { return Attach(::CreateMenu()); }
  BOOL CreatePopupMenu() { return Attach(::CreatePopupMenu()); }
  // Detaching first leaves m_hMenu null, so the object does not keep a dead handle and a second
  // call just fails.
  BOOL DestroyMenu() { return ::DestroyMenu(Detach()); }
  // With MF_POPUP, nIDNewItem is a submenu's handle instead of an id, and that submenu is then
  // destroyed together with this menu.
  BOOL AppendMenu(UINT nFlags, UINT_PTR nIDNewItem = 0, LPCSTR lpszNewItem = nullptr) {
    return ::AppendMenuA(m_hMenu, nFlags, nIDNewItem, lpszNewItem);
  }
  // nPosition is a command id unless nFlags has MF_BYPOSITION, which makes it a zero-based index;
  // the new item goes in front of the one named.
  BOOL InsertMenu(UINT nPosition, UINT nFlags, UINT_PTR nIDNewItem = 0, LPCSTR lpszNewItem = nullptr) {
    return ::InsertMenuA(m_hMenu, nPosition, nFlags, nIDNewItem, lpszNewItem);
  }
  // Destroys a submenu along with its item, whereas RemoveMenu takes the item out and leaves the
  // submenu's handle for reuse.
  BOOL DeleteMenu(UINT nPosition, UINT nFlags) { return ::DeleteMenu(m_hMenu, nPosition, nFlags); }
  BOOL RemoveMenu(UINT nPosition, UINT nFlags) { return ::RemoveMenu(m_hMenu, nPosition, nFlags); }
  // Answers the former state; an item that does not exist gives -1, seen here as 0xFFFFFFFF.
  UINT EnableMenuItem(UINT nIDEnableItem, UINT nEnable) { return (UINT)::EnableMenuItem(m_hMenu, nIDEnableItem, nEnable); }
  UINT GetMenuItemCount() const { return (UINT)::GetMenuItemCount(m_hMenu); }
  // An item that opens a submenu has no command id and gives 0xFFFFFFFF.
  UINT GetMenuItemID(int nPos) const { return ::GetMenuItemID(m_hMenu, nPos); }
  int GetMenuString(UINT nIDItem, CString& rString, UINT nFlags) const;
};

class CDC : public CObject {
 public:
  CDC() = default;
  ~CDC() override = default;
  HDC m_hDC = nullptr;
  // Attach and Detach keep this equal to m_hDC, so change the two together.
  HDC m_hAttribDC = nullptr;
  operator HDC() const { return m_hDC; }
  HDC GetSafeHdc() const { return m_hDC; }
  static CDC* PASCAL FromHandle(HDC hDC);
  // The destructor releases nothing, so whoever obtained the handle stays responsible for giving
  // it back.
  BOOL Attach(HDC hDC) {
    m_hDC = m_hAttribDC = hDC;
    return hDC != nullptr;
  }
  HDC Detach() {
    HDC h = m_hDC;
    m_hDC = m_hAttribDC = nullptr;
    return h;
  }
  BOOL DrawIcon(int x, int y, HICON hIcon) { return ::DrawIcon(m_hDC, x, y, hIcon); }
  BOOL DrawIcon(POINT point, HICON hIcon) { return ::DrawIcon(m_hDC, point.x, point.y, hIcon); }
  // A count of -1 means that the text ends at its NUL. With DT_CALCRECT nothing is drawn and
  // lpRect receives the size needed.
  int DrawText(LPCSTR lpszString, int nCount, LPRECT lpRect, UINT nFormat) {
    return ::DrawTextA(m_hDC, lpszString, nCount, lpRect, nFormat);
  }
  int DrawText(const CString& str, LPRECT lpRect, UINT nFormat) {
    return ::DrawTextA(m_hDC, str, str.GetLength(), lpRect, nFormat);
  }
  BOOL TextOut(int x, int y, LPCSTR lpszString, int nCount) { return ::TextOutA(m_hDC, x, y, lpszString, nCount); }
  BOOL TextOut(int x, int y, const CString& str) { return ::TextOutA(m_hDC, x, y, str, str.GetLength()); }
  // Returns the former colour, which the caller can set again after drawing.
  COLORREF SetTextColor(COLORREF crColor) { return ::SetTextColor(m_hDC, crColor); }
  COLORREF GetTextColor() const { return ::GetTextColor(m_hDC); }
  COLORREF SetBkColor(COLORREF crColor) { return ::SetBkColor(m_hDC, crColor); }
  int SetBkMode(int nBkMode) { return ::SetBkMode(m_hDC, nBkMode); }
  // The right and bottom edges are left out, so neighbouring rectangles that share an edge do not
  // overlap.
  void FillRect(LPCRECT lpRect, HBRUSH hBrush) { ::FillRect(m_hDC, lpRect, hBrush); }
  void FillSolidRect(LPCRECT lpRect, COLORREF) { ::FillRect(m_hDC, lpRect, nullptr); }
  int SaveDC() { return ::SaveDC(m_hDC); }
  // Takes the number SaveDC returned, or -1 for the latest save; saves made after the restored one
  // are discarded.
  BOOL RestoreDC(int nSavedDC) { return ::RestoreDC(m_hDC, nSavedDC); }
};

// Meant as a local object in a WM_PAINT handler, so that painting spans its lifetime; m_ps holds
// the details, such as the area to repaint.
class CPaintDC : public CDC {
 public:
  explicit CPaintDC(CWnd* pWnd);
  ~CPaintDC() override;
  PAINTSTRUCT m_ps{};

 protected:
  HWND m_hWnd;
};

class CClientDC : public CDC {
 public:
  explicit CClientDC(CWnd* pWnd);
  ~CClientDC() override;

 protected:
  HWND m_hWnd;
};

// ---- threads and the application ----------------------------------------------------

typedef UINT(AFX_CDECL* AFX_THREADPROC)(LPVOID);

class CWinThread : public CCmdTarget {
  DECLARE_DYNAMIC(CWinThread)
 public:
  CWinThread() = default;
  CWinThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam) : m_pfnThreadProc(pfnThreadProc), m_pThreadParams(pParam) {}
  ~CWinThread() override;
  BOOL CreateThread(DWORD dwCreateFlags = 0, UINT nStackSize = 0, LPSECURITY_ATTRIBUTES lpSecurityAttrs = nullptr);
  // Answers the former suspend count, or 0xFFFFFFFF on failure. A thread created suspended starts
  // running when the count goes from 1 to 0.
  DWORD ResumeThread() { return ::ResumeThread(m_hThread); }
  BOOL SetThreadPriority(int nPriority) { return ::SetThreadPriority(m_hThread, nPriority); }
  operator HANDLE() const { return m_hThread; }
  // A plain thread object answers FALSE, so a class that wants a message loop has to override
  // this; CWinApp answers TRUE instead.
  virtual BOOL InitInstance() { return FALSE; }
  virtual int ExitInstance() { return 0; }
  virtual int Run();
  virtual BOOL PumpMessage();
  virtual BOOL PreTranslateMessage(MSG* pMsg);
  virtual CWnd* GetMainWnd() { return m_pMainWnd; }

  HANDLE m_hThread = nullptr;
  DWORD m_nThreadID = 0;
  // As in MFC, TRUE has the object delete itself when its thread ends. Code that waits on
  // m_hThread afterwards should create the thread suspended, clear this, and then call
  // ResumeThread.
  BOOL m_bAutoDelete = TRUE;
  CWnd* m_pMainWnd = nullptr;
  CWnd* m_pActiveWnd = nullptr;
  MSG m_msgCur{};

 protected:
  AFX_THREADPROC m_pfnThreadProc = nullptr;
  LPVOID m_pThreadParams = nullptr;
  // The thread's entry is a free function and needs the protected procedure and parameter.
  friend DWORD WINAPI AfxThreadEntry(LPVOID);
};

// pParam goes to another thread, so it must not point to a local of a function that may return
// first.
CWinThread* AFXAPI AfxBeginThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam, int nPriority = THREAD_PRIORITY_NORMAL,
                                  UINT nStackSize = 0, DWORD dwCreateFlags = 0,
                                  LPSECURITY_ATTRIBUTES lpSecurityAttrs = nullptr);
CWinThread* AFXAPI AfxGetThread();

// Declared ahead of CWinApp because its inline LoadIcon members call it.
HINSTANCE AFXAPI AfxGetResourceHandle();

class CWinApp : public CWinThread {
  DECLARE_DYNAMIC(CWinApp)
 public:
  explicit CWinApp(LPCSTR lpszAppName = nullptr);
  ~CWinApp() override;
  BOOL InitInstance() override { return TRUE; }
  int ExitInstance() override { return 0; }
  int Run() override;
  virtual void DoWaitCursor(int nCode);
  // Wraps the number as a resource name for the other form of the call. Icons loaded this way are
  // shared and must not be destroyed.
  HICON LoadIcon(UINT nIDResource) const { return ::LoadIconA(AfxGetResourceHandle(), MAKEINTRESOURCE(nIDResource)); }
  HICON LoadIcon(LPCSTR lpszResourceName) const { return ::LoadIconA(AfxGetResourceHandle(), lpszResourceName); }
  // The null instance selects the system's own icons, such as IDI_WARNING, and not the program's
  // resources.
  HICON LoadStandardIcon(LPCSTR lpszIconName) const { return ::LoadIconA(nullptr, lpszIconName); }
  HCURSOR LoadStandardCursor(LPCSTR name) const { return ::LoadCursorA(nullptr, name); }
  BOOL Enable3dControls() { return TRUE; }
  BOOL Enable3dControlsStatic() { return TRUE; }
  void SetRegistryKey(LPCSTR) {}
  afx_msg void OnHelp() {}

  LPCSTR m_pszAppName = nullptr;
  HINSTANCE m_hInstance = nullptr;
  LPSTR m_lpCmdLine = nullptr;
  int m_nCmdShow = SW_SHOWNORMAL;
  LPCSTR m_pszExeName = nullptr;
  std::atomic<int> m_nWaitCursorCount{0};  // the wait cursor's depth, from any thread

 private:
  std::string appName_, cmdLine_;
  friend int AFXAPI AfxWinMain(HINSTANCE, HINSTANCE, LPSTR, int);
};

CWinApp* AFXAPI AfxGetApp();
CWnd* AFXAPI AfxGetMainWnd();
HINSTANCE AFXAPI AfxGetInstanceHandle();
HINSTANCE AFXAPI AfxGetResourceHandle();
LPCSTR AFXAPI AfxGetAppName();
void AFXAPI AfxEnableControlContainer();
BOOL AFXAPI AfxInitRichEdit();
// The program's start: the application object's InitInstance, its Run when that answers
// TRUE, and its ExitInstance; the answer is the program's exit code.
int AFXAPI AfxWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpCmdLine, int nCmdShow);
int AFXAPI AfxMessageBox(LPCSTR lpszText, UINT nType = MB_OK, UINT nIDHelp = 0);
int AFXAPI AfxMessageBox(UINT nIDPrompt, UINT nType = MB_OK, UINT nIDHelp = (UINT)-1);
void AFXAPI AfxFormatString1(CString& rString, UINT nIDS, LPCSTR lpsz1);
void AFXAPI AfxFormatString2(CString& rString, UINT nIDS, LPCSTR lpsz1, LPCSTR lpsz2);

// Holds the wait cursor for a scope: the constructor adds one level and the destructor takes it
// away, also on an early return or an exception, so nested objects balance. It uses AfxGetApp
// without a test, so the application object must exist.
class CWaitCursor {
 public:
  // Declare a named variable: an unnamed temporary would be destroyed at the end of its statement
  // and take the wait cursor with it.
  CWaitCursor() { AfxGetApp()->DoWaitCursor(1); }
  ~CWaitCursor() { AfxGetApp()->DoWaitCursor(-1); }
  void Restore() {}
};

// ---- dialogs and data exchange --------------------------------------------------------

class CDataExchange {
 public:
  CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate) : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd) {}
  // The direction for the whole exchange: nonzero moves data from the controls to the variables,
  // zero the other way. The same DoDataExchange body therefore serves both.
  BOOL m_bSaveAndValidate;
  CWnd* m_pDlgWnd;
  HWND PrepareCtrl(int nIDC);
  HWND PrepareEditCtrl(int nIDC) { return PrepareCtrl(nIDC); }
  void Fail();
};

void AFXAPI DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl);
void AFXAPI DDX_Text(CDataExchange* pDX, int nIDC, CString& value);
// The overload is picked by the variable's type; this one converts between the control's text and
// an int.
void AFXAPI DDX_Text(CDataExchange* pDX, int nIDC, int& value);
void AFXAPI DDX_Check(CDataExchange* pDX, int nIDC, int& value);
// The index is zero-based, with -1 for no selection.
void AFXAPI DDX_CBIndex(CDataExchange* pDX, int nIDC, int& index);
void AFXAPI DDX_CBString(CDataExchange* pDX, int nIDC, CString& value);
// Checks the variable and not the control, so it has to follow the DDX_Text call for the same
// field.
void AFXAPI DDV_MaxChars(CDataExchange* pDX, const CString& value, int nChars);

class CDialog : public CWnd {
  DECLARE_DYNAMIC(CDialog)
 public:
  CDialog() = default;
  explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
  explicit CDialog(LPCSTR lpszTemplateName, CWnd* pParentWnd = nullptr);
  ~CDialog() override;
  virtual INT_PTR DoModal();
  virtual BOOL Create(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
  virtual BOOL Create(LPCSTR lpszTemplateName, CWnd* pParentWnd = nullptr);
  // TRUE lets the system give the focus to the first control; return FALSE after setting the focus
  // yourself.
  virtual BOOL OnInitDialog();
  virtual void OnOK();
  virtual void OnCancel();
  void EndDialog(int nResult);
  BOOL PreTranslateMessage(MSG* pMsg) override;
  // With lParam 0, wParam is a direction: 0 moves to the next tab stop and 1, used by PrevDlgCtrl,
  // to the previous one.
  void NextDlgCtrl() const { ::SendMessageA(m_hWnd, WM_NEXTDLGCTL, 0, 0); }
  void PrevDlgCtrl() const { ::SendMessageA(m_hWnd, WM_NEXTDLGCTL, 1, 0); }
  // The final 1 says that wParam is a control's handle. Unlike a bare SetFocus, this also updates
  // the default button's border. pWndCtrl must not be null.
  void GotoDlgCtrl(CWnd* pWndCtrl) { ::SendMessageA(m_hWnd, WM_NEXTDLGCTL, (WPARAM)pWndCtrl->GetSafeHwnd(), 1); }
  void SetDefID(UINT nID) { ::SendMessageA(m_hWnd, DM_SETDEFID, nID, 0); }
  // The low word is the id and the high word DC_HASDEFID; the result is 0 when there is no default
  // button, so take LOWORD before comparing ids.
  DWORD GetDefID() const { return (DWORD)::SendMessageA(m_hWnd, DM_GETDEFID, 0, 0); }
  // Converts dialog units to pixels in place, using the dialog's font, so the dialog window must
  // already exist.
  void MapDialogRect(LPRECT lpRect) const { ::MapDialogRect(m_hWnd, lpRect); }

  LPCSTR m_lpszTemplateName = nullptr;
  UINT m_nIDHelp = 0;
  CWnd* m_pParentWnd = nullptr;

 protected:
  // The owner a modal dialog gets: its parent's top-level window, else the main window.
  HWND PreModal();
  static INT_PTR CALLBACK DialogProcThunk(HWND, UINT, WPARAM, LPARAM);
  DECLARE_MESSAGE_MAP()
};

// ---- controls -------------------------------------------------------------------------

class CStatic : public CWnd {
  DECLARE_DYNAMIC(CStatic)
 public:
  BOOL Create(LPCSTR lpszText, DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID = 0xFFFF);
  // Hides the two-argument CWnd::SetIcon for this class: it sets the picture shown in the control
  // and returns the one before.
  HICON SetIcon(HICON hIcon) { return (HICON)SendMessage(STM_SETICON, (WPARAM)hIcon, 0); }
  HICON GetIcon() const { return (HICON)SendMessage(STM_GETICON, 0, 0); }
};

class CButton : public CWnd {
  DECLARE_DYNAMIC(CButton)
 public:
  BOOL Create(LPCSTR lpszCaption, DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID);
  // 0 is unchecked, 1 checked and 2 the indeterminate state of three-state buttons.
  int GetCheck() const { return (int)SendMessage(BM_GETCHECK, 0, 0); }
  // Changes the mark without sending BN_CLICKED, so the parent's click handler does not run.
  void SetCheck(int nCheck) { SendMessage(BM_SETCHECK, (WPARAM)nCheck, 0); }
  UINT GetState() const { return (UINT)SendMessage(BM_GETSTATE, 0, 0); }
  // Sets the pushed look only; the check mark is not touched.
  void SetState(BOOL bHighlight) { SendMessage(BM_SETSTATE, bHighlight, 0); }
  // The low word holds the button's own style bits and the high word the general window styles:
  // 0x50010003 gives 3, BS_AUTOCHECKBOX.
  UINT GetButtonStyle() const { return (UINT)GetStyle() & 0xFFFF; }
  void SetButtonStyle(UINT nStyle, BOOL bRedraw = TRUE) { SendMessage(BM_SETSTYLE, nStyle, bRedraw); }
};

class CEdit : public CWnd {
  DECLARE_DYNAMIC(CEdit)
 public:
  // Limits what the user can enter, not text the program sets; 0 selects the control's maximum.
  void LimitText(int nChars = 0) { SendMessage(EM_LIMITTEXT, (WPARAM)nChars, 0); }
  void SetLimitText(UINT nMax) { SendMessage(EM_LIMITTEXT, nMax, 0); }
  UINT GetLimitText() const { return (UINT)SendMessage(EM_GETLIMITTEXT, 0, 0); }
  // Goes through a message because an edit control does not take up ES_READONLY from a later
  // change of its style bits.
  BOOL SetReadOnly(BOOL bReadOnly = TRUE) { return (BOOL)SendMessage(EM_SETREADONLY, bReadOnly, 0); }
  // The end is exclusive. 0 and -1 select everything, and a start of -1 removes the selection.
  void SetSel(int nStartChar, int nEndChar, BOOL = FALSE) { SendMessage(EM_SETSEL, (WPARAM)nStartChar, nEndChar); }
  void ReplaceSel(LPCSTR lpszNewText, BOOL = FALSE);
};

class CComboBox : public CWnd {
  DECLARE_DYNAMIC(CComboBox)
 public:
  // Use the returned index for SetItemData: in a sorted list the new string need not be last.
  // Negative values are errors.
  int AddString(LPCSTR lpszString) { return (int)SendMessage(CB_ADDSTRING, 0, (LPARAM)lpszString); }
  // Puts the string exactly at nIndex, even in a sorted list; -1 appends it.
  int InsertString(int nIndex, LPCSTR lpszString) { return (int)SendMessage(CB_INSERTSTRING, (WPARAM)nIndex, (LPARAM)lpszString); }
  // Answers how many strings remain. Later items move down by one, so delete from the end when
  // looping.
  int DeleteString(UINT nIndex) { return (int)SendMessage(CB_DELETESTRING, nIndex, 0); }
  void ResetContent() { SendMessage(CB_RESETCONTENT, 0, 0); }
  int GetCount() const { return (int)SendMessage(CB_GETCOUNT, 0, 0); }
  int GetCurSel() const { return (int)SendMessage(CB_GETCURSEL, 0, 0); }
  // -1 clears the selection. The parent gets no CBN_SELCHANGE, so code that depends on the
  // selection must be run by the caller.
  int SetCurSel(int nSelect) { return (int)SendMessage(CB_SETCURSEL, (WPARAM)nSelect, 0); }
  // Matches a beginning of the text without regard to case and selects the hit. The search starts
  // after nStartAfter and wraps round; -1 searches from the top.
  int SelectString(int nStartAfter, LPCSTR lpszString) { return (int)SendMessage(CB_SELECTSTRING, (WPARAM)nStartAfter, (LPARAM)lpszString); }
  int FindString(int nStartAfter, LPCSTR lpszString) const { return (int)SendMessage(CB_FINDSTRING, (WPARAM)nStartAfter, (LPARAM)lpszString); }
  // The entire string has to match, though case is still ignored, so "COM1" does not find "COM10"
  // as FindString might.
  int FindStringExact(int nIndexStart, LPCSTR lpszFind) const { return (int)SendMessage(CB_FINDSTRINGEXACT, (WPARAM)nIndexStart, (LPARAM)lpszFind); }
  // The caller's buffer is not checked for size: it needs GetLBTextLen plus one character for the
  // NUL.
  int GetLBText(int nIndex, LPSTR lpszText) const { return (int)SendMessage(CB_GETLBTEXT, (WPARAM)nIndex, (LPARAM)lpszText); }
  void GetLBText(int nIndex, CString& rString) const;
  int GetLBTextLen(int nIndex) const { return (int)SendMessage(CB_GETLBTEXTLEN, (WPARAM)nIndex, 0); }
  int SetItemData(int nIndex, DWORD_PTR dwItemData) { return (int)SendMessage(CB_SETITEMDATA, (WPARAM)nIndex, (LPARAM)dwItemData); }
  // An error comes back as CB_ERR, that is -1, which cannot be told apart from a stored value of
  // -1.
  DWORD_PTR GetItemData(int nIndex) const { return (DWORD_PTR)SendMessage(CB_GETITEMDATA, (WPARAM)nIndex, 0); }
  void ShowDropDown(BOOL bShowIt = TRUE) { SendMessage(CB_SHOWDROPDOWN, bShowIt, 0); }
  BOOL GetDroppedState() const { return (BOOL)SendMessage(CB_GETDROPPEDSTATE, 0, 0); }
};

#include "afxcmn.h"
