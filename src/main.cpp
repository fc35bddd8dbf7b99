// Vellumark: a desktop sticky-notes program.
#include <unistd.h>

#include <cstdio>

#include "app/app.h"

int main() {
  const int status = vellumark::app::run();
  // Command tasks may still wait on the main loop, which has ended: leave without unwinding them.
  // Every change is committed in its own transaction, so nothing written is lost.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
