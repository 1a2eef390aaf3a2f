// Deliverables: File > Export deliverables… writes the delivered images of
// a finished run for ad networks and social platforms, as a job, and offers
// the folder afterwards.
#include "window/adapt_window.h"

#include "dialogs/export_dialog.h"
#include "notices/file_choice.h"
#include "notices/notice.h"

#include <QFileInfo>
#include <QStringList>
#include <QUrl>

namespace tovra::app {

namespace fs = std::filesystem;

namespace {

QString files_text(std::size_t count) {
  return count == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(count);
}

}  // namespace

// The dialog yields plain values that the job lambda copies, because the dialog is gone once this
// method returns while the export may still be running. Nothing starts when another job is busy or
// the dialog is dismissed.
void AdaptWindow::export_deliverables() {
  if (job_state.busy) return;
  dialogs::ExportDialog dialog(gallery_state.last_run, this);
  if (dialog.exec() != QDialog::Accepted) return;
  // Both paths are made absolute before the job starts, so a relative one is resolved against the
  // current directory of this moment.
  const fs::path run = fs::absolute(dialog.run_folder().toStdString());
  const QString folder = dialog.export_folder();
  const fs::path destination = fs::absolute(folder.toStdString());
  const services::ExportOptions chosen = dialog.options();
  start_job(
      [run, destination, chosen](const records::ProgressFunction&,
                                 const std::shared_ptr<records::CancellationEvent>& cancelled) -> std::any {
        return services::export_deliverables(run, destination, chosen, cancelled);
      },
      [this, destination](const std::any& result) {
        deliverables_ready(std::any_cast<const services::ExportReport&>(result),
                           QString::fromStdString(destination.string()));
      },
      QStringLiteral("Exporting deliverables…"));
}

// With three files written, one failure and two left by a stop, the line reads "Exported 3 files
// to FOLDER; 1 could not be written; stopped before 2 more."
void AdaptWindow::deliverables_ready(const services::ExportReport& report, const QString& folder) {
  // Both values go in through one arg call, so a folder name that itself contains %1 is not taken
  // for a placeholder.
  QString line = QStringLiteral("Exported %1 to %2").arg(files_text(report.written.size()), folder);
  if (!report.failures.empty())
    line += QStringLiteral("; %1 could not be written").arg(report.failures.size());
  if (report.stopped > 0) line += QStringLiteral("; stopped before %1 more").arg(report.stopped);
  line += QLatin1Char('.');
  set_status(line);

  QStringList details{line};
  for (const std::string& failure : report.failures) details << QString::fromStdString(failure);
  for (const std::string& warning : report.warnings) details << QString::fromStdString(warning);
  // Open is offered, and made the default, when at least one file was written and the folder
  // exists; canonicalFilePath gives an empty text for a path that does not exist.
  const bool written = !report.written.empty() && QFileInfo(folder).isDir();
  const int answer = notices::notice(this, QStringLiteral("Deliverables exported"), redact(details.join('\n')),
                                     written ? notices::Buttons(QMessageBox::Open | QMessageBox::Ok)
                                             : notices::Buttons(QMessageBox::Ok),
                                     written ? QMessageBox::Open : QMessageBox::Ok);
  if (written && answer == QMessageBox::Open)
    notices::open_on_desktop(QUrl::fromLocalFile(QFileInfo(folder).canonicalFilePath()));
}

}  // namespace tovra::app
