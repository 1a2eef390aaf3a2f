/*
 * Turns a run folder into a plan and the plan into a running job. offer_resume works out plan and
 * price on the estimate pool and posts the answer back to the window's thread, which stores it in
 * resume_plan and shows the button. resume_planned takes that plan out again and hands it to
 * start_job. A plan is used once, and estimate_generation decides which background answer still
 * counts.
 */
#include "window/adapt_window.h"

#include "design/widgets.h"
#include "notices/file_choice.h"
#include "resume.h"
#include "text/text.h"

#include <QBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QThreadPool>

// Resuming a run that ended early: "Resume" beside the status line of such
// a batch, and File > "Resume a run…" for any run folder. What is left is
// planned and priced in the background first; the estimate shows it before
// "Resume" is pressed, and the resume then runs as a batch job does.
namespace tovra::app {

namespace fs = std::filesystem;

void AdaptWindow::build_resume(QBoxLayout* status_row) {
  resume_button = design::button(QStringLiteral("Resume"), QStringLiteral("refresh"));
  resume_button->setAccessibleName(QStringLiteral("Resume"));
  resume_button->setAccessibleDescription(
      QStringLiteral("Resume the run into a new folder beside it, sending only what is missing"));
  resume_button->setToolTip(resume_button->accessibleDescription());
  resume_button->hide();
  status_row->addWidget(resume_button);
  connect(resume_button, &QPushButton::clicked, this, [this] { resume_planned(); });
}

void AdaptWindow::choose_run_to_resume() {
  if (job_state.busy) return;
  const QString folder =
      notices::choose_folder(this, QStringLiteral("Resume a run"), QString::fromStdString(output_path().string()));
  if (!folder.isEmpty()) offer_resume(folder.toStdString());
}

// Drops the earlier plan and hides the button first, so a click cannot resume the previous folder
// while this one is being estimated.
void AdaptWindow::offer_resume(const fs::path& folder) {
  resume_plan.reset();
  resume_button->hide();
  records::RequestOptions planning = options();
  // Planning sends nothing: the key is needed only once "Resume" is pressed.
  if (core::trimmed(planning.api_key.value_or("")).empty()) planning.api_key = "forecast";
  show_estimate(QStringLiteral("Estimating the resume…"));
  // Each estimate takes the next number. If this one holds 4 and a newer one raises the counter to
  // 5, the answer for 4 returns below without touching the window.
  const int ticket = ++estimate_generation;
  // The worker gets copies of the folder and the options, which were read from the window
  // beforehand, because controls may be used only on the window's own thread.
  estimate_pool->start([this, ticket, folder, planning] {
    std::optional<recovery::ResumePlan> plan;
    recovery::CostForecast forecast;
    QString failure;
    try {
      plan = services::plan_resume(folder, planning);
      forecast = services::forecast_resume(*plan);
    } catch (const std::exception& error) {
      failure = QString::fromUtf8(error.what());
    }
    // Queued to the window's thread, where the labels, the button and resume_plan may be changed.
    QMetaObject::invokeMethod(
        this,
        [this, ticket, plan = std::move(plan), forecast, failure] {
          if (ticket != estimate_generation) return;
          if (!plan) {
            show_estimate(QStringLiteral("Estimated cost appears once the batch can start"));
            show_error(failure);
            return;
          }
          resume_plan = plan;
          // Every format comes in every language, so 3 formats and 2 languages make 6 variants.
          const int delivered = static_cast<int>(plan->plan.formats.size() * plan->languages.size());
          // Counts carried-over items but leaves out internal ones, which are not among the
          // delivered variants. Both item lists are read with one index, so they must keep the
          // same order.
          int kept = 0;
          for (std::size_t i = 0; i < plan->items.size(); ++i)
            kept += !plan->plan.items[i].internal && plan->items[i].carry == recovery::Carry::kept;
          show_estimate(QStringLiteral("Resume: ") + estimate_text(forecast));
          set_status(QStringLiteral("%1 can be resumed: %2 of %3 variants carried over, %4 judged again, %5 to "
                                    "generate. Click Resume to continue in a new folder.")
                         .arg(QString::fromStdString(plan->from.filename().string()))
                         .arg(kept)
                         .arg(delivered)
                         .arg(plan->count(recovery::Carry::judged))
                         .arg(plan->count(recovery::Carry::generated)));
          resume_button->show();
          resume_button->setEnabled(true);
        },
        Qt::QueuedConnection);
  });
}

void AdaptWindow::resume_planned() {
  if (job_state.busy || !resume_plan) return;
  // Copied before resume_plan is reset, since the reset destroys the stored plan.
  recovery::ResumePlan plan = *resume_plan;
  const records::RequestOptions current = options();
  // The key and the model access are taken as they are at the click; the other options stay as
  // they were planned, in line with the estimate shown.
  plan.options.api_key = current.api_key;
  plan.options.model_access = current.model_access;
  // Set (before a Stop) by a close that keeps the batch jobs at Google.
  plan.options._keep_batch_jobs = std::make_shared<records::CancellationEvent>();
  const auto keep_batch_jobs = plan.options._keep_batch_jobs;
  resume_plan.reset();
  resume_button->hide();

  gallery_state.batch_project = plan.project;
  gallery_state.batch_counts = {{"complete", 0}, {"rejected", 0}, {"blocked", 0}, {"errors", 0}};
  const int total = static_cast<int>(plan.plan.formats.size() * plan.languages.size());
  start_job(
      [plan](const records::ProgressFunction& report,
             const std::shared_ptr<records::CancellationEvent>& cancelled) -> std::any {
        return services::resume_batch(plan, plan.options, cancelled, report);
      },
      [this, summary = QString::fromStdString(services::carried_over_summary(plan))](const std::any& result) {
        // any_cast needs the exact type that the job returned, so a change to what resume_batch
        // returns must be made here too. batch_done runs first, and the summary is added to the
        // status as it then stands.
        batch_done(std::any_cast<fs::path>(result));
        set_status(status_text() + QStringLiteral(" ") + summary);
      },
      QStringLiteral("Resuming %1 into a new folder.").arg(QString::fromStdString(plan.from.filename().string())));
  // The same event that the job's options hold, so setting it in closeEvent reaches the running
  // job.
  job_state.keep_batch_jobs = keep_batch_jobs;
  progress->setRange(0, total);
  progress->setValue(0);
}

}  // namespace tovra::app
