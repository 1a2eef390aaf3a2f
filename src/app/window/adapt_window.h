#pragma once

#include "dialogs/credentials_dialog.h"
#include "generation/formats.h"
#include "jobs/job.h"
#include "project/project.h"
#include "records/request_options.h"
#include "records/result_record.h"
#include "recovery/forecast.h"
#include "recovery/resume.h"
#include "deliverables.h"
#include "selection.h"
#include "window/card_identity.h"
#include "window/client_review.h"
#include "window/gallery_state.h"
#include "window/job_state.h"
#include "window/sidebar_inputs.h"

#include <QList>
#include <QMainWindow>
#include <QSettings>

#include <any>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QCloseEvent;
class QResizeEvent;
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

namespace widgets {
class ResultCard;
}  // namespace widgets
namespace dialogs {
class TranslationsDialog;
}  // namespace dialogs

using dialogs::Credentials;

/// The settings scope: the organisation without the year, on purpose.
inline constexpr auto SETTINGS_ORGANISATION = "Tovra Creative Studio";
inline constexpr auto SETTINGS_APPLICATION = "Tovra Vorid 2026";
/// The last output folder.
inline constexpr auto OUTPUT_SETTING = "output";
/// How many formats a batch generates at once (1 to 4): a choice about the
/// key's quota, so it belongs to the machine, not to the project file.
inline constexpr auto PARALLEL_SETTING = "parallel_requests";
/// Whether candidates' text is read back before review: it adds a request
/// per candidate, a choice about spend like the one above.
inline constexpr auto TEXT_CHECK_SETTING = "text_check";
/// "Show safe zones" in the View menu: how the user likes to look at
/// results, so it belongs to the machine, not to the project file.
inline constexpr auto SAFE_ZONES_SETTING = "show_safe_zones";
inline constexpr auto DELIVERY_SETTING = "delivery_speed";
/// The filter of every image file dialog.
inline constexpr auto IMAGE_FILTER = "Images (*.png *.jpg *.jpeg *.webp *.tif *.tiff)";
inline constexpr auto PROJECT_FILTER = "Tovra Vorid project (*.tovraadapt.json)";
inline constexpr auto PROJECT_ENDING = ".tovraadapt.json";

/// "Pictures/Tovra Vorid Outputs" in the user's home folder (not created).
QString default_output_folder();

/// The estimate's words for a forecast: "About $… · up to $… with every correction".
QString estimate_text(const recovery::CostForecast& forecast);

/// The main window: a header bar, the sidebar of inputs beside the canvas
/// with the gallery, progress, status line and action row, and the menus.
/// It owns the live project, the results and the credentials; all of its
/// state belongs to the GUI thread, and work leaves it only as jobs on the
/// one-thread pool.
///
/// The implementation is split by concern, one .cpp each: frame.cpp
/// (construction, frame, layout helpers), menus.cpp, inputs.cpp (the
/// sidebar and its read-outs), lifecycle.cpp (projects, master, artwork,
/// output folder, closing), jobs.cpp (starting, stopping and ending jobs,
/// errors), gallery.cpp (cards, batches, revisions, progress),
/// copy_workflow.cpp (key, direction and copy detection, review),
/// deliverables.cpp (exporting a run's images for delivery), client_proof.cpp
/// (the client's proof and the decisions that come back).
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

  // Read-outs of the sidebar (inputs.cpp).
  std::vector<std::string> selected_languages() const;
  records::RequestOptions options() const;
  /// Checked presets at their native size, then the custom size; throws the
  /// product rules' errors for a size no supported ratio matches.
  std::vector<generation::Target> targets() const;

  // The project lifecycle (lifecycle.cpp); public so the application can
  // open a project it was given.
  void mark_dirty();
  core::Project capture();
  void apply_project(const core::Project& given);
  void new_project();
  void open_project();
  /// Opens `path` as File > Open project does after its dialog.
  void open_project_file(const QString& path);
  bool save_project();
  void load_master(const QString& path);
  void set_asset(const std::string& name, const QString& path);
  std::filesystem::path output_path() const;
  bool discard_allowed();

  /// Replaces every stored key in `text` by "[redacted]" (jobs.cpp).
  QString redact(const QString& text) const;
  /// The redacted text: its first line in the status line, all of it in a
  /// "Needs attention" notice.
  void show_error(const QString& text);

  // Read-only views for tests and tools.
  const core::Project& live_project() const { return project; }
  bool is_busy() const { return job_state.busy; }
  QString status_text() const;
  bool is_dirty() const { return dirty; }
  const GalleryState& gallery_view() const { return gallery_state; }
  const SidebarInputs& inputs_view() const { return inputs; }
  const Credentials& credentials_view() const { return credentials; }

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

private:
  void build();
  void build_menu();
  void about();

  // The sidebar (inputs.cpp).
  void build_sidebar(QBoxLayout* layout);
  QPushButton* ratio_tile(const std::string& key);
  /// The sidebar's selection as a project stores it.
  services::Selection current_selection() const;
  void copy_status();
  /// Starts a fresh cost forecast of the selection in the background; the
  /// label follows when it is ready, unless a newer one was asked for.
  void refresh_estimate();
  /// Shows what the run or revision folder's requests cost.
  void show_estimate(const QString& text);
  void show_batch_cost(const QString& what, const std::filesystem::path& folder);

  // The project lifecycle (lifecycle.cpp).
  void choose_master();
  void choose_asset(const std::string& name);
  void choose_output();
  void open_file(const QString& path);
  void open_output();
  void show_asset(const std::string& name, const std::string& path);

  // Background jobs (jobs.cpp).
  /// Work that reads the job's own cancellation flag.
  using CancellableWork = std::function<std::any(const records::ProgressFunction& report,
                                                 const std::shared_ptr<records::CancellationEvent>& cancelled)>;
  void start_job(CancellableWork work, std::function<void(const std::any&)> on_success, const QString& message,
                 const std::vector<CardIdentity>& pending = {});
  void job_succeeded(const std::any& result);
  void job_failed(const QString& text);
  void job_finished();
  void cancel();
  void finish_activity();
  void set_status(const QString& text);

  // The gallery, batches and revisions (gallery.cpp).
  void selection_changed();
  void rebuild_gallery();
  void relayout();
  void generate_all();
  void start_batch(const std::vector<generation::Target>& targets, const std::vector<std::string>& languages,
                   const std::string& retry_direction = {});
  void request_card(widgets::ResultCard* card);
  void on_progress(int done, int total, const records::ResultRecord& record);
  void on_stage(const records::ResultRecord& record);
  QString batch_summary() const;
  void batch_done(const std::filesystem::path& run_folder);
  void revision_done(const records::ResultRecord& record);

  // Ad placements and their safe zones (placements.cpp).
  /// The "Placements" button and its hidden panel of a box per placement.
  QPushButton* build_placements(QBoxLayout* layout);
  /// The ticked placements' keys, in catalogue order.
  std::vector<std::string> chosen_placements() const;
  /// Ticks the project's placements (while loading).
  void show_placements(const std::vector<std::string>& keys);
  /// Shades each card's and the master well's safe zone while "Show safe
  /// zones" is on, and clears them when it is off.
  void refresh_safe_zones();

  // Resuming a run that ended early (resume.cpp).
  void build_resume(QBoxLayout* status_row);
  void choose_run_to_resume();
  /// Plans and prices resuming `folder` in the background, then offers
  /// "Resume" with the estimate showing what is left.
  void offer_resume(const std::filesystem::path& folder);
  void resume_planned();

  // Deliverables of a finished run (deliverables.cpp).
  void export_deliverables();
  void deliverables_ready(const services::ExportReport& report, const QString& folder);

  // The client's proof and its answer (client_proof.cpp).
  std::filesystem::path proof_run(const QString& title);
  void share_proof();
  void import_client_decisions();
  void show_client_decisions();
  void revise_from_comments();

  // Key, direction and copy (copy_workflow.cpp).
  void configure_keys();
  /// Makes the Vertex access of `model_provider` (one access token for the whole
  /// session); a failure leaves none and, with `report`, is shown.
  void connect_provider(bool report);
  void refresh_provider_note();
  bool require_analysis();
  void detect();
  void direction_ready(const std::any& result);
  void analyse_copy();
  void copy_ready(const std::vector<core::TextRegion>& regions);
  void edit_copy();
  /// Asks for the review table's empty cells in `languages` as a job; the
  /// dialog takes what comes back unless it has been closed.
  void suggest_translations(dialogs::TranslationsDialog* dialog, const std::vector<core::TextRegion>& shown,
                            const std::vector<std::string>& languages);

  QSettings settings;
  /// One thread for cost forecasts, which read images and earlier runs.
  QThreadPool* estimate_pool = nullptr;
  /// The number of the latest forecast asked for; older answers are dropped.
  int estimate_generation = 0;
  Credentials credentials;
  /// The way to the model, as the settings keep it, and the Vertex access
  /// made from it (null for the Gemini API, or until it can be made).
  dialogs::ProviderChoice model_provider;
  std::shared_ptr<const records::ModelAccess> model_access;
  /// A key file the keychain refused to keep: this session only.
  std::optional<std::string> session_key_file;
  core::Project project;
  bool dirty = false;
  /// True while the program fills controls: their change signals mean nothing.
  bool loading = true;
  QString format_notice;
  QList<QAction*> project_actions;
  /// View > "Show safe zones".
  QAction* safe_zones_action = nullptr;

  SidebarInputs inputs;
  GalleryState gallery_state;
  JobState job_state;
  ClientReview client_review;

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
  /// What the last batch or revision cost, beside the status line that
  /// reports its end; hidden until one ends and while a job runs.
  QLabel* batch_cost = nullptr;
  QPushButton* reveal = nullptr;
  /// Beside the status line of a batch that ended early, or of a run folder
  /// chosen with File > "Resume a run…", once its plan is ready.
  QPushButton* resume_button = nullptr;
  std::optional<recovery::ResumePlan> resume_plan;
  /// The forecast of the selection beside "Generate adaptations": "About
  /// $… · up to $… with every correction".
  QLabel* estimated_cost = nullptr;
  QPushButton* cancel_button = nullptr;
  QPushButton* generate = nullptr;
};

}  // namespace tovra::app
