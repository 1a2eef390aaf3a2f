// The client's proof: File > "Share proof…" writes a run's proof page as a
// job; File > "Import client decisions…" checks a decisions file against its
// run and shows each decision on its card; "Revise from comments" revises
// the variants the client asked to change, as one job.
#include "window/adapt_window.h"

#include "errors.h"
#include "files/exclusive_write.h"
#include "notices/file_choice.h"
#include "notices/notice.h"
#include "proof.h"
#include "widgets/result_card.h"
#include "window/record_fields.h"

#include <QAction>
#include <QFileInfo>
#include <QStringList>
#include <QUrl>

namespace tovra::app {

namespace fs = std::filesystem;

namespace {

// The general comment, then the numbered pins, as the page numbers them.
QString comments_text(const services::VariantDecision& variant) {
  // The general comment takes the first line without a number, and pins count from 1. With a
  // comment "Warmer tone" and two pins the text has three lines, the last two starting "1. " and
  // "2. ". A variant with neither gives an empty string.
  QStringList lines;
  if (!variant.comment.empty()) lines << QString::fromStdString(variant.comment).trimmed();
  int number = 0;
  // The pin's number goes in first, then place and comment together through the two-argument
  // `arg`. That form fills %2 and %3 in one pass, so a client who types "%3" in a comment sees it
  // kept as typed.
  for (const services::PinnedComment& pin : variant.pins)
    lines << QStringLiteral("%1. %2: %3")
                 .arg(++number)
                 .arg(QString::fromStdString(services::pin_place(pin.x, pin.y)),
                      QString::fromStdString(pin.comment).trimmed());
  return lines.join(QLatin1Char('\n'));
}

}  // namespace

// The run a proof or an answer is about, chosen by the user: the window's
// latest run (often a revision's folder) is proposed, never assumed.
fs::path AdaptWindow::proof_run(const QString& title) {
  // The latest run is proposed while its folder still exists on disk. Before the first run, or
  // once the folder has been moved or deleted, the dialog starts at the saved output folder
  // instead.
  const QString start = !gallery_state.last_run.isEmpty() && QFileInfo(gallery_state.last_run).isDir()
                            ? gallery_state.last_run
                            : saved_output_folder();
  const QString chosen = notices::choose_folder(this, title, start);
  // An empty path means the user cancelled, and callers must test for it before going on. The path
  // is made absolute but not normalised, so comparisons with it have to normalise first, as
  // `show_client_decisions` does.
  return chosen.isEmpty() ? fs::path() : fs::absolute(chosen.toStdString());
}

void AdaptWindow::share_proof() {
  if (job_state.busy) return;
  const fs::path run = proof_run(QStringLiteral("Choose the run to share"));
  if (run.empty()) return;
  // The page is proposed beside the run folder, not inside it: for /out/run-7 the suggestion is
  // /out/run-7-proof.html.
  const QString proposed = QString::fromStdString((run.parent_path() / (run.filename().string() + "-proof.html")).string());
  const QString chosen =
      notices::save_file(this, QStringLiteral("Share proof"), proposed, QStringLiteral("Web page (*.html)"));
  if (chosen.isEmpty()) return;
  const fs::path file = fs::absolute(chosen.toStdString());
  // The work captures both paths by value because it runs off the GUI thread and must not read the
  // window's state. Widgets are touched in the success handler.
  start_job(
      [run, file](const records::ProgressFunction&, const std::shared_ptr<records::CancellationEvent>&) -> std::any {
        // The page is built completely before the target is opened, so a run that cannot be turned
        // into a proof leaves no file behind.
        const services::Proof proof = services::make_proof(run);
        try {
          core::exclusive_write(file, proof.page);
        } catch (const FileExistsError&) {
          // An existing file is never replaced here. The exception is reworded to name the file
          // and tell the user what to do.
          throw Error(file.filename().string() + " already exists; choose a new name for the proof.");
        }
        return proof.variants;
      },
      [this, file](const std::any& result) {
        // `any_cast` needs the exact type the work returned, so this must change together with the
        // type of `proof.variants`; a mismatch throws `std::bad_any_cast`.
        const int variants = std::any_cast<int>(result);
        const QString path = QString::fromStdString(file.string());
        const QString line = QStringLiteral("Proof of %1 written to %2. Send it to the client; it opens in any browser.")
                                 .arg(variants == 1 ? QStringLiteral("1 variant") : QStringLiteral("%1 variants").arg(variants),
                                      path);
        set_status(line);
        // Ok is the default button, so pressing Enter just closes the notice; the browser opens on
        // an explicit Open.
        if (notices::notice(this, QStringLiteral("Proof written"), line,
                            notices::Buttons(QMessageBox::Open | QMessageBox::Ok), QMessageBox::Ok) == QMessageBox::Open)
          notices::open_on_desktop(QUrl::fromLocalFile(path));
      },
      QStringLiteral("Writing the proof…"));
}

void AdaptWindow::import_client_decisions() {
  if (job_state.busy) return;
  const QString chosen = notices::open_file(this, QStringLiteral("Import client decisions"),
                                            QStringLiteral("Client decisions (*.json)"));
  if (chosen.isEmpty()) return;
  const fs::path run = proof_run(QStringLiteral("Choose the run these decisions answer"));
  if (run.empty()) return;
  try {
    // The order matters: the file is checked against the run, then kept with it, and the window's
    // state changes last. If either call throws, the previously imported answer stays in
    // `client_review` untouched.
    services::ClientDecisions decisions = services::read_client_decisions(run, fs::absolute(chosen.toStdString()));
    services::keep_client_decisions(run, decisions);
    client_review.run = run;
    client_review.decisions = std::move(decisions);
  } catch (const std::exception& error) {
    show_error(QString::fromUtf8(error.what()));
    return;
  }
  show_client_decisions();
  // The local `decisions` was moved from inside the try block, so the rest reads the stored copy.
  // The reference stays valid because `show_client_decisions` does not replace the optional.
  const services::ClientDecisions& decisions = *client_review.decisions;
  const auto wanted = std::count_if(decisions.variants.begin(), decisions.variants.end(), services::wants_revision);
  QString line = QStringLiteral("Imported %1's decisions on %2 variants")
                     .arg(decisions.reviewer.empty() ? QStringLiteral("the client")
                                                     : QString::fromStdString(decisions.reviewer))
                     .arg(decisions.variants.size());
  // The ending depends on the count: 1 gives "; 1 asks for changes…", 3 gives "; 3 ask for
  // changes…", and 0 just closes the sentence.
  if (wanted > 0)
    line += (wanted == 1 ? QStringLiteral("; 1 asks") : QStringLiteral("; %1 ask").arg(wanted)) +
            QStringLiteral(" for changes: File > Revise from comments.");
  else
    line += QLatin1Char('.');
  set_status(line);
  // Warnings do not undo the import. They are listed under the same summary line in a notice,
  // since the status line has no room for them.
  if (!decisions.warnings.empty()) {
    QStringList details{line};
    for (const std::string& warning : decisions.warnings) details << QString::fromStdString(warning);
    notices::notice(this, QStringLiteral("Client decisions imported"), details.join('\n'));
  }
}

// A card shows the client's decision while it shows the variant of the run
// that was decided on, or nothing yet; one made again (a revision, a new
// batch) shows none, nor does any card once another project is open.
void AdaptWindow::show_client_decisions() {
  // Both sides are normalised before comparing, so /out/./run-7 and /out/run-7 count as the same
  // run. This is purely textual: symbolic links are not resolved.
  const fs::path run = client_review.run.lexically_normal();
  const auto of_decided_run = [&](const records::ResultRecord& record) {
    if (record.empty()) return true;
    const std::string folder = text_value(record, "run");
    if (!folder.empty()) return fs::path(folder).lexically_normal() == run;
    // Without a "run" field the image's location decides. For the run /out/run-7, /out/run-7/a.png
    // becomes "a.png" and matches, while /out/run-8/a.png becomes "../run-8/a.png" and is refused.
    // A record with neither field is accepted like an empty one.
    const std::string path = text_value(record, "path");
    if (path.empty()) return true;
    const fs::path inside = fs::path(path).lexically_normal().lexically_relative(run);
    return !inside.empty() && *inside.begin() != "..";
  };
  // Each card is set or cleared on every call, which makes the method safe to repeat after cards
  // or records change. Matching uses format and language but not size, so a card at another
  // quality still finds its decision. Should a variant be listed twice, the later entry wins.
  for (const auto& [identity, card] : gallery_state.cards) {
    const services::VariantDecision* decided = nullptr;
    if (client_review.decisions && of_decided_run(card->record))
      for (const services::VariantDecision& variant : client_review.decisions->variants)
        if (identity.format == variant.format && identity.language == variant.language) decided = &variant;
    if (decided)
      card->set_client_decision(QString::fromStdString(services::decision_name(decided->decision)),
                                QString::fromStdString(decided->decision), comments_text(*decided));
    else
      card->set_client_decision({}, {}, {});
  }
  // The action may not exist yet, hence the null test. It uses the same `wants_revision` test as
  // the job's card selection, and is disabled when no decisions are held.
  if (client_review.revise)
    client_review.revise->setEnabled(client_review.decisions &&
                                     std::any_of(client_review.decisions->variants.begin(),
                                                 client_review.decisions->variants.end(), services::wants_revision));
}

void AdaptWindow::revise_from_comments() {
  if (job_state.busy || !client_review.decisions) return;
  if (!require_analysis()) return;
  // The run, decisions and options are copied on the GUI thread, after `require_analysis` has had
  // its chance to change the provider or keys. The job then works on a fixed snapshot.
  const fs::path run = client_review.run;
  const services::ClientDecisions decisions = *client_review.decisions;
  records::RequestOptions request = options();
  request.quality.reset();  // each variant at its own quality
  // These cards are handed to `start_job` as pending. A wanted variant without a card in the
  // gallery adds nothing here but is still in the decisions passed to the job.
  std::vector<CardIdentity> pending;
  for (const services::VariantDecision& variant : decisions.variants)
    if (services::wants_revision(variant))
      for (const auto& [identity, card] : gallery_state.cards)
        if (identity.format == variant.format && identity.language == variant.language) pending.push_back(identity);
  start_job(
      [run, decisions, request](const records::ProgressFunction& report,
                                const std::shared_ptr<records::CancellationEvent>& cancelled) -> std::any {
        return services::revise_from_comments(run, decisions, run.parent_path(), request, cancelled, report);
      },
      [this](const std::any& result) {
        const auto& revisions = std::any_cast<const std::vector<services::CommentRevision>&>(result);
        QStringList failures;
        int delivered = 0;
        for (const services::CommentRevision& revision : revisions) {
          for (const auto& [identity, card] : gallery_state.cards) {
            if (identity.format != revision.variant.format || identity.language != revision.variant.language) continue;
            // Erasing here does not disturb the loop, which walks `gallery_state.cards` and not
            // these two sets.
            job_state.pending_cards.erase(identity);
            job_state.active_cards.erase(identity);
            // A revision without a "run" field leaves the card's record and the stored result as
            // they were, so a failure does not cost the earlier picture.
            if (revision.result.contains("run")) {
              gallery_state.results[identity] = revision.result;
              card->set_record(revision.result);
            }
          }
          // An empty error is what counts as delivered. Error texts pass through `redact` before
          // they reach the notice, because they may contain stored keys.
          if (revision.error.empty()) ++delivered;
          else failures << QString::fromStdString(revision.variant.format + " " + revision.variant.language + ": ") +
                               redact(QString::fromStdString(revision.error));
          const std::string folder = revision.result.value("run", std::string());
          // The last revision that has a folder wins, and `proof_run` will propose that folder
          // next time.
          if (!folder.empty()) gallery_state.last_run = QString::fromStdString(folder);
        }
        // This must follow the record updates: a card whose new record names another run folder
        // loses its badge, while one that kept its old record keeps the client's decision.
        show_client_decisions();
        QString line = QStringLiteral("Revised %1 of %2 variants from the client's comments.")
                           .arg(delivered)
                           .arg(revisions.size());
        set_status(line);
        if (!failures.isEmpty()) notices::notice(this, QStringLiteral("Revisions from comments"), line + '\n' + failures.join('\n'));
      },
      QStringLiteral("Revising from the client's comments. Every previous result is retained."), pending);
}

}  // namespace tovra::app
