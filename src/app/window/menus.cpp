// The menu bar and the About notice.
#include "window/adapt_window.h"

#include "app.h"
#include "notices/notice.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>

namespace tovra::app {

void AdaptWindow::build_menu() {
#ifndef Q_OS_MACOS
  // The theme has no rule for a menu bar inside the window (macOS shows its
  // own), so the platform's light bar would carry the theme's light text.
  menuBar()->setStyleSheet(
      QStringLiteral("QMenuBar { background: #202020; } QMenuBar::item { background: transparent; padding: 5px 10px; }"
                     " QMenuBar::item:selected { background: #714029; }"));
#endif
  QMenu* file = menuBar()->addMenu(QStringLiteral("File"));
  QAction* create = file->addAction(QStringLiteral("New project"));
  create->setShortcut(QKeySequence::New);
  connect(create, &QAction::triggered, this, [this] { new_project(); });
  QAction* open = file->addAction(QStringLiteral("Open project…"));
  open->setShortcut(QKeySequence::Open);
  connect(open, &QAction::triggered, this, [this] { open_project(); });
  QAction* save = file->addAction(QStringLiteral("Save project copy…"));
  save->setShortcut(QKeySequence::Save);
  connect(save, &QAction::triggered, this, [this] { save_project(); });
  file->addSeparator();
  QAction* deliverables = file->addAction(QStringLiteral("Export deliverables…"));
  connect(deliverables, &QAction::triggered, this, [this] { export_deliverables(); });
  QAction* resume = file->addAction(QStringLiteral("Resume a run…"));
  connect(resume, &QAction::triggered, this, [this] { choose_run_to_resume(); });
  // Disabled while a job runs; "API settings…" stays out of this list and
  // ignores requests while busy instead.
  project_actions = {create, open, save, deliverables, resume};
  file->addSeparator();
  QAction* keys = file->addAction(QStringLiteral("API settings…"));
  connect(keys, &QAction::triggered, this, [this] { configure_keys(); });

  QMenu* help = menuBar()->addMenu(QStringLiteral("Help"));
  QAction* about_entry = help->addAction(QStringLiteral("About Tovra Vorid"));
  connect(about_entry, &QAction::triggered, this, [this] { about(); });
}

void AdaptWindow::about() {
  notices::notice(this, QStringLiteral("About Tovra Vorid"),
                  QStringLiteral("Tovra Vorid %1\n%2\n\nCampaign adaptation, localization and individual revisions.")
                      .arg(QString::fromUtf8(VERSION), QString::fromUtf8(SUITE)));
}

}  // namespace tovra::app
