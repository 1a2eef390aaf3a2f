// The project lifecycle: new, open, save a copy, the output folder.
#include "window/adapt_window.h"

namespace tovra::app {

// Connected to the File menu and the header; each does its work once the
// project lifecycle lands.
void AdaptWindow::new_project() {}
void AdaptWindow::open_project() {}
void AdaptWindow::save_project() {}
void AdaptWindow::open_output() {}

}  // namespace tovra::app
