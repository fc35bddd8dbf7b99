// Vellumark: a desktop sticky-notes program.
#include "app/app.h"

// run() never returns: it ends the process itself once the last window has closed, with _exit and
// without destroying anything a command still running could reach. Committed changes stay in
// notes.db; a change cut off mid-way is undone by SQLite's journal.
int main() { vellumark::app::run(); }
