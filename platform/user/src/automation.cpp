// The built-in window classes, the record of control changes, the snapshot the display
// back-ends draw from, and the automation that drives the programs as a user would.
#include <cstring>

#include "winsta.h"

namespace avuser::detail {

// Registers the built-in window classes, logs control changes, copies the state of windows into
// snapshots, and drives programs from outside. Snapshots are filled under the machine lock and
// handed out by value, so callers work on them without it. The driving functions look at a
// snapshot, refuse what a user could not reach, and then post a message, so success means posted
// and not yet handled. The waits re-check a condition whenever the change count moves. The change
// log has a mutex of its own, taken inside the machine lock; keep that order.
bool SystemMenuOffers(HWND h, UINT command);

namespace {

struct ChangeLog {
  std::mutex mu;
  std::vector<ControlChange> changes;
};

// The log is allocated on first use and not freed, so a control that changes while static objects
// are being destroyed at exit can still write to it.
ChangeLog& Changes() {
  static ChangeLog* c = new ChangeLog();
  return *c;
}

// The map key is the upper-cased name, \"COMBOBOX\" for \"ComboBox\", which makes class names
// case-insensitive as long as lookups upper-case too. The name kept in the class retains its
// spelling, and snapshots show that one.
void Add(Station& st, const char* name, WNDPROC proc, int extra = 0) {
  auto c = std::make_shared<WndClass>();
  c->name = name;
  c->proc = proc;
  c->cbWndExtra = extra;
  c->system = true;
  std::string key = name;
  for (char& ch : key) ch = (char)toupper((unsigned char)ch);
  st.classes[key] = c;
}

}  // namespace

// The caller holds the machine lock, as the class map belongs to the station.
void RegisterSystemClassesLocked(Station& st) {
  Add(st, "#32770", DialogClassProc, DLGWINDOWEXTRA + 32);
  Add(st, "Button", ButtonProc);
  Add(st, "Static", StaticProc);
  Add(st, "Edit", EditProc);
  Add(st, "ComboBox", ComboProc);
  Add(st, "ListBox", ListBoxProc);
  Add(st, PROGRESS_CLASSA, ProgressProc);
  Add(st, WC_TABCONTROLA, TabProc);
  Add(st, TOOLTIPS_CLASSA, ToolTipProc);
}

// Call with the machine lock held. Entries pile up in order until ClearControlLog empties the
// list.
void NoteControlLocked(const WindowRef& w, const char* what, const std::string& value) {
  // The clock's lock is the machine lock we hold: read the time without it.
  ControlChange c;
  c.hwnd = w->hwnd;
  c.id = w->id;
  c.what = what;
  c.value = value;
  std::lock_guard<std::mutex> g(Changes().mu);
  Changes().changes.push_back(c);
}

namespace {

void Describe(const WindowRef& w, WindowInfo* out) {
  Station& st = St();
  out->hwnd = w->hwnd;
  out->title = w->text;
  out->className = w->cls->name;
  out->threadId = w->tid;
  out->owner = w->owner;
  out->visible = (w->style & WS_VISIBLE) != 0;
  out->enabled = !(w->style & WS_DISABLED);
  out->iconic = (w->style & WS_MINIMIZE) != 0;
  out->foreground = st.foreground == w->hwnd;
  out->messageBox = w->dlg && w->dlg->messageBox;
  out->rect = w->dluRect;
  // A std::function because the lambda calls itself. The walk is depth first: a property page is
  // listed, then its own controls, then the page's next sibling. Handles that no longer name a
  // window are skipped.
  std::function<void(const WindowRef&)> walk = [&](const WindowRef& p) {
    for (HWND c : p->children)
      if (WindowRef cw = st.FindLocked(c)) {
        out->controls.push_back(DescribeControlLocked(cw));
        walk(cw);
      }
  };
  walk(w);
}

}  // namespace

}  // namespace avuser::detail

using namespace avuser::detail;

namespace avuser {

std::vector<WindowInfo> TopLevelWindows() {
  St();
  std::lock_guard<std::mutex> g(St().Lock());
  std::vector<WindowInfo> out;
  for (HWND h : St().ZOrderLocked())
    if (WindowRef w = St().FindLocked(h)) {
      // A window on its way out is still in the z-order but is not reported.
      if (w->destroying) continue;
      out.emplace_back();
      Describe(w, &out.back());
    }
  return out;
}

bool DescribeWindow(HWND h, WindowInfo* out) {
  St();
  std::lock_guard<std::mutex> g(St().Lock());
  WindowRef w = St().FindLocked(h);
  if (!w) return false;
  *out = WindowInfo{};
  // Describe appends to the list of controls, so the struct is reset first; otherwise a reused one
  // would keep its old entries.
  Describe(w, out);
  return true;
}

bool DescribeControl(HWND h, ControlInfo* out) {
  St();
  std::lock_guard<std::mutex> g(St().Lock());
  WindowRef w = St().FindLocked(h);
  if (!w) return false;
  *out = DescribeControlLocked(w);
  return true;
}

uint64_t ChangeCount() {
  St();
  std::lock_guard<std::mutex> g(St().Lock());
  return St().Generation();
}

std::vector<ControlChange> ControlLog() {
  std::lock_guard<std::mutex> g(Changes().mu);
  return Changes().changes;
}

void ClearControlLog() {
  std::lock_guard<std::mutex> g(Changes().mu);
  Changes().changes.clear();
}

namespace automation {

namespace {

// Drops mnemonic marks: \"&OK\" becomes \"OK\" and \"A&&B\" becomes \"A&B\". An ampersand at the
// very end stays.
std::string StripAmp(const std::string& s) {
  std::string o;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&' && i + 1 < s.size() && s[i + 1] != '&') continue;
    o += s[i];
  }
  return o;
}

// Whether a mouse could reach the control: it and its windows are visible and enabled.
bool Reachable(HWND h) {
  ControlInfo c;
  if (!DescribeControl(h, &c)) return false;
  if (!c.visible || !c.enabled) return false;
  HWND top = GetAncestor(h, GA_ROOT);
  return top && IsWindowEnabled(top);
}

// The thread's keyboard focus for input aimed at the window `top`.
HWND FocusFor(HWND top) {
  std::lock_guard<std::mutex> g(St().Lock());
  WindowRef w = St().FindLocked(top);
  if (!w) return nullptr;
  // The focus belongs to the thread, which may own several windows. It counts only when it lies
  // under the same root as `top`; otherwise the key goes to `top` itself.
  HWND f = St().QueueLocked(w->thread).focus;
  WindowRef fw = St().FindLocked(f);
  if (fw && RootLocked(f) == RootLocked(top)) return f;
  return top;
}

}  // namespace

bool WaitUntil(const std::function<bool()>& pred, DWORD timeoutMs, DWORD pollMs) {
  auto& s = Scheduler::Get();
  avplat::Nanos deadline = s.Now() + (avplat::Nanos)timeoutMs * avplat::kNsPerMs;
  for (;;) {
    // Read before the predicate runs, so a change that happens during the check already differs
    // from `seen` when the wait begins.
    uint64_t seen = ChangeCount();
    // Tested before the deadline, so a time-out of 0 still checks once. It runs without the
    // machine lock, which lets it call the snapshot functions.
    if (pred()) return true;
    avplat::Nanos now = s.Now();
    if (now >= deadline) return false;
    // With a time-out of 250 and a poll of 100 the steps are 100, 100 and 50 when no window
    // changes. A poll of 0 is raised to 1 ms so the loop cannot spin without time passing.
    avplat::Nanos step = std::min<avplat::Nanos>(deadline - now, (avplat::Nanos)std::max<DWORD>(pollMs, 1) * avplat::kNsPerMs);
    std::unique_lock<std::mutex> lock(St().Lock());
    Station::ChangeWait change(seen);
    St().WatchLocked(&change);
    avplat::Waitable* objs[] = {&change};
    s.WaitLocked(lock, objs, false, step, false, "a change of the windows");
    // `change` lives in this loop's scope, so the station must let go of it before the scope ends.
    St().UnwatchLocked(&change);
  }
}

HWND WaitForWindow(const std::string& title, DWORD timeoutMs) {
  HWND found = nullptr;
  // As a user sees windows: the first visible one of that title, topmost first.
  WaitUntil(
      [&] {
        // Continues after each hidden match, so a hidden window does not mask a visible one with
        // the same title.
        for (HWND h = FindWindowA(nullptr, title.c_str()); h; h = FindWindowExA(nullptr, h, nullptr, title.c_str()))
          if (IsWindowVisible(h)) {
            found = h;
            return true;
          }
        return false;
      },
      timeoutMs, 10);
  return found;
}

HWND Control(HWND top, int id) {
  WindowInfo wi;
  if (!DescribeWindow(top, &wi)) return nullptr;
  // The first match in snapshot order wins when ids repeat. Property pages are passed over because
  // a page's own id may equal that of a control.
  for (auto& c : wi.controls)
    if (c.id == id && c.kind != "dialog") return c.hwnd;
  return nullptr;
}

HWND ControlByText(HWND top, const std::string& text) {
  WindowInfo wi;
  if (!DescribeWindow(top, &wi)) return nullptr;
  // Every kind of control is compared, so a label that comes earlier with the same text is
  // returned before a button.
  for (auto& c : wi.controls)
    if (IEquals(StripAmp(c.text), StripAmp(text))) return c.hwnd;
  return nullptr;
}

std::string Text(HWND h) {
  ControlInfo c;
  if (DescribeControl(h, &c)) return c.text;
  WindowInfo w;
  return DescribeWindow(h, &w) ? w.title : "";
}

// For a handle that names no window the result is a default ControlInfo, with a null handle and an
// empty kind.
ControlInfo Info(HWND h) {
  ControlInfo c;
  DescribeControl(h, &c);
  return c;
}

bool Click(HWND h) {
  if (!Reachable(h)) return false;
  ControlInfo c = Info(h);
  if (c.kind == "tab") return false;  // a tab is clicked by PickComboIndex (its index)
  return PostMessageA(h, BM_CLICK, 0, 0);
}

bool PickComboIndex(HWND h, int index) {
  if (!Reachable(h)) return false;
  ControlInfo c = Info(h);
  // The snapshot lists items for combo boxes, list boxes and tabs; a control without items refuses
  // every index.
  if (index < 0 || index >= (int)c.items.size()) return false;
  return PostMessageA(h, WM_PICK_INTERNAL, (WPARAM)index, 0);
}

bool PickComboEntry(HWND h, const std::string& entry) {
  ControlInfo c = Info(h);
  for (size_t i = 0; i < c.items.size(); ++i)
    if (IEquals(c.items[i], entry)) return PickComboIndex(h, (int)i);
  return false;
}

bool Type(HWND h, const std::string& text) {
  if (!Reachable(h)) return false;
  // One message per byte. The unsigned cast keeps a byte such as 0xE9 from being sign-extended in
  // the WPARAM. The edit applies its own limits later, so true does not mean that the text was
  // accepted.
  for (char ch : text) PostMessageA(h, WM_CHAR, (WPARAM)(unsigned char)ch, 0);
  return true;
}

bool PressKey(HWND top, int vk) {
  HWND target = FocusFor(top);
  if (!target) return false;
  return PostMessageA(target, WM_KEYDOWN, (WPARAM)vk, 1);
}

bool SystemCommand(HWND top, UINT command) {
  if (!IsWindow(top) || !IsWindowEnabled(top)) return false;
  // The system's own commands carry state in their low four bits; a program's are exact.
  UINT item = command >= 0xF000 ? (command & 0xFFF0) : command;
  // The masked value is just for this lookup: 0xF063 is looked up as 0xF060, while the post below
  // carries the command unchanged.
  if (!SystemMenuOffers(top, item)) return false;
  return PostMessageA(top, WM_SYSCOMMAND, command, 0);
}

bool CloseBox(HWND top) { return SystemCommand(top, SC_CLOSE); }

bool AnswerMessageBox(const std::string& text, int answer, DWORD timeoutMs) {
  HWND box = nullptr, button = nullptr;
  bool ok = WaitUntil(
      [&] {
        for (auto& w : TopLevelWindows()) {
          if (!w.messageBox || !w.visible) continue;
          bool match = false;
          // Icons and buttons have other kinds, so a box is recognised by its message text alone,
          // with case respected.
          for (auto& c : w.controls)
            if (c.kind == "static" && c.text.find(text) != std::string::npos) match = true;
          if (!match) continue;
          box = w.hwnd;
          // A box without that button ends the wait too, and the function then returns false
          // instead of waiting for another box.
          button = Control(box, answer);
          return true;
        }
        return false;
      },
      timeoutMs, 10);
  if (!ok || !button) return false;
  return Click(button);
}

// A handle that names no window to begin with succeeds at once.
bool WaitForGone(HWND h, DWORD timeoutMs) {
  return WaitUntil([&] { return !IsWindow(h); }, timeoutMs, 10);
}

}  // namespace automation

}  // namespace avuser
