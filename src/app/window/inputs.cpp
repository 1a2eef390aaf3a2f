// The sidebar of job inputs.
#include "window/adapt_window.h"

#include <QBoxLayout>

namespace tovra::app {

// The sections (master, artwork, direction, formats, languages, quality and
// output) come with the workspace inputs; until then the pane stays empty.
void AdaptWindow::build_sidebar(QBoxLayout* layout) { layout->addStretch(); }

}  // namespace tovra::app
