// The terminal back-end: the simulated machine's top-level windows drawn in a terminal
// with ncurses, as boxes with their controls, operated from the keyboard (Tab and
// Shift+Tab move, Enter presses the default button, Escape cancels, Space presses, arrows
// move in a group or a list, F6 switches windows, F4 is the close box). Works in an
// 80 x 24 terminal and larger; redraws whenever the windows change.
#pragma once
#include <string>
#include <vector>

#include "platform/user.h"

namespace avuser::term {

// Draws the window into `rows` lines of `cols` characters (the box scaled from dialog
// units to fit). The focused control is marked with '>' ... '<'.
std::vector<std::string> Render(const WindowInfo& w, int cols, int rows);

// Starts drawing on the process's terminal (a thread of its own, not a machine thread, so
// it never holds the virtual clock back) until StopDisplay.
void StartDisplay();
void StopDisplay();

}  // namespace avuser::term
