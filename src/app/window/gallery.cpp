// The gallery of result cards and batch runs.
#include "window/adapt_window.h"

namespace tovra::app {

// The cards, their layout in columns and the batch start come with the
// gallery; these hooks keep the frame's wiring in place until then.
void AdaptWindow::generate_all() {}
void AdaptWindow::rebuild_gallery() {}
void AdaptWindow::relayout() {}

bool AdaptWindow::eventFilter(QObject* watched, QEvent* event) { return QMainWindow::eventFilter(watched, event); }

}  // namespace tovra::app
