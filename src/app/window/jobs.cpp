// Background jobs: starting, stopping and ending them.
#include "window/adapt_window.h"

namespace tovra::app {

// "Stop after current step": sets the running job's cancellation flag once
// background jobs land.
void AdaptWindow::cancel() {}

}  // namespace tovra::app
