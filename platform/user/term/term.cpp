// The terminal back-end: a snapshot of the windows rendered as text, drawn with ncurses.
#include "term.h"

#include <commctrl.h>
#include <curses.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace avuser::term {

namespace {

namespace ua = avuser::automation;

// Renders a snapshot of one window as lines of text and runs a thread that shows them with ncurses
// and turns terminal keys into key presses for that window. Loop polls: it reads the change count,
// asks Shown for the window, and redraws through Render and its Canvas only when the count differs
// from the last one drawn. Keys go to the window chosen in the same pass. StartDisplay and
// StopDisplay steer the thread through g_run.
std::string StripAmp(const std::string& s) {
  std::string o;
  for (size_t i = 0; i < s.size(); ++i) {
    // A single '&' is dropped, a doubled one stands for itself, and one at the very end is kept:
    // "&Start" gives "Start", "A&&B" gives "A&B".
    if (s[i] == '&' && i + 1 < s.size()) {
      if (s[i + 1] == '&') o += '&', ++i;
      continue;
    }
    o += s[i];
  }
  return o;
}

struct Canvas {
  int cols, rows;
  std::vector<std::string> lines;
  Canvas(int c, int r) : cols(c), rows(r), lines((size_t)r, std::string((size_t)c, ' ')) {}
  void Put(int x, int y, const std::string& s, int maxLen = 1 << 20) {
    if (y < 0 || y >= rows) return;
    // Clips cell by cell, so callers may draw partly outside the canvas; a negative x loses only
    // the leading characters.
    for (int i = 0; i < (int)s.size() && i < maxLen; ++i)
      if (x + i >= 0 && x + i < cols) lines[(size_t)y][(size_t)(x + i)] = s[(size_t)i];
  }
  void Box(int x, int y, int w, int h, const std::string& title) {
    if (w < 2 || h < 2) return;
    Put(x, y, "+" + std::string((size_t)w - 2, '-') + "+");
    for (int i = 1; i < h - 1; ++i) {
      Put(x, y + i, "|");
      Put(x + w - 1, y + i, "|");
    }
    Put(x, y + h - 1, "+" + std::string((size_t)w - 2, '-') + "+");
    if (!title.empty()) Put(x + 2, y, " " + title.substr(0, (size_t)std::max(0, w - 6)) + " ");
  }
  // Text wrapped at word boundaries into a w x h area; "\n" breaks lines.
  void Text(int x, int y, int w, int h, const std::string& text) {
    int row = 0;
    std::string line;
    // The row advances even when the line is empty, which is how "\n\n" leaves a blank row. A word
    // longer than w is cut here, not split.
    auto flush = [&] {
      if (row < h) Put(x, y + row, line, w);
      ++row;
      line.clear();
    };
    size_t i = 0;
    while (i < text.size() && row < h) {
      if (text[i] == '\n') {
        flush();
        ++i;
        continue;
      }
      size_t j = i;
      while (j < text.size() && text[j] != ' ' && text[j] != '\n') ++j;
      std::string word = text.substr(i, j - i);
      // The 1 is the joining space: with w = 10, "Please" and "wait" would need 11, so "wait"
      // starts the next row.
      if (!line.empty() && (int)(line.size() + 1 + word.size()) > w) flush();
      if (!line.empty()) line += ' ';
      line += word;
      i = j;
      while (i < text.size() && text[i] == ' ') ++i;
    }
    if (!line.empty()) flush();
  }
};

}  // namespace

std::vector<std::string> Render(const WindowInfo& w, int cols, int rows) {
  Canvas c(cols, rows);
  int dluW = std::max<int>(1, w.rect.right - w.rect.left), dluH = std::max<int>(1, w.rect.bottom - w.rect.top);
  // A character cell is 4 x 8 dialog units; a box that is too big is scaled to fit.
  int boxW = std::min(cols, dluW / 4 + 2), boxH = std::min(rows, dluH / 8 + 3);
  int x0 = (cols - boxW) / 2, y0 = std::max(0, (rows - boxH) / 2);
  std::string title = w.title + (w.enabled ? "" : " (disabled)");
  c.Box(x0, y0, boxW, boxH, title);
  if (w.rect.right > w.rect.left) c.Put(x0 + boxW - 4, y0, "[x]");
  // Multiplies before dividing to keep precision. For a window 200 units wide on 80 columns, boxW
  // is 52 and x0 is 14, so unit 10 lands on column 15 + 10 * 50 / 200 = 17.
  auto X = [&](int dlu) { return x0 + 1 + dlu * (boxW - 2) / dluW; };
  // With boxH - 3 the window's bottom edge maps to the last row inside the border.
  auto Y = [&](int dlu) { return y0 + 1 + dlu * (boxH - 3) / dluH; };
  for (const ControlInfo& ci : w.controls) {
    if (!ci.visible || ci.kind == "dialog" || ci.kind == "tooltip") continue;
    int x = X(ci.rect.left), y = Y(ci.rect.top);
    int cw = std::max(1, X(ci.rect.right) - x), ch = std::max(1, Y(ci.rect.bottom) - y);
    std::string text = StripAmp(ci.text);
    std::string mark = ci.focused ? ">" : " ";
    std::string dim = ci.enabled ? "" : "~";
    if (ci.kind == "push" || ci.kind == "default") {
      std::string b = ci.kind == "default" ? "[<" + text + ">]" : "[ " + text + " ]";
      c.Put(x, y, (ci.focused ? ">" : "") + dim + b);
    } else if (ci.kind == "check") {
      c.Put(x, y, mark + (ci.check ? "[x] " : "[ ] ") + dim + text, cw + 2);
    } else if (ci.kind == "radio") {
      c.Put(x, y, mark + (ci.check ? "(*) " : "( ) ") + dim + text, cw + 2);
    } else if (ci.kind == "group") {
      c.Box(x, y, cw, std::max(2, ch), text);
    } else if (ci.kind == "edit") {
      std::string f = text.substr(0, (size_t)std::max(0, cw - 2));
      c.Put(x, y, mark + "[" + f + std::string((size_t)std::max(0, cw - 2 - (int)f.size()), '_') + "]");
    } else if (ci.kind == "combo" || ci.kind == "list") {
      std::string f = ci.selected >= 0 && ci.selected < (int)ci.items.size() ? ci.items[(size_t)ci.selected] : "";
      f = f.substr(0, (size_t)std::max(0, cw - 4));
      c.Put(x, y, mark + "[" + f + std::string((size_t)std::max(0, cw - 4 - (int)f.size()), ' ') + " v]");
    } else if (ci.kind == "progress") {
      // Seven cells go to the brackets and the percentage. With a range of 0 to 100, pos 50 and cw
      // 27, barW is 20 and 10 cells are filled; rounding down leaves the bar short of full until
      // pos reaches high.
      int span = std::max(1, ci.high - ci.low), barW = std::max(1, cw - 7);
      int filled = (ci.pos - ci.low) * barW / span;
      char pct[8];
      snprintf(pct, sizeof pct, " %3d%%", (ci.pos - ci.low) * 100 / span);
      c.Put(x, y, "[" + std::string((size_t)filled, '#') + std::string((size_t)(barW - filled), '.') + "]" + pct);
    } else if (ci.kind == "tab") {
      std::string t;
      for (size_t i = 0; i < ci.items.size(); ++i)
        t += (int)i == ci.selected ? "[" + ci.items[i] + "]" : " " + ci.items[i] + " ";
      c.Put(x, y, mark + t, cw + 1);
    } else if (ci.kind == "icon") {
      c.Put(x, y, "(i)");
    } else {
      c.Text(x, y, cw, ch, dim + text);
    }
  }
  return c.lines;
}

namespace {

std::atomic<bool> g_run{false};
std::thread g_thread;

// The window the terminal shows: the foreground window when it is visible, else the
// topmost visible one.
bool Shown(WindowInfo* out, std::vector<WindowInfo>* all) {
  *all = TopLevelWindows();
  // What remains in *all also feeds Loop's window count and F6, so hidden windows and tooltips are
  // left out of both.
  all->erase(std::remove_if(all->begin(), all->end(),
                            [](const WindowInfo& w) { return !w.visible || w.className == TOOLTIPS_CLASSA; }),
             all->end());
  if (all->empty()) return false;
  for (auto& w : *all)
    if (w.foreground) {
      *out = w;
      return true;
    }
  *out = all->front();
  return true;
}

void Key(HWND top, int vk) { ua::PressKey(top, vk); }

void Loop() {
  initscr();
  cbreak();
  noecho();
  keypad(stdscr, TRUE);
  set_escdelay(25);
  // getch gives ERR after 50 ms without a key, so the loop comes back to test g_run and the change
  // count.
  timeout(50);
  curs_set(0);
  uint64_t drawn = ~0ull;
  while (g_run) {
    // Read before the snapshot: a change that lands between the two is drawn on the next pass
    // instead of being missed.
    uint64_t now = ChangeCount();
    WindowInfo w;
    std::vector<WindowInfo> all;
    bool any = Shown(&w, &all);
    if (now != drawn) {
      drawn = now;
      erase();
      int rows = LINES, cols = COLS;
      if (any) {
        auto lines = Render(w, cols, rows - 1);
        for (int i = 0; i < (int)lines.size(); ++i) mvaddnstr(i, 0, lines[(size_t)i].c_str(), cols);
      } else {
        mvaddstr(rows / 2, std::max(0, cols / 2 - 10), "(no windows are open)");
      }
      std::string status = "Tab move  Enter OK  Esc cancel  Space press  F4 close  F6 next window";
      if (all.size() > 1) status += "  (" + std::to_string(all.size()) + " windows)";
      mvaddnstr(rows - 1, 0, status.c_str(), cols);
      refresh();
    }
    int ch = getch();
    if (ch == ERR || !any) continue;
    HWND top = w.hwnd;
    switch (ch) {
      case '\t': Key(top, VK_TAB); break;
      case KEY_BTAB:
        // Shift is held for 100 ms of real time after the Tab goes out, so that it still reads as
        // down when the dialog handles the key.
        SetKeyDown(VK_SHIFT, true);
        Key(top, VK_TAB);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SetKeyDown(VK_SHIFT, false);
        break;
      case '\n':
      case '\r':
      case KEY_ENTER: Key(top, VK_RETURN); break;
      case 27: Key(top, VK_ESCAPE); break;
      case ' ': Key(top, VK_SPACE); break;
      case KEY_LEFT: Key(top, VK_LEFT); break;
      case KEY_RIGHT: Key(top, VK_RIGHT); break;
      case KEY_UP: Key(top, VK_UP); break;
      case KEY_DOWN: Key(top, VK_DOWN); break;
      case KEY_BACKSPACE:
      case 127: Key(top, VK_BACK); break;
      case KEY_F(4): ua::CloseBox(top); break;
      case KEY_F(6):
        // Raises the bottom window, so repeated presses go round: from A, B, C the order is C, B,
        // A.
        if (all.size() > 1) SetForegroundWindow(all.back().hwnd);
        break;
      default:
        // Virtual-key codes of letters and digits equal their upper-case ASCII codes: 'a' (97)
        // becomes 65. Other characters are ignored.
        if (ch >= 'a' && ch <= 'z') Key(top, ch - 32);
        else if ((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) Key(top, ch);
    }
    drawn = ~0ull;  // the key may change what is shown
  }
  endwin();
}

}  // namespace

void StartDisplay() {
  // A second start is ignored. The assignment below needs a g_thread that is not joinable, which
  // the join in StopDisplay ensures before a restart.
  if (g_run.exchange(true)) return;
  g_thread = std::thread(Loop);
}

void StopDisplay() {
  if (!g_run.exchange(false)) return;
  // Waits until Loop has seen the flag and called endwin, so the terminal is restored on return.
  if (g_thread.joinable()) g_thread.join();
}

}  // namespace avuser::term
