// The project lifecycle: the live project and its controls kept in step,
// new, open and save-as-a-copy, the master and the artwork, the output
// folder, opening files on the desktop, and never losing unsaved changes.
#include "window/adapt_window.h"

#include "app.h"
#include "controls/controls.h"
#include "errors.h"
#include "imaging/read_image.h"
#include "notices/file_choice.h"
#include "notices/notice.h"
#include "widgets/image_well.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>

#include <algorithm>

namespace tovra::app {

namespace fs = std::filesystem;

namespace {

// Goes through toStdString, which gives UTF-8 bytes, so the same text is handed on whichever
// dialog or field it came from.
fs::path to_path(const QString& text) { return fs::path(text.toStdString()); }

/// The project field that holds the artwork of a sidebar slot.
std::string& asset_path(core::Project& project, const std::string& name) {
  // Returns a reference into the given project, so set_asset can write through it as well as read.
  // A name that matches none of the three tests lands on the background, so a new slot needs its
  // own line here or it would overwrite that artwork.
  if (name == "product") return project.product;
  if (name == "logo") return project.logo;
  if (name == "icons") return project.icons;
  return project.background;
}

/// Clears `flag` however the scope is left.
class Guard {
public:
  // The destructor sets the flag to false whatever it was before, so two guards on one flag must
  // not be nested: the inner one would end the outer one's protection. A copy would clear it early
  // in the same way, hence the deleted copy operations.
  explicit Guard(bool& flag) : flag_(flag) { flag_ = true; }
  ~Guard() { flag_ = false; }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

private:
  bool& flag_;
};

/// The absolute path of an existing file with links resolved.
QString resolved_file(const QString& path) { return QFileInfo(path).canonicalFilePath(); }

}  // namespace

void AdaptWindow::mark_dirty() {
  // Filling the controls fires the same signals as a user's edit. While apply_project runs, those
  // must not count as unsaved changes.
  if (loading) return;
  dirty = true;
  setWindowModified(true);
}

// Writes the controls into the live project and returns a copy of it. The master and the artwork
// are not read here because load_master and set_asset put their paths into the project directly.
core::Project AdaptWindow::capture() {
  project.campaign_brief = inputs.direction->toPlainText().trimmed().toStdString();
  project.adaptation_mode = inputs.mode->currentData().toString().toStdString();
  project.export_settings = services::export_settings(current_selection(), VERSION);
  project.ad_placements = chosen_placements();
  return project;
}

// Replaces the whole live project and brings every control in line with it. The inner block sets
// the scope of the guard: `loading` is true while the controls are filled and false again, even
// after an exception, before the gallery is rebuilt.
void AdaptWindow::apply_project(const core::Project& given) {
  {
    const Guard filling(loading);
    project = given;
    gallery_state.results.clear();
    gallery_state.result_projects.clear();
    gallery_state.last_run.clear();
    // Another project's cards answer no client.
    client_review.run.clear();
    client_review.decisions.reset();

    const QString source = QString::fromStdString(project.source);
    inputs.master->set_image(source);
    inputs.source_name->setText(source.isEmpty() ? QStringLiteral("PNG, JPEG, WebP or TIFF")
                                                 : QFileInfo(source).fileName());
    inputs.source_name->setToolTip(source);
    for (const auto& [name, field] : inputs.asset_fields) show_asset(name, asset_path(project, name));
    inputs.direction->setPlainText(QString::fromStdString(project.campaign_brief));
    // findData gives -1 for a mode the list does not hold, and max(0, -1) then selects the first
    // entry. The next capture stores that entry's mode in the project.
    inputs.mode->setCurrentIndex(std::max(0, inputs.mode->findData(QString::fromStdString(project.adaptation_mode))));

    const services::Selection selection = services::selection_from_export_settings(project.export_settings);
    format_notice = QString::fromStdString(services::format_notice(selection));
    for (const auto& [key, tile] : inputs.ratios)
      tile->setChecked(std::find(selection.ratios.begin(), selection.ratios.end(), key) != selection.ratios.end());
    for (const auto& [code, box] : inputs.languages)
      box->setChecked(std::find(selection.languages.begin(), selection.languages.end(), code) !=
                      selection.languages.end());
    // A project in a further language opens the panel that shows its box.
    if (std::any_of(inputs.languages.begin() + core::LANGUAGES.size(), inputs.languages.end(),
                    [](const auto& language) { return language.second->isChecked(); }))
      inputs.more_languages->setChecked(true);
    // The boxes' toggled handler returns early while `loading` is set, so a placement ticked here
    // does not tick its format too. The formats stay as the project's own selection gave them.
    show_placements(project.ad_placements);
    inputs.custom->setChecked(selection.custom);
    inputs.width->setValue(selection.width);
    inputs.height->setValue(selection.height);
    inputs.quality->setCurrentText(QString::fromStdString(selection.quality));
    // The number of retries serves directly as the list index, so the entries must run upwards
    // from zero: 2 selects the third entry.
    inputs.corrections->setCurrentIndex(selection.quality_retries);
    // A project without a saved output folder leaves the field's present text alone.
    if (selection.output) inputs.output->setText(QString::fromStdString(*selection.output));
    copy_status();
  }
  rebuild_gallery();
  // Cleared last, so nothing that happened while the project was being shown leaves it marked as
  // changed.
  dirty = false;
  setWindowModified(false);
}

void AdaptWindow::new_project() {
  // The busy test comes first, so nobody is asked about unsaved changes for an action that a
  // running job rules out anyway.
  if (job_state.busy || !discard_allowed()) return;
  try {
    apply_project(core::Project{});
  } catch (const std::exception& error) {
    show_error(QString::fromUtf8(error.what()));
    return;
  }
  set_status(QStringLiteral("Choose your master visual to begin."));
}

void AdaptWindow::open_project() {
  if (job_state.busy || !discard_allowed()) return;
  const QString path =
      notices::open_file(this, QStringLiteral("Open Tovra Vorid project"), QString::fromUtf8(PROJECT_FILTER));
  if (path.isEmpty()) return;
  open_project_file(path);
}

// Replaces the live project without asking about unsaved changes; open_project settles that before
// it calls here, and another caller must do the same.
void AdaptWindow::open_project_file(const QString& path) {
  if (job_state.busy) return;
  try {
    // Loaded and checked whole before anything is applied, so a failure
    // leaves the live project as it was.
    const core::Project loaded = core::Project::load(to_path(path));
    // The picture itself is not used. The call is here for the error it throws when the linked
    // master cannot be read, which must surface before apply_project touches anything.
    core::read_image(loaded.source);
    apply_project(loaded);
  } catch (const std::exception& error) {
    show_error(QString::fromUtf8(error.what()));
    return;
  }
  set_status(format_notice +
             QStringLiteral("Project loaded with Gemini Pro Image. Previous exports remain in their output folders."));
}

// Returns true only once the file is written. discard_allowed passes this answer on, so a
// cancelled dialog or a failed save also stops the action that would have dropped the changes.
bool AdaptWindow::save_project() {
  if (job_state.busy) return false;
  if (project.source.empty()) {
    show_error(QStringLiteral("Choose a master visual before saving the project."));
    return false;
  }
  QString path = notices::save_file(this, QStringLiteral("Save project copy"), QStringLiteral("Untitled.tovraadapt.json"),
                                    QString::fromUtf8(PROJECT_FILTER));
  if (path.isEmpty()) return false;
  // Adds the ending when the typed name lacks it. The resulting path can differ from the one
  // picked in the dialog, so an existing file under that name is caught by the save itself, below.
  if (!path.endsWith(QString::fromUtf8(PROJECT_ENDING))) path += QString::fromUtf8(PROJECT_ENDING);
  try {
    capture().save(to_path(path));
  } catch (const FileExistsError&) {
    show_error(QStringLiteral("That file already exists. Choose a new name to preserve the earlier project."));
    return false;
  } catch (const std::exception& error) {
    show_error(QString::fromUtf8(error.what()));
    return false;
  }
  dirty = false;
  setWindowModified(false);
  set_status(QStringLiteral("Saved %1. Source files and generated outputs are linked, not embedded.")
                 .arg(QFileInfo(path).fileName()));
  return true;
}

void AdaptWindow::choose_master() {
  const QString path = notices::open_file(this, QStringLiteral("Choose master visual"), QString::fromUtf8(IMAGE_FILTER));
  if (!path.isEmpty()) load_master(path);
}

// A new master starts a new project: everything but the picture goes back to its default. The
// picture is read before the question about unsaved changes, so an unreadable file costs the user
// no decision. apply_project clears `dirty`, which is why it is set again only afterwards.
void AdaptWindow::load_master(const QString& path) {
  if (job_state.busy) return;
  try {
    core::read_image(to_path(path));
  } catch (const std::exception& error) {
    show_error(QString::fromUtf8(error.what()));
    return;
  }
  if (!project.source.empty() && !discard_allowed()) return;
  core::Project fresh;
  // canonicalFilePath returns an empty string for a missing file, so the path is resolved only
  // after the picture has been read successfully.
  fresh.source = resolved_file(path).toStdString();
  try {
    apply_project(fresh);
  } catch (const std::exception& error) {
    show_error(QString::fromUtf8(error.what()));
    return;
  }
  // Changed, though the title shows no marker until the next edit.
  dirty = true;
  set_status(QStringLiteral("Master visual loaded. Set your direction, formats and languages."));
}

void AdaptWindow::choose_asset(const std::string& name) {
  const QString path =
      notices::open_file(this, QStringLiteral("Choose reference artwork"), QString::fromUtf8(IMAGE_FILTER));
  if (path.isEmpty()) return;
  try {
    core::read_image(to_path(path));
  } catch (const std::exception& error) {
    show_error(QString::fromUtf8(error.what()));
    return;
  }
  set_asset(name, resolved_file(path));
}

// Stores the path without checking the picture, which choose_asset has done by then. An empty path
// clears the slot and its field.
void AdaptWindow::set_asset(const std::string& name, const QString& path) {
  asset_path(project, name) = path.toStdString();
  show_asset(name, asset_path(project, name));
  mark_dirty();
}

// The field shows the bare file name and its tooltip the full path: "/art/logo.png" reads
// "logo.png". The project holds the real path, so the text must not be read back as one.
void AdaptWindow::show_asset(const std::string& name, const std::string& path) {
  for (const auto& [each, field] : inputs.asset_fields) {
    if (each != name) continue;
    const QString full = QString::fromStdString(path);
    field->setText(full.isEmpty() ? QString() : QFileInfo(full).fileName());
    field->setToolTip(full);
  }
}

void AdaptWindow::choose_output() {
  const QString folder =
      notices::choose_folder(this, QStringLiteral("Choose a separate output folder"), inputs.output->text());
  if (!folder.isEmpty()) inputs.output->setText(folder);
}

// Throws on an empty field, so callers need to be ready to show the error. Relative text is taken
// from the working directory.
fs::path AdaptWindow::output_path() const {
  QString text = inputs.output->text().trimmed();
  if (text.isEmpty()) throw Error("Choose an output folder.");
  // Only the user's own home is expanded: "~/Ads" becomes the home path plus "/Ads", while
  // "~other/Ads" stays as typed.
  if (text == QStringLiteral("~") || text.startsWith(QStringLiteral("~/"))) text = QDir::homePath() + text.mid(1);
  // The folder need not exist yet: only the part that does is resolved.
  return fs::weakly_canonical(fs::absolute(to_path(text)));
}

void AdaptWindow::open_file(const QString& path) {
  if (path.isEmpty() || !QFileInfo(path).isFile()) return;
  notices::open_on_desktop(QUrl::fromLocalFile(resolved_file(path)));
}

void AdaptWindow::open_output() {
  try {
    // output_path is evaluated only when there is no last run, so an empty folder field does not
    // stop the last run's folder from opening.
    const QString folder =
        gallery_state.last_run.isEmpty() ? QString::fromStdString(output_path().string()) : gallery_state.last_run;
    if (QFileInfo(folder).isDir())
      notices::open_on_desktop(QUrl::fromLocalFile(QFileInfo(folder).canonicalFilePath()));
    else
      set_status(QStringLiteral("Your output folder will be created when the first batch starts."));
  } catch (const std::exception& error) {
    show_error(QString::fromUtf8(error.what()));
  }
}

// True means the caller may replace or close the project. Discard leaves `dirty` set, since the
// caller may still fail or be cancelled; apply_project clears it once another project is in place.
bool AdaptWindow::discard_allowed() {
  if (!dirty) return true;
  const int answer =
      notices::notice(this, QStringLiteral("Save your project?"),
                      QStringLiteral("Save a copy before continuing. Generated files are already kept in your "
                                     "output folder."),
                      QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, QMessageBox::Save);
  if (answer == QMessageBox::Save) return save_project();
  return answer == QMessageBox::Discard;
}

// The window never closes while a job runs: the first close asks the job to stop and is refused,
// and the user closes again once it has ended. Only then does the question about unsaved changes
// come up.
void AdaptWindow::closeEvent(QCloseEvent* event) {
  // Once the job has been told to stop, a further close skips this question, because the choice
  // about the batch has already been made.
  if (job_state.busy && job_state.waiting_for_batch && !job_state.cancelled->is_set()) {
    const int answer = notices::notice(
        this, QStringLiteral("Keep the batch at Google and resume it later?"),
        QStringLiteral("Google still holds this run's image requests. Keep them to resume the run later from its "
                       "folder (nothing is sent twice), or cancel them; a cancelled batch is sent anew on a resume."),
        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes);
    if (answer == QMessageBox::Cancel) {
      event->ignore();
      return;
    }
    // Must be set before cancel() below, so that the stopping job already finds the wish to keep
    // its batch. No leaves it unset, and Cancel keeps both the window and the job going.
    if (answer == QMessageBox::Yes) job_state.keep_batch_jobs->set();
  }
  // Read afresh, as the job may have ended while the question was open; the close then goes on to
  // the unsaved changes.
  if (job_state.busy) {
    cancel();
    set_status(QStringLiteral("Stopping safely. Wait for the current request to finish, then close Tovra Vorid."));
    event->ignore();
    return;
  }
  if (discard_allowed())
    event->accept();
  else
    event->ignore();
}

}  // namespace tovra::app
