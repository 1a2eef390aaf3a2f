// Background jobs: starting one on the one-thread pool with the busy state,
// stopping it, ending it, and showing errors with every key redacted.
#include "window/adapt_window.h"

#include "notices/notice.h"
#include "text/text.h"
#include "widgets/image_well.h"
#include "widgets/result_card.h"
#include "window/record_fields.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QThreadPool>

#include <utility>

namespace tovra::app {

// Expects that no other job is running, because it replaces the state of the previous one.
// `pending` names the cards the job will report on.
void AdaptWindow::start_job(CancellableWork work, std::function<void(const std::any&)> on_success,
                            const QString& message, const std::vector<CardIdentity>& pending) {
  // A new flag rather than a cleared one: an earlier Stop cannot affect this job, and a holder of
  // the old flag still sees it set.
  job_state.cancelled = std::make_shared<records::CancellationEvent>();
  job_state.keep_batch_jobs = std::make_shared<records::CancellationEvent>();
  job_state.waiting_for_batch = false;
  // Going into a set, an identity listed twice is kept once.
  job_state.pending_cards = {pending.begin(), pending.end()};
  job_state.active_cards.clear();
  job_state.busy = true;

  sidebar->setEnabled(false);
  for (QPushButton* each : {open_button, save_button, keys_button, generate}) each->setEnabled(false);
  for (QAction* action : project_actions) action->setEnabled(false);
  for (const auto& [identity, card] : gallery_state.cards) card->set_busy(true);
  // Every card is locked above, but only those awaiting a result read "Queued"; identities without
  // a card are skipped.
  for (const CardIdentity& identity : job_state.pending_cards)
    if (widgets::ResultCard* card = gallery_state.card(identity)) card->set_activity(QStringLiteral("Queued"), false);
  cancel_button->show();
  cancel_button->setEnabled(true);
  // The cost beside the status line belongs to the batch that ended there.
  batch_cost->hide();
  resume_button->hide();
  // An empty range shows a moving bar without a percentage, and job_finished() recognises a job
  // that never counted by this maximum of 0.
  progress->setRange(0, 0);
  set_status(message);
  job_state.success_callback = std::move(on_success);

  // The lambda owns the work and shares the cancellation flag, so cancel() reaches the job through
  // job_state.cancelled.
  auto* job = new jobs::Job([work = std::move(work), cancelled = job_state.cancelled](
                                const records::ProgressFunction& report) { return work(report, cancelled); });
  job_state.job = job->signals();
  jobs::Signals* signals = job_state.job.get();
  connect(signals, &jobs::Signals::succeeded, this, [this](const std::any& result) { job_succeeded(result); });
  connect(signals, &jobs::Signals::failed, this, [this](const QString& text) { job_failed(text); });
  connect(signals, &jobs::Signals::progress, this,
          [this](int done, int total, const records::ResultRecord& record) { on_progress(done, total, record); });
  connect(signals, &jobs::Signals::finished, this, [this] { job_finished(); });
  // Started last: a short job could otherwise emit signals before they are connected.
  job_state.pool->start(job);
}

// An exception from the success handler is shown as an error here, since Qt does not support
// exceptions passing through its signal delivery.
void AdaptWindow::job_succeeded(const std::any& result) {
  try {
    if (job_state.success_callback) job_state.success_callback(result);
  } catch (const std::exception& error) {
    show_error(QString::fromUtf8(error.what()));
  }
}

// Cards are reset before the message appears. finish_activity() empties the pending set, so its
// second call from job_finished() changes no card.
void AdaptWindow::job_failed(const QString& text) {
  finish_activity();
  show_error(text);
}

void AdaptWindow::job_finished() {
  finish_activity();
  job_state.busy = false;
  sidebar->setEnabled(true);
  for (QPushButton* each : {open_button, save_button, keys_button}) each->setEnabled(true);
  for (QAction* action : project_actions) action->setEnabled(true);
  // Unlike the other buttons, this one returns only if there is a card to generate.
  generate->setEnabled(!gallery_state.cards.empty());
  for (const auto& [identity, card] : gallery_state.cards) card->set_busy(false);
  cancel_button->hide();
  // A job that counted nothing ends with a full bar; a batch keeps its count.
  if (progress->maximum() == 0) {
    progress->setRange(0, 1);
    progress->setValue(1);
  }
  job_state.job.reset();
  job_state.success_callback = nullptr;
}

// Only requests the stop; the window stays busy until job_finished() runs.
void AdaptWindow::cancel() {
  job_state.cancelled->set();
  cancel_button->setEnabled(false);
  set_status(
      QStringLiteral("Stopping after the current request/work item. An in-flight provider request may still be billed."));
}

void AdaptWindow::finish_activity() {
  inputs.master->set_activity();
  for (const CardIdentity& identity : job_state.pending_cards) {
    widgets::ResultCard* card = gallery_state.card(identity);
    // A pending identity may have no card in the gallery.
    if (!card) continue;
    card->preview->set_activity();
    card->state->setText(has_status(card->record, records::STATUS_COMPLETE) ? QStringLiteral("Previous result kept")
                                                                             : QStringLiteral("Stopped · ready to retry"));
  }
  job_state.pending_cards.clear();
  job_state.active_cards.clear();
}

QString AdaptWindow::redact(const QString& text) const {
  QString redacted = text;
  // Empty keys are skipped, because an empty search text would match between all characters and
  // fill the message with markers.
  for (const auto& [provider, key] : credentials)
    if (!key.empty()) redacted.replace(QString::fromStdString(key), QStringLiteral("[redacted]"), Qt::CaseSensitive);
  if (model_access)
    for (const std::string& secret : model_access->secrets())
      if (!core::trimmed(secret).empty())
        redacted.replace(QString::fromStdString(core::trimmed(secret)), QStringLiteral("[redacted]"), Qt::CaseSensitive);
  return redacted;
}

// Redacts once, before either output: the status line takes the first line, the notice the whole
// text.
void AdaptWindow::show_error(const QString& text) {
  const QString redacted = redact(text);
  const QString first_line = redacted.section(QLatin1Char('\n'), 0, 0);
  set_status(redacted.isEmpty() ? QStringLiteral("Needs attention") : first_line);
  notices::notice(this, QStringLiteral("Needs attention"), redacted);
}

void AdaptWindow::set_status(const QString& text) { status->setText(text); }

QString AdaptWindow::status_text() const { return status->text(); }

}  // namespace tovra::app
