// Property sheets and pages of our MFC-like framework.
#pragma once
#include "afxwin.h"

// Wraps the Windows property sheet, a dialog made of tabbed pages. A sheet collects page pointers
// through AddPage, DoModal runs it, and the pages take part through virtual hooks such as
// OnSetActive, OnApply and OnQueryCancel. Page numbers are positions in m_pages, so they follow
// the order of the AddPage calls.
class CPropertySheet;

class CPropertyPage : public CDialog {
  DECLARE_DYNAMIC(CPropertyPage)
 public:
  explicit CPropertyPage(UINT nIDTemplate, UINT nIDCaption = 0);
  PROPSHEETPAGEA m_psp{};
  virtual BOOL OnSetActive();
  virtual BOOL OnKillActive();
  virtual BOOL OnApply();
  virtual void OnReset();
  // Empty overrides, here and in OnCancel, so that a page does not run CDialog's own OK and Cancel
  // handling.
  void OnOK() override {}
  void OnCancel() override {}
  virtual BOOL OnQueryCancel() { return TRUE; }
  void SetModified(BOOL bChanged = TRUE);
  void CancelToClose();
  BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult) override;
  BOOL PreTranslateMessage(MSG* pMsg) override;
  static INT_PTR CALLBACK PageProcThunk(HWND, UINT, WPARAM, LPARAM);

 protected:
  CString m_strCaption;
};

class CPropertySheet : public CWnd {
  DECLARE_DYNAMIC(CPropertySheet)
 public:
  explicit CPropertySheet(LPCSTR pszCaption, CWnd* pParentWnd = nullptr, UINT iSelectPage = 0);
  explicit CPropertySheet(UINT nIDCaption, CWnd* pParentWnd = nullptr, UINT iSelectPage = 0);
  ~CPropertySheet() override;
  // Stores the pointer alone, so the page object must live as long as the sheet uses it.
  void AddPage(CPropertyPage* pPage) { m_pages.push_back(pPage); }
  void RemovePage(int nPage);
  int GetPageCount() const { return (int)m_pages.size(); }
  // A negative or too large index throws std::out_of_range instead of returning null.
  CPropertyPage* GetPage(int nPage) const { return m_pages.at((size_t)nPage); }
  int GetPageIndex(CPropertyPage* pPage) const;
  int GetActiveIndex() const;
  CPropertyPage* GetActivePage() const;
  BOOL SetActivePage(int nPage);
  BOOL SetActivePage(CPropertyPage* pPage) { return SetActivePage(GetPageIndex(pPage)); }
  CTabCtrl* GetTabControl() const;
  void SetTitle(LPCSTR lpszText, UINT nStyle = 0);
  // Posted, not sent: TRUE means the request was queued, and the button acts later.
  BOOL PressButton(int nButton) { return PostMessage(PSM_PRESSBUTTON, (WPARAM)nButton, 0); }
  void EndDialog(int nEndID) { ::EndDialog(m_hWnd, nEndID); }
  virtual INT_PTR DoModal();
  virtual BOOL OnInitDialog() { return (BOOL)Default(); }
  BOOL PreTranslateMessage(MSG* pMsg) override;

  PROPSHEETHEADERA m_psh{};
  CWnd* m_pParentWnd = nullptr;

 protected:
  // The map's entry point; it forwards to the virtual OnInitDialog, which is the one to override.
  afx_msg LRESULT HandleInitDialog(WPARAM, LPARAM) { return OnInitDialog(); }
  std::vector<CPropertyPage*> m_pages;
  std::vector<PROPSHEETPAGEA> m_built;
  CString m_strCaption;
  static int CALLBACK SheetCallback(HWND, UINT, LPARAM);
  DECLARE_MESSAGE_MAP()
};
