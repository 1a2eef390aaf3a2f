/*
 * Builds one gallery card for a format and language and keeps it in step with the latest outcome
 * of that variant. The constructor lays out the widgets once; later calls only change their text,
 * visibility and state. A stored copy of the last record, with an error text derived from it,
 * decides what a click on the picture opens, so both are replaced before the widgets that depend
 * on them. The card creates nothing itself: it reports clicks through signals and waits for its
 * owner to hand back progress, a record or a failure.
 */
#include "widgets/result_card.h"

#include "design/icon.h"
#include "design/widgets.h"
#include "project/languages.h"
#include "result_state.h"
#include "widgets/image_well.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <string>
#include <string_view>

namespace tovra::app::widgets {

namespace {

// A code the language table doesn't know is shown as it stands, so the card still has a name. The
// length is passed along because a string view need not end in a zero byte.
QString language_name(std::string_view code) {
  if (const core::LanguageEntry* known = core::find_language(code)) return QString::fromStdString(known->name);
  return QString::fromUtf8(code.data(), static_cast<qsizetype>(code.size()));
}

// "1,080 × 1,350 px" whatever the user's locale.
QString size_line(int width, int height) {
  QLocale grouped = QLocale::c();
  // The C locale leaves group separators out by default; resetting the options brings them back,
  // so 1080 becomes "1,080" and not "1080".
  grouped.setNumberOptions(QLocale::DefaultNumberOptions);
  return grouped.toString(width) + QStringLiteral(" × ") + grouped.toString(height) + QStringLiteral(" px");
}

// A text field of the record, empty when it is absent or not text.
std::string field(const records::ResultRecord& record, const char* name) {
  // The type is checked before the conversion, so a null or a number under this name reads as
  // empty text, just like a missing entry.
  const auto found = record.find(name);
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

QString text_of(const records::ResultRecord& record, const char* name) {
  return QString::fromStdString(field(record, name));
}

}  // namespace

ResultCard::ResultCard(std::string format_key, std::string language_code, std::pair<int, int> requested_size,
                       QWidget* parent)
    : QFrame(parent), key(std::move(format_key)), language(std::move(language_code)), size(requested_size) {
  setObjectName(QStringLiteral("resultCard"));
  setMinimumWidth(230);
  // Read from the member, not the parameter: the parameters were moved from in the initialiser
  // list and may be empty by now.
  const QString raw_key = QString::fromStdString(key);
  const QString name = language_name(language);
  // A screen reader names the card by the variant it holds.
  setAccessibleName(QStringLiteral("%1 \u00b7 %2").arg(key == "custom" ? QStringLiteral("Custom") : raw_key, name));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(13, 13, 13, 13);
  layout->setSpacing(10);

  auto* heading = new QHBoxLayout;
  heading->addWidget(design::label(name, QStringLiteral("cardTitle")), 1);
  heading->addWidget(design::label(key == "custom" ? QStringLiteral("Custom") : raw_key, QStringLiteral("badge")));
  layout->addLayout(heading);

  dimensions = design::label(size_line(size.first, size.second), QStringLiteral("muted"));
  layout->addWidget(dimensions);

  // Made without a parent, like the other widgets here; adding it to the card's layout makes the
  // card its owner.
  preview = new ImageWell(false, 215);
  layout->addWidget(preview);

  auto* state_row = new QHBoxLayout;
  state = design::label(QStringLiteral("Ready to create"), QStringLiteral("cardState"), true);
  state_row->addWidget(state, 1);
  details = design::button(QStringLiteral("Details"));
  details->setFixedHeight(28);
  details->setObjectName(QStringLiteral("detailsButton"));
  details->hide();
  state_row->addWidget(details);
  layout->addLayout(state_row);

  client_decision = design::label(QString(), QStringLiteral("clientDecision"));
  client_decision->hide();
  // Left-aligned so that the coloured background hugs its text instead of filling the card's
  // width.
  layout->addWidget(client_decision, 0, Qt::AlignLeft);
  client_comments = design::label(QString(), QStringLiteral("muted"), true);
  // A label guesses the format by default, and a comment containing something like <b> would then
  // lose those characters.
  client_comments->setTextFormat(Qt::PlainText);
  // Read out as the client wrote them: the text is the label's name.
  client_comments->hide();
  layout->addWidget(client_comments);

  instruction = new QLineEdit;
  instruction->setFixedHeight(40);
  instruction->setPlaceholderText(QStringLiteral("What would you like to change?"));
  instruction->setAccessibleName(QStringLiteral("Revision direction for %1 %2").arg(raw_key, name));
  instruction->setMaxLength(6000);
  instruction->setEnabled(false);
  layout->addWidget(instruction);

  action = design::button(QStringLiteral("Generate variant"), QStringLiteral("spark"));
  layout->addWidget(action);

  // The error is read at the moment of the click, so the signal carries the text of the latest
  // record or failed retry.
  connect(details, &QPushButton::clicked, this, [this] { Q_EMIT details_requested(error); });
  connect(action, &QPushButton::clicked, this, [this] { Q_EMIT requested(this); });
  connect(preview, &ImageWell::clicked, this, &ResultCard::open_preview);
}

void ResultCard::set_client_decision(const QString& decision, const QString& kind, const QString& comments) {
  // The window sets every card's decision after each result: one that shows
  // it already is not restyled.
  const QString shown = decision.isEmpty() ? QString() : QStringLiteral("Client: ") + decision;
  // Tests isHidden, not isVisible: the latter is also false while the card's window isn't shown,
  // and the comparison would then miss. A new card given an empty decision and no comments returns
  // here.
  if (client_decision->isHidden() == decision.isEmpty() && client_decision->text() == shown &&
      client_comments->text() == comments)
    return;
  // Text on a colour that reads it at 4.5:1 or better.
  const QString colour = kind == QLatin1String("approved")                ? QStringLiteral("#2e7d32")
                         : kind == QLatin1String("approved_with_changes") ? QStringLiteral("#8a5a00")
                         : kind == QLatin1String("changes_required")      ? QStringLiteral("#b3261e")
                                                                           : QStringLiteral("#5f6873");
  client_decision->setText(shown);
  client_decision->setStyleSheet(
      QStringLiteral("QLabel { background: %1; color: #ffffff; border-radius: 9px; padding: 2px 9px; font-weight: 600; }")
          .arg(colour));
  client_decision->setAccessibleName(QStringLiteral("Client decision: ") + decision);
  client_decision->setAccessibleDescription(comments);
  client_decision->setVisible(!decision.isEmpty());
  // Stored even when the label stays hidden, since the check at the top compares against this text
  // on the next call.
  client_comments->setText(comments);
  client_comments->setAccessibleDescription(comments);
  client_comments->setVisible(!decision.isEmpty() && !comments.isEmpty());
}

// Takes the card from working to finished or failed. The record is copied first because
// candidate() and the click handler read the stored one.
void ResultCard::set_record(const records::ResultRecord& shown) {
  preview->set_activity();
  record = shown;
  error = text_of(record, "error");
  // The safe-zone faults of its last check, one a line, after the failure.
  if (const auto zone = record.find("safe_zone"); zone != record.end() && zone->is_object()) {
    QStringList faults;
    // Entries that aren't text are skipped, and a list without usable entries adds nothing to the
    // error.
    if (const auto listed = zone->find("faults"); listed != zone->end() && listed->is_array())
      for (const auto& fault : *listed)
        if (fault.is_string()) faults << QString::fromStdString(fault.get<std::string>());
    if (!faults.isEmpty())
      error += (error.isEmpty() ? QString() : QStringLiteral("\n\n")) + QStringLiteral("Safe zone faults:\n") +
               faults.join(QLatin1Char('\n'));
  }
  // Follows the combined text, so a complete result with safe zone faults offers its details too.
  details->setVisible(!error.isEmpty());

  const QString path = text_of(record, "path");
  // Both conditions count: a record marked complete but without a path is handled as a failure.
  const bool success = field(record, "status") == records::STATUS_COMPLETE && !path.isEmpty();
  if (success) {
    preview->set_image(path);
    // The well reads the size from the file's header before set_image returns, so it is known here
    // although the picture is still decoding. A card requested at 1080 × 1350 whose file measures
    // 1024 × 1280 now says "1,024 × 1,280 px".
    dimensions->setText(size_line(preview->image_size().width, preview->image_size().height));
    action->setText(QStringLiteral("Regenerate"));
    action->setIcon(design::icon(QStringLiteral("refresh")));
  } else {
    // Looked up once, so the picture, tooltip and size line agree even if the file vanishes
    // meanwhile.
    const QString shown_candidate = candidate();
    // Must come before the tooltips below, because set_image sets a tooltip of its own. An empty
    // path brings back the placeholder.
    preview->set_image(shown_candidate);
    if (!shown_candidate.isEmpty())
      preview->setToolTip(QStringLiteral("Unapproved candidate · click to inspect"));
    else if (!error.isEmpty())
      preview->setToolTip(QStringLiteral("Click for failure details"));
    else
      preview->setToolTip(QStringLiteral("No generated result yet"));
    // Without a candidate the line keeps the size it already showed.
    if (!shown_candidate.isEmpty())
      dimensions->setText(size_line(preview->image_size().width, preview->image_size().height));
    // Only the wording differs; the button emits the same request either way.
    action->setText(field(record, "failure_kind") == records::FAILURE_BLOCKED ? QStringLiteral("Retry format")
                                                     : QStringLiteral("Retry variant"));
  }
  // The same words as the contact sheet's and the command line's.
  state->setText(QString::fromStdString(services::state_line(record)));
  set_state_property(success ? "complete" : "failed");

  if (record.contains("error")) {
    state->setToolTip(redacted(error));
  } else {
    QStringList warnings;
    if (const auto found = record.find("warnings"); found != record.end() && found->is_array())
      for (const auto& warning : *found)
        if (warning.is_string()) warnings << QString::fromStdString(warning.get<std::string>());
    state->setToolTip(warnings.join(QLatin1Char('\n')));
  }
  instruction->setEnabled(true);
}

// The first match wins: the result, then the candidate, then the error text. With none of them, as
// before the first record, a click does nothing.
void ResultCard::open_preview() {
  if (const QString path = text_of(record, "path"); !path.isEmpty()) {
    Q_EMIT opened(path);
  } else if (const QString shown_candidate = candidate(); !shown_candidate.isEmpty()) {
    Q_EMIT opened(shown_candidate);
  } else if (!error.isEmpty()) {
    Q_EMIT details_requested(error);
  }
}

void ResultCard::set_activity(const QString& text, bool animated) {
  // An empty text removes the overlay, so a stage that isn't animated appears in the state line
  // alone.
  preview->set_activity(animated ? text : QString());
  state->setText(text);
  set_state_property("working");
}

// Leaves the record and picture alone, so a click still opens the earlier result while the new
// failure is reached through the details button.
void ResultCard::keep_previous(const QString& failure) {
  preview->set_activity();
  error = failure;
  details->setVisible(!error.isEmpty());
  state->setText(QStringLiteral("Previous result kept · retry failed"));
  state->setToolTip(redacted(error));
}

// The preview and the details button stay usable while the card is busy.
void ResultCard::set_busy(bool busy) {
  action->setEnabled(!busy);
  instruction->setEnabled(!busy);
}

// Applies to tooltips set from now on; one already in place is not rewritten.
void ResultCard::set_redaction(std::function<QString(const QString&)> redaction) { redaction_ = std::move(redaction); }

void ResultCard::set_state_property(const char* value) {
  // Every stage report lands here; a repolish costs a style-sheet match, so
  // only a change of state pays for one.
  const QString state_value = QString::fromLatin1(value);
  if (state->property("state").toString() == state_value) return;
  state->setProperty("state", state_value);
  // The style sheet keys the colour on the property; a shown label only
  // follows once polished again.
  state->style()->unpolish(state);
  state->style()->polish(state);
}

// Calling an empty std::function throws, so without a redaction the text passes through unchanged.
QString ResultCard::redacted(const QString& text) const { return redaction_ ? redaction_(text) : text; }

// Checks the disk on each call: a candidate deleted after it was shown counts as absent, and a
// click then falls through to the error.
QString ResultCard::candidate() const {
  const QString path = text_of(record, "preview_path");
  return !path.isEmpty() && QFileInfo(path).isFile() ? path : QString();
}

}  // namespace tovra::app::widgets
