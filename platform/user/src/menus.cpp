// Menus: menus and pop-up menus as lists of items, and each window's system menu (the
// one its caption's icon opens), whose commands reach the window as WM_SYSCOMMAND.
#include <cstring>

#include "winsta.h"

namespace avuser::detail {

namespace {

// Menus are ordered item lists in a map keyed by handle, guarded by a mutex separate from the
// station's lock. The functions take that mutex and either look up the menu itself or have Find
// locate an item by position or command id, then read or change it in place. A window's system
// menu is built when GetSystemMenu is first called for it, and the handle is kept in the window.
// SystemMenuOffers uses that menu to decide whether a command is present and enabled.
struct Item {
  UINT flags;
  UINT_PTR id;
  std::string text;
};

struct Menu {
  std::vector<Item> items;
};

// mu guards both the map and next.
struct Menus {
  std::mutex mu;
  std::map<HMENU, Menu> menus;
  uintptr_t next = 0x5000;
};

Menus& M() {
  static Menus* m = new Menus();
  return *m;
}

HMENU NewMenu() {
  std::lock_guard<std::mutex> g(M().mu);
  HMENU h = (HMENU)(M().next += 4);
  // Indexing creates the empty menu; without it the new handle would be unknown to IsMenu and
  // Find.
  M().menus[h];
  return h;
}

// The item at a position or with a command id; null when there is none.
Item* Find(HMENU h, UINT pos, UINT flags, Menu** owner = nullptr) {
  // The caller must hold M().mu. The result points into the item vector, so it is invalid after an
  // insert or erase and must not be used once the lock is released.
  auto it = M().menus.find(h);
  if (it == M().menus.end()) return nullptr;
  auto& items = it->second.items;
  // owner is set once the menu is found, even if the item is not, and stays untouched for an
  // unknown menu.
  if (owner) *owner = &it->second;
  // MF_BYCOMMAND is zero, so only the position flag can be tested. A negative position cast to
  // UINT is huge and fails the bounds check.
  if (flags & MF_BYPOSITION) return pos < items.size() ? &items[pos] : nullptr;
  // Separators are passed over because their id, 0 in the system menu, would otherwise match a
  // search for command 0. Submenus are not searched.
  for (auto& i : items)
    if (!(i.flags & MF_SEPARATOR) && i.id == pos) return &i;
  return nullptr;
}

// Rebuilds the list from nothing, so items an application added or changed are lost, which is what
// a revert needs. It locks M().mu itself, so the caller must not hold it.
void FillSystemMenu(HMENU h, DWORD style) {
  std::lock_guard<std::mutex> g(M().mu);
  auto& items = M().menus[h].items;
  items.clear();
  // A window without a sizing border gets three entries: Move, a separator and Close. With the
  // border there are seven.
  bool dialog = !(style & WS_THICKFRAME);
  if (!dialog) items.push_back({MF_STRING, SC_RESTORE, "&Restore"});
  items.push_back({MF_STRING, SC_MOVE, "&Move"});
  if (!dialog) {
    items.push_back({MF_STRING, SC_SIZE, "&Size"});
    items.push_back({MF_STRING, SC_MINIMIZE, "Mi&nimize"});
    items.push_back({MF_STRING, SC_MAXIMIZE, "Ma&ximize"});
  }
  items.push_back({MF_SEPARATOR, 0, ""});
  items.push_back({MF_STRING, SC_CLOSE, "&Close\tAlt+F4"});
}

}  // namespace

// Whether the system menu of `h` offers `command`, enabled.
bool SystemMenuOffers(HWND h, UINT command) {
  WindowRef w = St().Find(h);
  if (!w || !(w->style & WS_SYSMENU)) return false;
  // This call takes both the station lock and M().mu, so it has to come before the lock below. It
  // also builds the menu if the window has none yet.
  HMENU sys = GetSystemMenu(h, FALSE);
  std::lock_guard<std::mutex> g(M().mu);
  Item* i = Find(sys, command, MF_BYCOMMAND);
  return i && !(i->flags & (MF_GRAYED | MF_DISABLED));
}

}  // namespace avuser::detail

using namespace avuser::detail;

extern "C" {

HMENU WINAPI CreateMenu(void) { return NewMenu(); }
HMENU WINAPI CreatePopupMenu(void) { return NewMenu(); }

// Only this menu's entry goes: submenus keep their own entries, and handles stored in windows or
// parent items are not cleared.
BOOL WINAPI DestroyMenu(HMENU h) {
  std::lock_guard<std::mutex> g(M().mu);
  if (!M().menus.erase(h)) {
    SetErr(ERROR_INVALID_MENU_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI IsMenu(HMENU h) {
  std::lock_guard<std::mutex> g(M().mu);
  return M().menus.count(h) != 0;
}

HMENU WINAPI GetSystemMenu(HWND hwnd, BOOL revert) {
  WindowRef w = St().Find(hwnd);
  if (!w) {
    SetErr(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  HMENU h;
  {
    // The station lock covers only the reading of the handle and is released before the menu is
    // built, so the two mutexes are not held together here.
    std::lock_guard<std::mutex> g(St().Lock());
    h = w->sysMenu;
  }
  if (!h) {
    h = NewMenu();
    FillSystemMenu(h, w->style);
    std::lock_guard<std::mutex> g(St().Lock());
    w->sysMenu = h;
  } else if (revert) {
    // The items are replaced under the same handle, so a handle the application already holds
    // shows the restored menu.
    FillSystemMenu(h, w->style);
  }
  // A revert returns null even on success, so null is an error only when revert is false.
  return revert ? nullptr : h;
}

HMENU WINAPI GetMenu(HWND h) {
  WindowRef w = St().Find(h);
  return w ? w->menu : nullptr;
}

BOOL WINAPI SetMenu(HWND h, HMENU m) {
  std::lock_guard<std::mutex> g(St().Lock());
  // The lock is already held, so FindLocked is needed; Find would lock the same mutex again.
  WindowRef w = St().FindLocked(h);
  if (!w) return FALSE;
  w->menu = m;
  return TRUE;
}

BOOL WINAPI InsertMenuA(HMENU h, UINT pos, UINT flags, UINT_PTR id, LPCSTR text) {
  std::lock_guard<std::mutex> g(M().mu);
  auto it = M().menus.find(h);
  if (it == M().menus.end()) {
    SetErr(ERROR_INVALID_MENU_HANDLE);
    return FALSE;
  }
  auto& items = it->second.items;
  // MF_BYPOSITION says how to read pos and is no property of the item, so it is not stored. For a
  // pop-up item, id holds the submenu's handle, which GetSubMenu returns.
  Item item{flags & ~(MF_BYPOSITION | MF_APPEND), id, (text && !(flags & MF_SEPARATOR)) ? text : ""};
  // Appending is the default, kept when pos is -1 or no item has the given id.
  size_t at = items.size();
  if (pos != (UINT)-1) {
    if (flags & MF_BYPOSITION) {
      // A position past the end is cut back: 9 in a menu of three items inserts at 3.
      at = std::min<size_t>(pos, items.size());
    } else {
      for (size_t i = 0; i < items.size(); ++i)
        if (items[i].id == pos) at = i;
    }
  }
  items.insert(items.begin() + at, item);
  return TRUE;
}

BOOL WINAPI AppendMenuA(HMENU h, UINT flags, UINT_PTR id, LPCSTR text) {
  return InsertMenuA(h, (UINT)-1, flags | MF_BYPOSITION, id, text);
}

// The item is replaced as a whole, so a grey or check mark not repeated in flags is lost.
BOOL WINAPI ModifyMenuA(HMENU h, UINT pos, UINT flags, UINT_PTR id, LPCSTR text) {
  std::lock_guard<std::mutex> g(M().mu);
  Item* i = Find(h, pos, flags);
  if (!i) return FALSE;
  *i = Item{flags & ~MF_BYPOSITION, id, text && !(flags & MF_SEPARATOR) ? text : ""};
  return TRUE;
}

BOOL WINAPI DeleteMenu(HMENU h, UINT pos, UINT flags) {
  std::lock_guard<std::mutex> g(M().mu);
  Menu* m;
  Item* i = Find(h, pos, flags, &m);
  if (!i) return FALSE;
  // The pointer from Find is turned back into an index, since erase needs an iterator.
  m->items.erase(m->items.begin() + (i - m->items.data()));
  return TRUE;
}

// DeleteMenu leaves submenus alive, so it already does what removal without destruction needs.
BOOL WINAPI RemoveMenu(HMENU h, UINT pos, UINT flags) { return DeleteMenu(h, pos, flags); }

BOOL WINAPI EnableMenuItem(HMENU h, UINT id, UINT enable) {
  std::lock_guard<std::mutex> g(M().mu);
  // enable carries two things: how id is to be read and the new state.
  Item* i = Find(h, id, enable);
  if (!i) return (BOOL)-1;
  UINT old = i->flags & (MF_GRAYED | MF_DISABLED);
  // MF_ENABLED is zero, so clearing both bits is what enables an item.
  i->flags = (i->flags & ~(MF_GRAYED | MF_DISABLED)) | (enable & (MF_GRAYED | MF_DISABLED));
  return (BOOL)old;
}

DWORD WINAPI CheckMenuItem(HMENU h, UINT id, UINT check) {
  std::lock_guard<std::mutex> g(M().mu);
  Item* i = Find(h, id, check);
  if (!i) return (DWORD)-1;
  DWORD old = i->flags & MF_CHECKED;
  i->flags = (i->flags & ~MF_CHECKED) | (check & MF_CHECKED);
  return old;
}

int WINAPI GetMenuItemCount(HMENU h) {
  std::lock_guard<std::mutex> g(M().mu);
  auto it = M().menus.find(h);
  return it == M().menus.end() ? -1 : (int)it->second.items.size();
}

UINT WINAPI GetMenuItemID(HMENU h, int pos) {
  std::lock_guard<std::mutex> g(M().mu);
  Item* i = Find(h, (UINT)pos, MF_BYPOSITION);
  // A pop-up item has no command id, only a submenu handle, so it gives -1 just as a missing item
  // does.
  if (!i || (i->flags & MF_POPUP)) return (UINT)-1;
  return (i->flags & MF_SEPARATOR) ? 0 : (UINT)i->id;
}

UINT WINAPI GetMenuState(HMENU h, UINT id, UINT flags) {
  std::lock_guard<std::mutex> g(M().mu);
  Item* i = Find(h, id, flags);
  return i ? i->flags : (UINT)-1;
}

int WINAPI GetMenuStringA(HMENU h, UINT id, LPSTR buf, int max, UINT flags) {
  std::lock_guard<std::mutex> g(M().mu);
  Item* i = Find(h, id, flags);
  if (!i) return 0;
  // Without a buffer the full length is returned, so a caller can size one; the terminator is not
  // counted.
  if (!buf || max <= 0) return (int)i->text.size();
  // max includes the terminator: "&Close" with max 4 stores "&Cl" and returns 3.
  int n = std::min<int>((int)i->text.size(), max - 1);
  memcpy(buf, i->text.data(), n);
  buf[n] = 0;
  return n;
}

HMENU WINAPI GetSubMenu(HMENU h, int pos) {
  std::lock_guard<std::mutex> g(M().mu);
  Item* i = Find(h, (UINT)pos, MF_BYPOSITION);
  return (i && (i->flags & MF_POPUP)) ? (HMENU)i->id : nullptr;
}

}  // extern "C"
