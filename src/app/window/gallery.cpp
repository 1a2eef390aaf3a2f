// The gallery: one card per selected format and language, laid out in
// columns by the viewport's width; batches and revisions started from the
// window or a card; the job's progress and stage reports shown on the cards,
// the counters and the status line.
#include "window/adapt_window.h"

#include "batch_tier/image_batches.h"
#include "controls/controls.h"
#include "design/widgets.h"
#include "errors.h"
#include "generation/variant_generation.h"
#include "model_config.h"
#include "notices/notice.h"
#include "revision.h"
#include "services.h"
#include "widgets/image_well.h"
#include "widgets/result_card.h"
#include "window/record_fields.h"

#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>

#include <algorithm>
#include <map>

namespace tovra::app {

namespace fs = std::filesystem;
using records::ResultRecord;

namespace {

/// The card a record reports on: its format, language and requested size.
CardIdentity identity_of(const ResultRecord& record) {
  // The size stays 0 by 0 unless the record holds an array of exactly two integers. The identity
  // is the key into the results and the card list, so format, language and size must all agree for
  // a report to reach its card.
  CardIdentity identity{text_value(record, "format"), text_value(record, "language"), {0, 0}};
  const auto size = record.find("requested_size");
  if (size != record.end() && size->is_array() && size->size() == 2 && (*size)[0].is_number_integer() &&
      (*size)[1].is_number_integer())
    identity.size = {(*size)[0].get<int>(), (*size)[1].get<int>()};
  return identity;
}

CardIdentity card_id(const std::string& key, const std::string& language, generation::Size size) {
  return {key, language, {size.width, size.height}};
}

// A stage not listed gives an empty text. The preparing and batch waiting stages are dealt with in
// on_stage before it asks for a text here.
QString stage_text(std::string_view stage) {
  if (stage == records::STAGE_COPYING) return QStringLiteral("Copying original…");
  if (stage == records::STAGE_GENERATING) return QStringLiteral("Generating…");
  if (stage == records::STAGE_REVIEWING) return QStringLiteral("Reviewing…");
  if (stage == records::STAGE_REVISING) return QStringLiteral("Revising…");
  return QString();
}

// With three chains the text says "Requests run 3 at a time"; with one or fewer it says "one at a
// time".
QString preparing_message(int chains_at_once) {
  const QString pace =
      chains_at_once > 1 ? QStringLiteral("%1 at a time").arg(chains_at_once) : QStringLiteral("one at a time");
  return QStringLiteral("Preparing your campaign. Requests run ") + pace +
         QStringLiteral("; larger images may take several minutes.");
}

}  // namespace

// While loading is set, changes to the controls neither mark the project dirty nor rebuild
// anything. The constructor clears the flag after building the window and then calls
// rebuild_gallery itself.
void AdaptWindow::selection_changed() {
  if (loading) return;
  mark_dirty();
  copy_status();
  rebuild_gallery();
}

// Works in a fixed order: choose the cards to keep, discard the others, empty the grid, clear the
// card list, then fill it again from the current targets and languages. The stored results are not
// changed here, so a format that is deselected and selected again gets its result back.
void AdaptWindow::rebuild_gallery() {
  // A card that still shows what it would be rebuilt with, from the same
  // file, is kept: a change of selection makes only the cards it adds, and a
  // kept card keeps its decoded preview and any direction typed into it.
  std::map<CardIdentity, widgets::ResultCard*> kept;
  // A card without a stored result qualifies when its own record is empty, one with a stored
  // result when both records are equal. The preview's file must be unchanged in either case.
  for (const auto& [identity, card] : gallery_state.cards) {
    const auto stored = gallery_state.results.find(identity);
    if ((stored == gallery_state.results.end() ? card->record.empty() : card->record == stored->second) &&
        card->preview->file_unchanged())
      kept.emplace(identity, card);
  }
  // Hiding takes the widget off the screen at once, while deleteLater waits for the event loop, so
  // a card is not destroyed in the middle of delivering one of its own signals.
  const auto discard = [](QWidget* widget) {
    widget->hide();
    widget->deleteLater();
  };
  for (const auto& [identity, card] : gallery_state.cards)
    if (!kept.contains(identity)) discard(card);
  // takeAt hands over the layout item but leaves its widget a child of the gallery. The item is
  // therefore deleted here, and a kept card survives to be placed again.
  while (QLayoutItem* item = grid->takeAt(0)) {
    // The cards were discarded above or are kept; anything else goes.
    if (QWidget* widget = item->widget(); widget && !qobject_cast<widgets::ResultCard*>(widget)) discard(widget);
    delete item;
  }
  gallery_state.cards.clear();

  std::vector<generation::Target> wanted;
  bool failed = false;
  // targets() throws when the chosen formats cannot be turned into targets. Its message then takes
  // the place of the cards and generating is disabled, but the rest of the refresh below still
  // runs.
  try {
    wanted = targets();
  } catch (const std::exception& error) {
    grid->addWidget(design::label(QString::fromUtf8(error.what()), QStringLiteral("muted"), true), 0, 0);
    generate->setEnabled(false);
    failed = true;
  }
  if (!failed) {
    const std::vector<std::string> languages = selected_languages();
    for (const generation::Target& target : wanted)
      for (const std::string& language : languages) {
        const CardIdentity identity = card_id(target.key, language, target.size);
        // extract removes the card from kept as it is reused, so whatever remains there after the
        // loops is no longer wanted. A reused card skips the connections below, which would
        // otherwise call each handler twice.
        if (auto same = kept.extract(identity)) {
          same.mapped()->set_busy(job_state.busy);
          gallery_state.cards.emplace_back(identity, same.mapped());
          continue;
        }
        // Born inside the gallery, so placing it in the grid restyles nothing.
        auto* card = new widgets::ResultCard(target.key, language, identity.size, gallery);
        card->set_redaction([this](const QString& text) { return redact(text); });
        // Only the cards in view decode their previews; the rest as they are
        // scrolled to.
        card->preview->set_decode_when_painted(true);
        if (const auto stored = gallery_state.results.find(identity); stored != gallery_state.results.end()) {
          try {
            card->set_record(stored->second);
          } catch (const std::exception&) {
            // The stored result stays as it is; only the card says it is gone.
            ResultRecord unreadable = stored->second;
            // The altered copy goes to the card alone. As its status is now failed, pressing the
            // card's button leads request_card to a new batch and not to a revision.
            unreadable["status"] = "failed";
            unreadable["error"] = "The saved result is no longer readable. Generate this variant again.";
            try {
              card->set_record(unreadable);
            } catch (const std::exception&) {
              // A candidate that cannot be decoded either: the texts are set.
            }
          }
        }
        connect(card, &widgets::ResultCard::requested, this, [this](widgets::ResultCard* from) { request_card(from); });
        connect(card, &widgets::ResultCard::opened, this, [this](const QString& path) { open_file(path); });
        connect(card, &widgets::ResultCard::details_requested, this, [this](const QString& text) {
          notices::notice(this, QStringLiteral("Variant details"), redact(text));
        });
        card->set_busy(job_state.busy);
        gallery_state.cards.emplace_back(identity, card);
      }
    if (gallery_state.cards.empty())
      grid->addWidget(design::label(QStringLiteral("Select at least one format and language to build your canvas."),
                                    QStringLiteral("muted"), true),
                      0, 0);
    generate->setEnabled(!gallery_state.cards.empty() && !job_state.busy);
  }
  // After a failure in targets() nothing was extracted, so this also discards the cards that had
  // been set aside for reuse.
  for (const auto& [identity, card] : kept) discard(card);

  count->setText(QStringLiteral("%1 variants").arg(gallery_state.cards.size()));
  refresh_provider_note();
  // Zero is a column count relayout never chooses, so it cannot return early. Without this, an
  // unchanged width would leave the rebuilt cards out of the grid.
  gallery_state.columns = 0;
  relayout();
  refresh_safe_zones();
  show_client_decisions();
  refresh_estimate();
}

void AdaptWindow::refresh_provider_note() {
  const QString way = model_provider.vertex ? QString::fromStdString(dialogs::provider_note(model_provider))
                                      : QStringLiteral("One Gemini key for generation, copy analysis and review.");
  inputs.provider_note->setText(QStringLiteral("Premium image generation · ") + inputs.quality->currentText() +
                                QStringLiteral("\n") + way);
  // The model name is passed with its explicit length, so the conversion does not depend on a
  // terminating null.
  inputs.provider_note->setToolTip(QStringLiteral("Images: %1\nAnalysis / review: %2")
                                       .arg(QString::fromUtf8(model::PRO_IMAGE_MODEL.data(),
                                                              static_cast<qsizetype>(model::PRO_IMAGE_MODEL.size())),
                                            QString::fromStdString(model::analysis_model())));
}

// Called after each rebuild, on window and viewport resizes and when the splitter moves, so it
// returns at once unless the number of columns changes.
void AdaptWindow::relayout() {
  // The constructor resizes the window before build() creates the scroll area, so this must cope
  // with there being no viewport yet.
  if (!gallery_scroll) return;
  const int width = gallery_scroll->viewport()->width();
  // A viewport 900 pixels wide gets three columns, 600 gets two and 500 gets one.
  const int wanted = width >= 880 ? 3 : width >= 530 ? 2 : 1;
  if (wanted == gallery_state.columns) return;
  gallery_state.columns = wanted;
  // Every card leaves the grid before the first is placed, so no card is held in two cells. With
  // three columns, the card at index 4 goes to row 1, column 1, counting from zero.
  for (const auto& [identity, card] : gallery_state.cards) grid->removeWidget(card);
  int index = 0;
  for (const auto& [identity, card] : gallery_state.cards) {
    grid->addWidget(card, index / wanted, index % wanted);
    ++index;
  }
  // Columns out of use must go back to a stretch of 0; after a change from three to two, the empty
  // third would otherwise still claim its share of the width.
  for (int column = 0; column < 3; ++column) grid->setColumnStretch(column, column < wanted ? 1 : 0);
}

void AdaptWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  if (gallery_scroll) relayout();
}

bool AdaptWindow::eventFilter(QObject* watched, QEvent* event) {
  // The zero timer puts the new layout off until the current resize event has been handled, so the
  // grid is not rearranged in the middle of it. The event itself is passed on as usual.
  if (gallery_scroll && watched == gallery_scroll->viewport() && event->type() == QEvent::Resize)
    QTimer::singleShot(0, this, [this] { relayout(); });
  return QMainWindow::eventFilter(watched, event);
}

// start_batch reports an unusable selection, option or output folder by throwing, and the message
// is shown here.
void AdaptWindow::generate_all() {
  if (job_state.busy) return;
  try {
    start_batch(targets(), selected_languages());
  } catch (const std::exception& error) {
    show_error(QString::fromUtf8(error.what()));
  }
}

// Shared by generate_all and by retries from a card. Everything is captured and checked first, so
// an exception from the checks leaves the counters, the batch project and the saved output folder
// as they were.
void AdaptWindow::start_batch(const std::vector<generation::Target>& batch_targets,
                              const std::vector<std::string>& languages, const std::string& retry_direction) {
  const core::Project snapshot = capture();
  records::RequestOptions batch_options = options();
  const fs::path output = output_path();
  // Set (before a Stop) by a close that keeps the batch jobs at Google.
  batch_options._keep_batch_jobs = std::make_shared<records::CancellationEvent>();
  batch_options._retry_direction = retry_direction;
  generation::validate_generation(snapshot, batch_targets, languages, batch_options);
  services::check_output(snapshot, output);

  // on_progress files this snapshot with each result it stores, so a later revision starts from
  // the project the image was made with, even if the form has been edited since.
  gallery_state.batch_project = snapshot;
  gallery_state.batch_counts = {{"complete", 0}, {"rejected", 0}, {"blocked", 0}, {"errors", 0}};
  settings.setValue(QString::fromUtf8(OUTPUT_SETTING), QString::fromStdString(output.string()));

  // These are the cards the batch still owes a result. on_stage shows activity on members of this
  // set, and on_progress removes each one as its final record arrives.
  std::vector<CardIdentity> pending;
  for (const generation::Target& target : batch_targets)
    for (const std::string& language : languages) pending.push_back(card_id(target.key, language, target.size));
  // The work lambda holds copies of everything it needs, so edits made in the window during the
  // run do not reach it.
  start_job(
      [snapshot, batch_targets, languages, output, batch_options](
          const records::ProgressFunction& report,
          const std::shared_ptr<records::CancellationEvent>& cancelled) -> std::any {
        return services::run_batch(snapshot, batch_targets, languages, output, batch_options, cancelled, report);
      },
      [this](const std::any& result) { batch_done(std::any_cast<fs::path>(result)); },
      preparing_message(batch_options.chains_at_once()), pending);
  // The window and the options copied into the job share this one event through a shared pointer,
  // so setting it here is seen by the running batch.
  job_state.keep_batch_jobs = batch_options._keep_batch_jobs;
  // Two formats in three languages give a maximum of 6. batch_done later compares the completed
  // count with this maximum.
  progress->setRange(0, static_cast<int>(batch_targets.size() * languages.size()));
  progress->setValue(0);
}

// A card without a complete result starts a batch, for which the instruction may be empty. A card
// with a complete result starts a revision, which needs an instruction.
void AdaptWindow::request_card(widgets::ResultCard* card) {
  if (job_state.busy) return;
  try {
    const CardIdentity identity{card->key, card->language, card->size};
    const QString instruction = card->instruction->text().trimmed();
    if (!has_status(card->record, records::STATUS_COMPLETE)) {
      // Every selected language of this format whose card shows a failure is
      // retried with it, so a failed layout and the translations waiting for
      // it are mended by one press.
      std::vector<std::string> languages;
      for (const std::string& language : selected_languages()) {
        const widgets::ResultCard* sibling = gallery_state.card({card->key, language, card->size});
        if (sibling && has_status(sibling->record, records::STATUS_FAILED)) languages.push_back(language);
      }
      // The pressed card may have no result at all and so not count as failed; it is added here so
      // that its own language is always part of the batch. If English and French failed and German
      // is untouched, pressing German runs all three.
      if (std::find(languages.begin(), languages.end(), card->language) == languages.end())
        languages.push_back(card->language);
      start_batch({{card->key, {card->size.first, card->size.second}}}, languages, instruction.toStdString());
      return;
    }
    // This is a prompt and not an error: the focus moves to the field and no job is started.
    if (instruction.isEmpty()) {
      card->instruction->setFocus();
      set_status(QStringLiteral("Describe what you would like to change in this variant, then click Regenerate."));
      return;
    }
    // A result with no project on file, having been stored without one, is revised from the
    // project now open in the window.
    const auto stored = gallery_state.result_projects.find(identity);
    const core::Project base = stored != gallery_state.result_projects.end() ? stored->second : project;
    const ResultRecord parent = card->record;
    const records::RequestOptions revision_options = options();
    const fs::path output = output_path();
    // revision_done finds its card through this identity and not through the fields of the
    // returned record, so it must be set before the job starts.
    gallery_state.revision_identity = identity;
    start_job(
        [base, parent, text = instruction.toStdString(), output, revision_options](
            const records::ProgressFunction& report,
            const std::shared_ptr<records::CancellationEvent>& cancelled) -> std::any {
          return services::revise_result(base, parent, text, output, revision_options, cancelled, report);
        },
        [this](const std::any& result) { revision_done(std::any_cast<ResultRecord>(result)); },
        QStringLiteral("Revising this variant. Your previous result is retained until the new one passes review."),
        {identity});
  } catch (const std::exception& error) {
    show_error(QString::fromUtf8(error.what()));
  }
}

// A working record describes a stage and goes to on_stage without moving the bar. Any other record
// is final for its variant: it is counted, stored or set aside, and its card is released from the
// pending set.
void AdaptWindow::on_progress(int done, int total, const ResultRecord& record) {
  if (has_status(record, records::STATUS_WORKING)) {
    on_stage(record);
    return;
  }
  progress->setRange(0, total);
  progress->setValue(done);

  auto& counts = gallery_state.batch_counts;
  if (has_status(record, records::STATUS_COMPLETE)) {
    ++counts["complete"];
  } else if (has_status(record, records::STATUS_FAILED)) {
    // Blocked variants are the ones the summary calls waiting for layout. Rejected covers both a
    // failed quality review and invalid output, and a missing or unknown kind counts as an error.
    const std::string kind = text_value(record, "failure_kind");
    if (kind == records::FAILURE_BLOCKED)
      ++counts["blocked"];
    else if (kind == records::FAILURE_QUALITY_REJECTED || kind == records::FAILURE_INVALID_OUTPUT)
      ++counts["rejected"];
    else
      ++counts["errors"];
  }

  const CardIdentity identity = identity_of(record);
  // Both entries must go, or a later stage report could put an activity text back on a card that
  // already shows its outcome.
  job_state.pending_cards.erase(identity);
  job_state.active_cards.erase(identity);

  widgets::ResultCard* card = gallery_state.card(identity);
  const auto earlier = gallery_state.results.find(identity);
  // A complete record replaces whatever was there, and a failed one replaces nothing better than
  // another failure. When a failure follows a complete result, the stored result stays and the
  // card is merely told the error.
  if (has_status(record, records::STATUS_COMPLETE) || earlier == gallery_state.results.end() ||
      !has_status(earlier->second, records::STATUS_COMPLETE)) {
    gallery_state.results[identity] = record;
    if (gallery_state.batch_project) gallery_state.result_projects[identity] = *gallery_state.batch_project;
    if (card) {
      try {
        card->set_record(record);
      } catch (const std::exception& error) {
        show_error(QString::fromUtf8(error.what()));
      }
      // The batch is still running, so the card stays busy even though its own variant is
      // finished.
      card->set_busy(true);
    }
  } else if (card) {
    card->keep_previous(QString::fromStdString(text_value(record, "error")));
  }
  show_client_decisions();

  // The folder holding the image becomes the last run, which is what the export dialog is opened
  // with. For out/run/a.png that is out/run; a record without a path leaves the earlier value
  // alone.
  if (const std::string path = text_value(record, "path"); !path.empty())
    gallery_state.last_run = QString::fromStdString(fs::path(path).parent_path().string());

  QString line = QStringLiteral("%1 of %2 processed · ").arg(done).arg(total) + batch_summary();
  if (job_state.cancelled->is_set()) line += QStringLiteral(" · stopping after current request");
  set_status(line);
}

// find is used because the method is const and indexing would insert. A counter that does not
// exist yet reads as zero.
QString AdaptWindow::batch_summary() const {
  const auto value = [this](const char* name) {
    const auto it = gallery_state.batch_counts.find(name);
    return it == gallery_state.batch_counts.end() ? 0 : it->second;
  };
  return QStringLiteral("%1 ready · %2 rejected · %3 waiting for layout · %4 errors")
      .arg(value("complete"))
      .arg(value("rejected"))
      .arg(value("blocked"))
      .arg(value("errors"));
}

// Runs when the job returns its run folder, which happens after a stop as well; the cancellation
// event decides which wording is used.
void AdaptWindow::batch_done(const fs::path& run_folder) {
  gallery_state.last_run = QString::fromStdString(run_folder.string());
  set_status((job_state.cancelled->is_set() ? QStringLiteral("Stopped") : QStringLiteral("Batch finished")) +
             QStringLiteral(" · ") + batch_summary() +
             QStringLiteral(". Open Output folder for images and review details."));
  show_batch_cost(QStringLiteral("This batch"), run_folder);
  // A batch that ended early can be resumed from here.
  const auto it = gallery_state.batch_counts.find("complete");
  const int complete = it == gallery_state.batch_counts.end() ? 0 : it->second;
  // With a maximum of 6 and 5 complete, resuming is offered. A stopped batch gets the offer
  // whatever its count.
  if (complete < progress->maximum() || job_state.cancelled->is_set()) offer_resume(run_folder);
}

// Unlike a batch result, the new record replaces the stored one without comparing their statuses.
// The instruction is cleared because it has now been carried out.
void AdaptWindow::revision_done(const ResultRecord& record) {
  const CardIdentity identity = gallery_state.revision_identity;
  job_state.pending_cards.erase(identity);
  job_state.active_cards.erase(identity);
  gallery_state.results[identity] = record;
  if (widgets::ResultCard* card = gallery_state.card(identity)) {
    card->set_record(record);
    card->instruction->clear();
  }
  show_client_decisions();
  // The run folder is taken from the record's own run field here, not derived from the image path
  // as in on_progress.
  gallery_state.last_run = QString::fromStdString(text_value(record, "run"));
  set_status(QStringLiteral("Revision ready. The previous result is preserved in its original folder."));
  show_batch_cost(QStringLiteral("This revision"), text_value(record, "run"));
}

// Takes a report in three steps: remove the activities it brings to an end, find the cards it
// concerns, then show the new text and remember which variant caused it.
void AdaptWindow::on_stage(const ResultRecord& record) {
  const std::string stage = text_value(record, "stage");
  if (stage == batch_tier::STAGE_WAITING) {
    // What the run waits for at Google, in the status line; no card changes.
    job_state.waiting_for_batch = true;
    // Returning here leaves the activities already shown on the cards and on the master image
    // untouched.
    set_status(QString::fromStdString(text_value(record, "message")));
    return;
  }
  const CardIdentity identity = identity_of(record);
  // Variants run side by side, their reports in any order: a stage ends the
  // activity its own variant started, and, for a localization, that of its
  // format's layout, which it waited for; never that of another variant.
  const CardIdentity layout{identity.format, "en", identity.size};
  // Each entry maps a card to the variant whose work it displays. When French reports a stage, its
  // own entry goes, and so do French and German entries that show the English layout; the English
  // card's own entry stays. A preparing report ends every entry.
  std::erase_if(job_state.active_cards, [&](const auto& active) {
    const auto& [shown, source] = active;
    const bool layout_over = identity.language != "en" && source == layout && shown != source;
    if (stage != records::STAGE_PREPARING && source != identity && !layout_over) return false;
    if (widgets::ResultCard* card = gallery_state.card(shown)) card->set_activity(QStringLiteral("Queued"), false);
    return true;
  });
  // Any stage past this point means the master's analysis is no longer the current step, so its
  // text is cleared first; the preparing stage sets it again just below.
  inputs.master->set_activity();

  if (stage == records::STAGE_PREPARING) {
    inputs.master->set_activity(QStringLiteral("Analyzing master…"));
    return;
  }
  std::set<CardIdentity> affected;
  QString text;
  // Such a layout is reported under its own identity, which need not have a card waiting, so its
  // progress is shown on the pending cards of the same format and size.
  const auto internal = record.find("internal_master");
  if (internal != record.end() && internal->is_boolean() && internal->get<bool>()) {
    // The layout made only for the other languages works for all of them.
    for (const CardIdentity& pending : job_state.pending_cards)
      if (pending.format == identity.format && pending.size == identity.size) affected.insert(pending);
    text = stage == records::STAGE_REVIEWING ? QStringLiteral("Reviewing layout…") : QStringLiteral("Preparing layout…");
  } else {
    // A report for a card that has already had its final record finds it no longer pending and
    // changes nothing on it.
    if (job_state.pending_cards.contains(identity)) affected.insert(identity);
    text = stage_text(stage);
  }
  // A field that is missing or not an integer gives the fallback. Without a maximum, attempt 2 is
  // therefore shown as "attempt 2 of 2".
  const auto number = [&](const char* key, int fallback) {
    const auto it = record.find(key);
    return it != record.end() && it->is_number_integer() ? it->get<int>() : fallback;
  };
  const int attempt = number("attempt", 1);
  // From the second attempt on, this text replaces the one chosen above, for an internal layout
  // too. Generating attempt 2 with a maximum of 3 reads "Correcting · attempt 2 of 3".
  if (attempt > 1)
    text = stage == records::STAGE_GENERATING
               ? QStringLiteral("Correcting · attempt %1 of %2").arg(attempt).arg(number("max_attempts", attempt))
               : QStringLiteral("Reviewing attempt %1…").arg(attempt);
  for (const CardIdentity& each : affected) {
    if (widgets::ResultCard* card = gallery_state.card(each)) card->set_activity(text);
    // The reporting variant is stored as the source, which may differ from the card itself. The
    // cleanup at the next report relies on it to tell whose activity has ended.
    job_state.active_cards[each] = identity;
  }
}

}  // namespace tovra::app
