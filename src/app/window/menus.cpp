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
  QAction* share = file->addAction(QStringLiteral("Share proof…"));
  connect(share, &QAction::triggered, this, [this] { share_proof(); });
  QAction* import = file->addAction(QStringLiteral("Import client decisions…"));
  connect(import, &QAction::triggered, this, [this] { import_client_decisions(); });
  client_review.revise = file->addAction(QStringLiteral("Revise from comments"));
  client_review.revise->setEnabled(false);
  connect(client_review.revise, &QAction::triggered, this, [this] { revise_from_comments(); });
  // Disabled while a job runs; "API settings…" stays out of this list and
  // ignores requests while busy instead.
  project_actions = {create, open, save, deliverables, resume, share, import};
  file->addSeparator();
  QAction* keys = file->addAction(QStringLiteral("API settings…"));
  connect(keys, &QAction::triggered, this, [this] { configure_keys(); });

  QMenu* view = menuBar()->addMenu(QStringLiteral("View"));
  safe_zones_action = view->addAction(QStringLiteral("Show safe zones"));
  safe_zones_action->setCheckable(true);
  safe_zones_action->setChecked(settings.value(QString::fromUtf8(SAFE_ZONES_SETTING), false).toBool());
  safe_zones_action->setToolTip(
      QStringLiteral("Shade where the chosen placements draw their own buttons, on the cards and the master (on "
                     "screen only)"));
  connect(safe_zones_action, &QAction::toggled, this, [this](bool shown) {
    settings.setValue(QString::fromUtf8(SAFE_ZONES_SETTING), shown);
    refresh_safe_zones();
  });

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
