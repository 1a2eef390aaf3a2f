#pragma once

#include "dialogs/credentials_dialog.h"
#include "project/project.h"
#include "records/cancellation.h"
#include "records/result_record.h"
#include "window/card_identity.h"

#include <QList>
#include <QMainWindow>
#include <QSettings>
#include <QVariant>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QAction;
class QBoxLayout;
class QGridLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSplitter;
class QThreadPool;
class QWidget;

namespace tovra::app {

class Job;
class ResultCard;

using dialogs::Credentials;

/// The settings scope: the organisation without the year, on purpose.
inline constexpr auto SETTINGS_ORGANISATION = "Tovra Creative Studio";
inline constexpr auto SETTINGS_APPLICATION = "Tovra Vorid 2026";
/// The one setting: the last output folder.
inline constexpr auto OUTPUT_SETTING = "output";

/// "Pictures/Tovra Vorid Outputs" in the user's home folder (not created).
QString default_output_folder();

/// The main window: a header bar, the sidebar of inputs beside the canvas
/// with the gallery, progress, status line and action row, and the menus.
/// It owns the live project, the results and the credentials; all of its
/// state belongs to the GUI thread, and work leaves it only as jobs on the
/// one-thread `pool`.
///
/// The implementation is split by concern: frame.cpp (construction, frame,
/// layout helpers), menus.cpp, and one file per later concern (inputs,
/// lifecycle, jobs, gallery, copy workflow, credentials).
class AdaptWindow : public QMainWindow {
  Q_OBJECT
public:
  explicit AdaptWindow(QWidget* parent = nullptr);
  ~AdaptWindow() override;

  /// Appends a numbered section heading: a badge ("01") and a title.
  static void section(QBoxLayout* layout, const QString& number, const QString& title);
  /// Appends a one-pixel separator with 5 pixels of space on either side.
  static void divider(QBoxLayout* layout);

  /// The stored "output" setting, or `default_output_folder()`.
  QString saved_output_folder() const;

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void build();
  void build_menu();
  void about();

  // Sidebar contents (inputs.cpp).
  void build_sidebar(QBoxLayout* layout);
  // Credentials (credentials.cpp).
  static Credentials load_credentials();

  // Handlers of the frame's buttons and menus, each filled in by its own
  // concern's file.
  void new_project();      // lifecycle.cpp
  void open_project();     // lifecycle.cpp
  void save_project();     // lifecycle.cpp
  void open_output();      // lifecycle.cpp
  void cancel();           // jobs.cpp
  void generate_all();     // gallery.cpp
  void rebuild_gallery();  // gallery.cpp
  void relayout();         // gallery.cpp
  void configure_keys();   // copy_workflow.cpp

  // State (see the table in the class comment of each concern).
  QSettings settings;
  Credentials credentials;
  core::Project project;
  std::map<CardIdentity, records::ResultRecord> results;
  std::map<CardIdentity, core::Project> result_projects;
  /// Insertion-ordered: the gallery's display order.
  std::vector<std::pair<CardIdentity, ResultCard*>> cards;
  std::set<CardIdentity> pending_cards;
  std::set<CardIdentity> active_cards;
  bool busy = false;
  bool dirty = false;
  /// True while the program fills controls: their change signals mean nothing.
  bool loading = true;
  /// Replaced by a fresh flag at every job start; the job holds a share.
  std::shared_ptr<records::CancellationEvent> cancelled;
  QThreadPool* pool = nullptr;
  Job* job = nullptr;
  QString last_run;
  std::optional<core::Project> batch_project;
  /// Gallery columns of the last layout; 0 forces the next layout.
  int columns = 0;
  std::map<std::string, int> batch_counts;
  QString format_notice;
  std::function<void(const QVariant&)> success_callback;
  CardIdentity revision_identity;
  QList<QAction*> project_actions;

  // Widgets of the frame.
  QSplitter* splitter = nullptr;
  QWidget* sidebar = nullptr;
  QPushButton* open_button = nullptr;
  QPushButton* save_button = nullptr;
  QPushButton* keys_button = nullptr;
  QLabel* count = nullptr;
  QScrollArea* gallery_scroll = nullptr;
  QWidget* gallery = nullptr;
  QGridLayout* grid = nullptr;
  QProgressBar* progress = nullptr;
  QLabel* status = nullptr;
  QPushButton* reveal = nullptr;
  QPushButton* cancel_button = nullptr;
  QPushButton* generate = nullptr;
};

}  // namespace tovra::app
