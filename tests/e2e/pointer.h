// The display's one pointer, driven as a user's mouse: through the X server's test extension, so
// that the windows receive real button and motion events. Main thread only.
#pragma once

namespace vellumark::pointer {

// Moves the pointer to (x, y) on the screen, physical pixels.
void move_to(int x, int y);
// Presses (true) or releases (false) the first button.
void press(bool down);
// Whether this process holds the pointer, as a window being dragged does.
bool grabbed();

}  // namespace vellumark::pointer
