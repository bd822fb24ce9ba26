// The common controls of our MFC-like framework: progress bars, tab controls, tool tips.
#pragma once
#include "afxwin.h"

// Wraps three Windows common controls as CWnd classes whose inline members turn a call into one
// control message and cast the answer back. They keep no copy of the control's state, so
// positions, selections and tools are read from the window each time, and the object has to be
// created or attached to a window before they are used. A tab control can be linked to a tool tip
// control through SetToolTips, and its owner drawing reaches DrawItem by way of OnChildNotify.
class CProgressCtrl : public CWnd {
  DECLARE_DYNAMIC(CProgressCtrl)
 public:
  // Both limits travel in one LPARAM of two 16-bit halves, so a larger range needs SetRange32.
  void SetRange(short nLower, short nUpper) { SendMessage(PBM_SETRANGE, 0, MAKELPARAM(nLower, nUpper)); }
  void SetRange32(int nLower, int nUpper) { SendMessage(PBM_SETRANGE32, (WPARAM)nLower, nUpper); }
  void GetRange(int& nLower, int& nUpper) const {
    PBRANGE r{};
    // The message's return value holds just one limit, so both are taken from the structure it
    // fills.
    SendMessage(PBM_GETRANGE, TRUE, (LPARAM)&r);
    nLower = r.iLow;
    nUpper = r.iHigh;
  }
  // The answer is the position before the change, as it is for OffsetPos and StepIt.
  int SetPos(int nPos) { return (int)SendMessage(PBM_SETPOS, (WPARAM)nPos, 0); }
  int GetPos() const { return (int)SendMessage(PBM_GETPOS, 0, 0); }
  int OffsetPos(int nPos) { return (int)SendMessage(PBM_DELTAPOS, (WPARAM)nPos, 0); }
  int SetStep(int nStep) { return (int)SendMessage(PBM_SETSTEP, (WPARAM)nStep, 0); }
  int StepIt() { return (int)SendMessage(PBM_STEPIT, 0, 0); }
};

class CToolTipCtrl;

class CTabCtrl : public CWnd {
  DECLARE_DYNAMIC(CTabCtrl)
 public:
  BOOL Create(DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID);
  LONG InsertItem(int nItem, TCITEM* pTabCtrlItem) { return (LONG)SendMessage(TCM_INSERTITEMA, (WPARAM)nItem, (LPARAM)pTabCtrlItem); }
  LONG InsertItem(int nItem, LPCSTR lpszItem);
  BOOL GetItem(int nItem, TCITEM* pTabCtrlItem) const { return (BOOL)SendMessage(TCM_GETITEMA, (WPARAM)nItem, (LPARAM)pTabCtrlItem); }
  BOOL SetItem(int nItem, TCITEM* pTabCtrlItem) { return (BOOL)SendMessage(TCM_SETITEMA, (WPARAM)nItem, (LPARAM)pTabCtrlItem); }
  int GetItemCount() const { return (int)SendMessage(TCM_GETITEMCOUNT, 0, 0); }
  int GetCurSel() const { return (int)SendMessage(TCM_GETCURSEL, 0, 0); }
  // Selecting a tab this way sends the parent no TCN_SELCHANGE, so the caller has to switch the
  // visible contents itself.
  int SetCurSel(int nItem) { return (int)SendMessage(TCM_SETCURSEL, (WPARAM)nItem, 0); }
  int GetCurFocus() const { return (int)SendMessage(TCM_GETCURFOCUS, 0, 0); }
  BOOL GetItemRect(int nItem, LPRECT lpRect) const { return (BOOL)SendMessage(TCM_GETITEMRECT, (WPARAM)nItem, (LPARAM)lpRect); }
  int HitTest(TCHITTESTINFO* pHitTestInfo) const { return (int)SendMessage(TCM_HITTEST, 0, (LPARAM)pHitTestInfo); }
  BOOL DeleteItem(int nItem) { return (BOOL)SendMessage(TCM_DELETEITEM, (WPARAM)nItem, 0); }
  BOOL DeleteAllItems() { return (BOOL)SendMessage(TCM_DELETEALLITEMS, 0, 0); }
  // TRUE turns a display area into the window rectangle that surrounds it, FALSE the reverse; the
  // rectangle is changed in place.
  void AdjustRect(BOOL bLarger, LPRECT lpRect) { SendMessage(TCM_ADJUSTRECT, bLarger, (LPARAM)lpRect); }
  void SetToolTips(CToolTipCtrl* pWndTip);
  CToolTipCtrl* GetToolTips() const;
  // Owner draw: the parent's WM_DRAWITEM for this control comes back here.
  virtual void DrawItem(LPDRAWITEMSTRUCT lpDrawItemStruct) {}
  BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) override;
};

class CToolTipCtrl : public CWnd {
  DECLARE_DYNAMIC(CToolTipCtrl)
 public:
  BOOL Create(CWnd* pParentWnd, DWORD dwStyle = 0);
  BOOL AddTool(CWnd* pWnd, UINT nIDText, LPCRECT lpRectTool = nullptr, UINT_PTR nIDTool = 0);
  // The default text is a marker, not a string: the tip asks for its text by notification when it
  // is about to show.
  BOOL AddTool(CWnd* pWnd, LPCSTR lpszText = LPSTR_TEXTCALLBACK, LPCRECT lpRectTool = nullptr, UINT_PTR nIDTool = 0);
  void DelTool(CWnd* pWnd, UINT_PTR nIDTool = 0);
  void Activate(BOOL bActivate) { SendMessage(TTM_ACTIVATE, bActivate, 0); }
  // One value sets all three delays: 500 gives 500 ms before showing, 5000 ms on screen and 100 ms
  // between tools.
  void SetDelayTime(UINT nDelay) { SendMessage(TTM_SETDELAYTIME, TTDT_AUTOMATIC, (LPARAM)nDelay); }
  // dwDuration picks the delay by its TTDT_ code and iTime is the milliseconds, of which the low
  // 16 bits are sent.
  void SetDelayTime(DWORD dwDuration, int iTime) { SendMessage(TTM_SETDELAYTIME, dwDuration, MAKELPARAM(iTime, 0)); }
  int GetDelayTime(DWORD dwDuration) const { return (int)SendMessage(TTM_GETDELAYTIME, dwDuration, 0); }
  int SetMaxTipWidth(int iWidth) { return (int)SendMessage(TTM_SETMAXTIPWIDTH, 0, iWidth); }
  void RelayEvent(LPMSG lpMsg) { SendMessage(TTM_RELAYEVENT, 0, (LPARAM)lpMsg); }
  void SetToolRect(CWnd* pWnd, UINT_PTR nIDTool, LPCRECT lpRect);
  void UpdateTipText(LPCSTR lpszText, CWnd* pWnd, UINT_PTR nIDTool = 0);
  void UpdateTipText(UINT nIDText, CWnd* pWnd, UINT_PTR nIDTool = 0);
  int GetToolCount() const { return (int)SendMessage(TTM_GETTOOLCOUNT, 0, 0); }
  void Pop() { SendMessage(TTM_POP, 0, 0); }
};
