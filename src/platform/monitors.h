// The desktop's monitors, in logical pixels.
#pragma once

namespace platform {

// Whether the rectangle shows at least partly on some monitor. REQUIRES: main thread.
bool intersects_a_monitor(int x, int y, int width, int height);

}  // namespace platform
