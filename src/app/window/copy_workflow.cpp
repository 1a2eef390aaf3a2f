// The key, direction detection, copy detection and the human review of
// every translated word.
#include "window/adapt_window.h"

#include "analysis/copy_detection.h"
#include "dialogs/credentials_dialog.h"
#include "errors.h"
#include "dialogs/translations_dialog.h"
#include "services.h"
#include "translation_suggestions.h"

#include <QPointer>
#include <QTextEdit>

namespace tovra::app {

namespace {

// An absent key and an empty one look the same to callers. `find` is used because the map is const
// and a lookup must not add an entry.
std::string gemini_key(const Credentials& credentials) {
  const auto it = credentials.find("gemini");
  return it == credentials.end() ? std::string() : it->second;
}

}  // namespace

void AdaptWindow::configure_keys() {
  if (job_state.busy) return;
  dialogs::CredentialsDialog dialog(credentials, model_provider, this);
  if (dialog.exec() != QDialog::Accepted) return;
  credentials = dialog.credentials;
  // An earlier session key file is kept when this visit to the dialog imported none.
  if (dialog.imported_key_file) session_key_file = dialog.imported_key_file;
  // A new choice or a new key file gets a new access, and so a new token.
  const bool changed = dialog.choice != model_provider || dialog.imported_key_file || !model_access;
  // Assigned after `changed` has been worked out; the other way round the new choice would be
  // compared with itself and a switch of provider would go unnoticed.
  model_provider = dialog.choice;
  dialogs::save_provider_choice(settings, model_provider);
  // Leaving Vertex drops its access at once. Staying on it with nothing changed keeps the present
  // access and its token.
  if (!model_provider.vertex) model_access = nullptr;
  else if (changed) connect_provider(true);
  refresh_provider_note();
  set_status(QStringLiteral("API settings updated."));
}

void AdaptWindow::connect_provider(bool report) {
  // Cleared first, so a failure below leaves no access rather than one made for the previous
  // choice. `require_analysis` reads null as not ready.
  model_access = nullptr;
  try {
    model_access = dialogs::vertex_access(model_provider, session_key_file);
  } catch (const tovra::Error& error) {
    if (report) show_error(QString::fromStdString(error.what()));
  }
}

bool AdaptWindow::require_analysis() {
  if (project.source.empty()) {
    show_error(QStringLiteral("Choose a master visual first."));
    return false;
  }
  const auto ready = [this] {
    // The lambda reads the members afresh on each call, since the dialog may switch provider
    // between the two checks. With Vertex a Gemini key is not considered; without it, a key of
    // only spaces counts as missing.
    return model_provider.vertex ? model_access != nullptr
                           : !QString::fromStdString(gemini_key(credentials)).trimmed().isEmpty();
  };
  // The settings dialog is offered once. If the user cancels or the access cannot be made, the
  // second check returns false and the caller stops without starting a job.
  if (!ready()) configure_keys();
  return ready();
}

void AdaptWindow::detect() {
  if (job_state.busy || !require_analysis()) return;
  // Taken after `require_analysis`, which can change settings, and before the job starts, so later
  // edits in the window do not reach the running request.
  const core::Project snapshot = capture();
  const records::RequestOptions detect_options = options();
  start_job(
      [snapshot, detect_options](const records::ProgressFunction&,
                                 const std::shared_ptr<records::CancellationEvent>&) -> std::any {
        return services::detect_direction(snapshot, detect_options);
      },
      [this](const std::any& result) { direction_ready(result); },
      QStringLiteral("Reading the visual style and campaign structure with Gemini…"));
}

void AdaptWindow::direction_ready(const std::any& result) {
  const auto& direction = std::any_cast<const services::Direction&>(result);
  project.preservation = direction.report;
  const QString text = QString::fromStdString(direction.text);
  // Text the user has written is kept and the detected guidance goes below it; a field holding
  // only white space is treated as empty and replaced.
  if (inputs.direction->toPlainText().trimmed().isEmpty())
    inputs.direction->setPlainText(text);
  else
    inputs.direction->append(QStringLiteral("\nDetected visual guidance:\n") + text);
  set_status(QStringLiteral("Draft direction detected. Review and refine it before generating."));
  mark_dirty();
}

void AdaptWindow::analyse_copy() {
  if (job_state.busy || !require_analysis()) return;
  // Only the path is copied here. The image itself is loaded inside the job, which keeps decoding
  // off the GUI thread.
  const std::filesystem::path master = project.source;
  const records::RequestOptions access = options();
  const std::vector<std::string> languages = selected_languages();
  start_job(
      [master, access, languages](const records::ProgressFunction&,
                                  const std::shared_ptr<records::CancellationEvent>&) -> std::any {
        return services::detect_copy(analysis::master_image(master), access, languages);
      },
      [this](const std::any& result) { copy_ready(std::any_cast<const std::vector<core::TextRegion>&>(result)); },
      QStringLiteral("Detecting source copy and suggesting translations with Gemini…"));
}

void AdaptWindow::copy_ready(const std::vector<core::TextRegion>& regions) {
  // Detection replaces the whole list, including wording edited earlier, so any approval given for
  // the old regions is withdrawn with it. `copy_status` runs after both fields are set.
  project.regions = regions;
  project.translations_approved = false;
  copy_status();
  mark_dirty();
  set_status(QStringLiteral("Detected %1 copy blocks. Open Review & approve to check the wording.").arg(regions.size()));
}

void AdaptWindow::edit_copy() {
  if (job_state.busy) return;
  // Window-modal without an event loop of its own, so that a suggestion
  // request can run as a job while the table is open.
  auto* dialog = new dialogs::TranslationsDialog(project.regions, selected_languages(), this);
  // The dialog deletes itself once closed, so nothing that can outlive it may hold a plain pointer
  // to it.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  connect(dialog, &QDialog::accepted, this, [this, dialog] {
    // Accepting the table is the approval. Until then its edits stay in the dialog, and cancelling
    // leaves the project's regions and approval flag alone.
    project.regions = dialog->regions;
    project.translations_approved = true;
    copy_status();
    mark_dirty();
  });
  connect(dialog, &dialogs::TranslationsDialog::suggestions_requested, this,
          [this, dialog](const std::vector<core::TextRegion>& shown, const std::vector<std::string>& languages) {
            suggest_translations(dialog, shown, languages);
          });
  dialog->open();
}

void AdaptWindow::suggest_translations(dialogs::TranslationsDialog* dialog, const std::vector<core::TextRegion>& shown,
                                       const std::vector<std::string>& languages) {
  if (job_state.busy || !require_analysis()) return;
  const records::RequestOptions suggestion_options = options();
  start_job(
      [shown, languages, suggestion_options](const records::ProgressFunction&,
                                             const std::shared_ptr<records::CancellationEvent>& cancelled) -> std::any {
        // The captured options are const inside the lambda, and they were read before this job had
        // a cancellation flag. The copy carries the flag, so a cancel can reach the request
        // itself.
        records::RequestOptions cancellable = suggestion_options;
        cancellable._cancelled_event = cancelled;
        return services::suggest_translations(shown, languages, cancellable);
      },
      [this, dialog = QPointer(dialog)](const std::any& result) {
        // The guarded pointer turns null when the dialog is destroyed, so suggestions arriving
        // after that are dropped.
        if (!dialog) return;
        const int filled = dialog->add_suggestions(std::any_cast<const std::vector<core::TextRegion>&>(result));
        set_status(QStringLiteral("Suggested %1 translations. Check each before approving.").arg(filled));
      },
      QStringLiteral("Suggesting translations with Gemini…"));
  dialog->set_suggesting(true);
  // The dialog waits for this job alone; closing it stops the job.
  connect(job_state.job.get(), &jobs::Signals::finished, dialog, [dialog] { dialog->set_suggesting(false); });
  // The flag is captured as a shared pointer, not read from `job_state` on closing, so closing the
  // table cannot cancel a different job started later. The job object is the connection's context,
  // which ends the link when that object is destroyed.
  connect(dialog, &QDialog::finished, job_state.job.get(), [cancelled = job_state.cancelled] { cancelled->set(); });
}

}  // namespace tovra::app
