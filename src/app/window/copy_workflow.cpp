// The copy and direction workflow, and the API settings dialog.
#include "window/adapt_window.h"

namespace tovra::app {

// Opens the API settings dialog once credentials land.
void AdaptWindow::configure_keys() {}

}  // namespace tovra::app
