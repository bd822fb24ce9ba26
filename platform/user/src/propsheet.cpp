// Property sheets: a dialog with a tab control, OK, Cancel, Apply and Help, and a page per
// tab. The start page is created in the sheet's WM_INITDIALOG processing, every other page
// on its first activation; pages hear PSN_SETACTIVE, PSN_KILLACTIVE (nonzero keeps them),
// PSN_APPLY, PSN_QUERYCANCEL (nonzero refuses the cancel) and PSN_RESET.
#include <cstring>

#include "winsta.h"

namespace avuser::detail {

namespace {

// Runs a tabbed dialog whose pages are child dialogs created from templates. PropertySheetA copies
// the header and the page array into a Sheet, registers it by window, builds the controls and
// sends WM_INITDIALOG, which opens the start page. SheetProc looks the Sheet up again for each
// message and turns tab changes, button presses and PSM_ messages into calls of Activate and
// notifications to the pages. The Sheet has to be registered before WM_INITDIALOG is sent, because
// SheetProc ignores a window it cannot look up.
constexpr int kTabId = 0x3020;  // the sheet's tab control

// pages and hwnds run in parallel and keep their length; a null window means the page has not been
// created yet, and current is -1 when no page is active. The addresses of the elements of pages
// serve as page handles and as the pages' creation parameter, so the vector must not be
// reallocated once the sheet is running.
struct Sheet {
  PROPSHEETHEADERA header{};
  std::vector<PROPSHEETPAGEA> pages;
  std::vector<HWND> hwnds;
  int current = -1;
  HWND tab = nullptr;
};

// Guards the map only, not the contents of a Sheet.
std::mutex g_mu;
std::map<HWND, std::shared_ptr<Sheet>> g_sheets;

// The shared pointer keeps the Sheet alive for the running handler even if its map entry is erased
// meanwhile.
std::shared_ptr<Sheet> Of(HWND h) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = g_sheets.find(h);
  return it == g_sheets.end() ? nullptr : it->second;
}

LRESULT NotifyPage(HWND sheet, HWND page, UINT code) {
  // A page without a window answers 0, which callers read as consent, or as PSNRET_NOERROR.
  if (!page) return 0;
  PSHNOTIFY n{{sheet, 0, code}, 0};
  return SendMessageA(page, WM_NOTIFY, 0, (LPARAM)&n);
}

const std::vector<uint8_t>* PageTemplate(const PROPSHEETPAGEA& p) {
  return FindDialogTemplate(p.hInstance, p.pszTemplate);
}

// Makes page i the visible one, creating it on its first activation.
bool Activate(HWND sheet, Sheet& s, int i) {
  if (i < 0 || i >= (int)s.pages.size()) return false;
  // Asked before anything is created or changed, so a refusal leaves the sheet as it was.
  // Activating the current page again skips the question.
  if (s.current >= 0 && s.current != i && NotifyPage(sheet, s.hwnds[(size_t)s.current], PSN_KILLACTIVE)) return false;
  if (!s.hwnds[(size_t)i]) {
    const PROPSHEETPAGEA& p = s.pages[(size_t)i];
    const std::vector<uint8_t>* t = PageTemplate(p);
    if (!t) return false;
    HWND page = CreateDialogFromTemplate(p.hInstance, t->data(), t->size(), sheet, p.pfnDlgProc,
                                         (LPARAM)&s.pages[(size_t)i], false, nullptr);
    if (!page) return false;
    s.hwnds[(size_t)i] = page;
    std::lock_guard<std::mutex> g(St().Lock());
    // Moves the page right and down within the sheet, leaving room for the row of tabs above it.
    if (WindowRef w = St().FindLocked(page)) OffsetRect(&w->dluRect, 4, 20);
  }
  if (s.current >= 0 && s.current != i) ShowWindow(s.hwnds[(size_t)s.current], SW_HIDE);
  s.current = i;
  // Keeps the tab control in step when the change came from code, such as PSM_SETCURSEL.
  // TCM_SETCURSEL sends no TCN_SELCHANGE, so this does not come back here.
  SendMessageA(s.tab, TCM_SETCURSEL, (WPARAM)i, 0);
  ShowWindow(s.hwnds[(size_t)i], SW_SHOWNA);
  NotifyPage(sheet, s.hwnds[(size_t)i], PSN_SETACTIVE);
  return true;
}

INT_PTR CALLBACK SheetProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  std::shared_ptr<Sheet> s = Of(h);
  if (!s) return FALSE;
  switch (msg) {
    case WM_INITDIALOG: {
      // With PSH_USEPSTARTPAGE the union holds a page name instead of an index, so nStartPage is
      // not read and page 0 opens. An index past the end also gives page 0.
      UINT start = (s->header.dwFlags & PSH_USEPSTARTPAGE) ? 0 : s->header.nStartPage;
      Activate(h, *s, start < s->pages.size() ? (int)start : 0);
      return TRUE;
    }
    case WM_NOTIFY: {
      auto* n = (NMHDR*)lp;
      if (!n || n->idFrom != (UINT_PTR)kTabId) return FALSE;
      if (n->code == TCN_SELCHANGING) {
        LRESULT keep = s->current >= 0 ? NotifyPage(h, s->hwnds[(size_t)s->current], PSN_KILLACTIVE) : 0;
        // A nonzero message result makes the tab control keep its present tab; returning TRUE
        // makes that result count.
        SetWindowLongPtrA(h, DWLP_MSGRESULT, keep ? TRUE : FALSE);
        return TRUE;
      }
      if (n->code == TCN_SELCHANGE) {
        int sel = (int)SendMessageA(s->tab, TCM_GETCURSEL, 0, 0);
        int from = s->current;
        s->current = -1;  // the kill-active question was asked at TCN_SELCHANGING
        // If the chosen page cannot be opened, the former one is activated again, which also moves
        // the tab selection back.
        if (!Activate(h, *s, sel)) Activate(h, *s, from);
        return TRUE;
      }
      return FALSE;
    }
    case WM_COMMAND:
      switch (LOWORD(wp)) {
        case IDOK:
          if (s->current >= 0 && NotifyPage(h, s->hwnds[(size_t)s->current], PSN_KILLACTIVE)) return TRUE;
          // Only pages that have been created are asked, in page order. The first that objects
          // keeps the sheet open; pages before it have already applied, and pages after it hear
          // nothing.
          for (HWND p : s->hwnds)
            if (p && NotifyPage(h, p, PSN_APPLY) != PSNRET_NOERROR) return TRUE;
          EndDialog(h, 1);
          return TRUE;
        case IDCANCEL:
          // Only the current page can refuse the cancel; after that every created page is told to
          // reset.
          if (s->current >= 0 && NotifyPage(h, s->hwnds[(size_t)s->current], PSN_QUERYCANCEL)) return TRUE;
          for (HWND p : s->hwnds)
            if (p) NotifyPage(h, p, PSN_RESET);
          EndDialog(h, 0);
          return TRUE;
        case ID_APPLY_NOW:
          for (HWND p : s->hwnds)
            if (p) NotifyPage(h, p, PSN_APPLY);
          // Stays disabled until PSM_CHANGED enables it again.
          EnableWindow(GetDlgItem(h, ID_APPLY_NOW), FALSE);
          return TRUE;
        case IDHELP:
          if (s->current >= 0) NotifyPage(h, s->hwnds[(size_t)s->current], PSN_HELP);
          return TRUE;
      }
      return FALSE;
  }
  LRESULT r = 0;
  bool handled = true;
  switch (msg) {
    case PSM_SETCURSEL: {
      int i = (int)wp;
      // A page handle in lParam takes precedence over the index in wParam; a handle that matches
      // no page leaves the index in force.
      if (lp)
        for (size_t k = 0; k < s->pages.size(); ++k)
          if ((HPROPSHEETPAGE)&s->pages[k] == (HPROPSHEETPAGE)lp) i = (int)k;
      r = Activate(h, *s, i);
      break;
    }
    case PSM_GETTABCONTROL: r = (LRESULT)s->tab; break;
    case PSM_GETCURRENTPAGEHWND: r = s->current >= 0 ? (LRESULT)s->hwnds[(size_t)s->current] : 0; break;
    // 0 stands both for an index out of range and for a page not created yet.
    case PSM_INDEXTOHWND: r = wp < s->hwnds.size() ? (LRESULT)s->hwnds[wp] : 0; break;
    case PSM_HWNDTOINDEX:
      r = -1;
      for (size_t k = 0; k < s->hwnds.size(); ++k)
        if (s->hwnds[k] == (HWND)wp) r = (LRESULT)k;
      break;
    case PSM_CHANGED: EnableWindow(GetDlgItem(h, ID_APPLY_NOW), TRUE); break;
    case PSM_UNCHANGED: EnableWindow(GetDlgItem(h, ID_APPLY_NOW), FALSE); break;
    case PSM_CANCELTOCLOSE:
      EnableWindow(GetDlgItem(h, IDCANCEL), FALSE);
      SetWindowTextA(GetDlgItem(h, IDOK), "Close");
      break;
    case PSM_PRESSBUTTON: {
      int id = wp == PSBTN_OK ? IDOK : wp == PSBTN_CANCEL ? IDCANCEL : wp == PSBTN_APPLYNOW ? ID_APPLY_NOW
                                                                    : wp == PSBTN_HELP ? IDHELP : 0;
      // Posted rather than sent, so the press is handled after the current message, along the same
      // WM_COMMAND path as a real click.
      if (id) PostMessageA(h, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), (LPARAM)GetDlgItem(h, id));
      break;
    }
    case PSM_SETTITLEA: SetWindowTextA(h, (LPCSTR)lp); break;
    default: handled = false;
  }
  if (!handled) return FALSE;
  // A dialog procedure's return value only says whether it handled the message, so the actual
  // result, such as -1 from PSM_HWNDTOINDEX, travels through DWLP_MSGRESULT.
  SetWindowLongPtrA(h, DWLP_MSGRESULT, r);
  return TRUE;
}

// Converts dialog units to pixels by 3/2 across and 13/8 down, dropping fractions: the OK button
// {96, 162, 146, 176} lands at 144, 263 with size 75 by 22. The unconverted rectangle is kept in
// dluRect.
HWND Child(HWND parent, const char* cls, const char* text, DWORD style, int id, RECT dlu) {
  HWND c = CreateWindowExA(0, cls, text, WS_CHILD | style, dlu.left * 3 / 2, dlu.top * 13 / 8,
                           (dlu.right - dlu.left) * 3 / 2, (dlu.bottom - dlu.top) * 13 / 8, parent,
                           (HMENU)(INT_PTR)id, nullptr, nullptr);
  if (WindowRef w = St().Find(c)) w->dluRect = dlu;
  return c;
}

}  // namespace

}  // namespace avuser::detail

using namespace avuser::detail;

extern "C" INT_PTR WINAPI PropertySheetA(LPCPROPSHEETHEADERA hdr) {
  // Only the form with an array of page structures is accepted; without PSH_PROPSHEETPAGE the call
  // fails.
  if (!hdr || !(hdr->dwFlags & PSH_PROPSHEETPAGE) || !hdr->ppsp || hdr->nPages == 0) {
    SetErr(ERROR_INVALID_PARAMETER);
    return -1;
  }
  auto s = std::make_shared<Sheet>();
  s->header = *hdr;
  // Copies the structures but not the strings they point to. Template names are read again when a
  // page is first opened, so they must stay valid while the sheet is up.
  s->pages.assign(hdr->ppsp, hdr->ppsp + hdr->nPages);
  s->hwnds.assign(hdr->nPages, nullptr);
  HWND owner = hdr->hwndParent ? GetAncestor(hdr->hwndParent, GA_ROOT) : nullptr;
  std::string caption = hdr->pszCaption && !IS_INTRESOURCE(hdr->pszCaption) ? hdr->pszCaption : "";
  if (hdr->dwFlags & PSH_PROPTITLE) caption = "Properties for " + caption;
  HWND sheet = CreateWindowExA(WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT, "#32770", caption.c_str(),
                               WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 400, 300, owner, nullptr,
                               hdr->hInstance, nullptr);
  if (!sheet) return -1;
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_sheets[sheet] = s;
  }
  {
    std::lock_guard<std::mutex> g(St().Lock());
    WindowRef w = St().FindLocked(sheet);
    w->dlg = std::make_unique<DialogState>();
    w->dlg->modal = !(hdr->dwFlags & PSH_MODELESS);
    w->dlg->defId = IDOK;
    w->dluRect = RECT{0, 0, 260, 180};
  }
  SetWindowLongPtrA(sheet, DWLP_DLGPROC, (LONG_PTR)&SheetProc);
  if (hdr->dwFlags & PSH_USEHICON) SendMessageA(sheet, WM_SETICON, ICON_BIG, (LPARAM)hdr->hIcon);
  s->tab = Child(sheet, WC_TABCONTROLA, "", WS_VISIBLE | WS_TABSTOP, kTabId, RECT{4, 4, 256, 156});
  for (size_t i = 0; i < s->pages.size(); ++i) {
    const PROPSHEETPAGEA& p = s->pages[i];
    std::string title;
    // A title given as a resource ID is not loaded; the caption in the page's template is used
    // instead, or an empty title if there is no template.
    if ((p.dwFlags & PSP_USETITLE) && p.pszTitle && !IS_INTRESOURCE(p.pszTitle)) title = p.pszTitle;
    else if (const std::vector<uint8_t>* t = PageTemplate(p)) title = TemplateCaption(t->data(), t->size());
    TCITEMA it{};
    it.mask = TCIF_TEXT;
    it.pszText = title.data();
    // Inserting at i keeps tab numbers equal to page indexes, which Activate and the TCN_SELCHANGE
    // handler rely on.
    SendMessageA(s->tab, TCM_INSERTITEMA, i, (LPARAM)&it);
  }
  Child(sheet, "Button", "OK", WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, IDOK, RECT{96, 162, 146, 176});
  Child(sheet, "Button", "Cancel", WS_VISIBLE | WS_TABSTOP, IDCANCEL, RECT{150, 162, 200, 176});
  // Created even with PSH_NOAPPLYNOW, only hidden, so the later GetDlgItem calls still find it.
  Child(sheet, "Button", "&Apply", (hdr->dwFlags & PSH_NOAPPLYNOW ? 0 : WS_VISIBLE) | WS_TABSTOP | WS_DISABLED,
        ID_APPLY_NOW, RECT{204, 162, 254, 176});
  if (hdr->dwFlags & PSH_HASHELP) Child(sheet, "Button", "Help", WS_VISIBLE | WS_TABSTOP, IDHELP, RECT{4, 162, 54, 176});
  // Runs when the controls exist but before any page has been created.
  if ((hdr->dwFlags & PSH_USECALLBACK) && hdr->pfnCallback) hdr->pfnCallback(sheet, PSCB_INITIALIZED, 0);
  SendMessageA(sheet, WM_INITDIALOG, 0, 0);
  // The callback or the start page may have destroyed the sheet by now.
  if (!IsWindow(sheet)) return -1;
  if (hdr->dwFlags & PSH_MODELESS) {
    ShowWindow(sheet, SW_SHOW);
    // The Sheet stays registered, since SheetProc needs it after this function returns.
    return (INT_PTR)sheet;
  }
  ShowWindow(sheet, SW_SHOW);
  INT_PTR r = RunDialogLoop(sheet);
  std::lock_guard<std::mutex> g(g_mu);
  // Done only after the loop, because SheetProc looks the Sheet up for each message until then.
  g_sheets.erase(sheet);
  return r;
}
