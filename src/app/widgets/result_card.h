#pragma once

#include "records/result_record.h"

#include <QFrame>
#include <QString>

#include <functional>
#include <string>
#include <utility>

class QLabel;
class QLineEdit;
class QPushButton;

namespace tovra::app::widgets {

class ImageWell;

/// One variant (a format and a language) in the gallery: its name and size,
/// a preview of its result or last unapproved candidate, a one-line state,
/// the failure details, a revision direction and the one action. It shows
/// what the window gives it and reports requests through its signals; it
/// decides nothing itself. GUI thread only.
class ResultCard : public QFrame {
  Q_OBJECT

public:
  ResultCard(std::string key, std::string language, std::pair<int, int> size, QWidget* parent = nullptr);

  /// Shows a finished variant. Throws the decoder's `tovra::Error` when the
  /// result or candidate image cannot be decoded, after the record is
  /// stored.
  void set_record(const records::ResultRecord& record);
  /// Opens what the picture shows: the result, else an existing candidate,
  /// else the failure details; nothing when there is none of these.
  void open_preview();
  /// Shows work in progress: `text` in the state line, and in the picture's
  /// animated overlay when `animated`.
  void set_activity(const QString& text, bool animated = true);
  /// A retry after a complete result failed and the earlier result stays.
  void keep_previous(const QString& error);
  /// While busy, the action and the revision direction are disabled.
  void set_busy(bool busy);
  /// Shows a client's decision from an imported proof: a coloured badge with
  /// its words (`kind` is "approved", "approved_with_changes",
  /// "changes_required" or "pending"; it picks the colour) and the comments
  /// under it. An empty `decision` hides both.
  void set_client_decision(const QString& decision, const QString& kind, const QString& comments);
  /// How error texts are cleaned before a tool tip shows them (the window
  /// removes stored API keys); shown as they are until one is given.
  void set_redaction(std::function<QString(const QString&)> redaction);

  /// Format key: a ratio such as "16:9", or "custom".
  const std::string key;
  /// Language code of the language catalogue.
  const std::string language;
  /// The requested size in pixels, width first.
  const std::pair<int, int> size;
  /// The record shown; an empty object until one is shown.
  records::ResultRecord record = records::ResultRecord::object();
  /// The shown failure's error text, unredacted; empty when there is none.
  QString error;

  QLabel* dimensions;
  ImageWell* preview;
  /// The state line; its `state` property ("complete", "failed",
  /// "working") selects its colour.
  QLabel* state;
  QPushButton* details;
  QLineEdit* instruction;
  QPushButton* action;
  /// The client's decision and comments; hidden until a proof's answer is
  /// imported.
  QLabel* client_decision;
  QLabel* client_comments;

Q_SIGNALS:
  void requested(tovra::app::widgets::ResultCard* card);
  /// An image file to open: the result or the candidate.
  void opened(const QString& path);
  /// The failure details were asked for; the error text, unredacted.
  void details_requested(const QString& error);

private:
  void set_state_property(const char* value);
  QString redacted(const QString& text) const;
  QString candidate() const;

  std::function<QString(const QString&)> redaction_;
};

}  // namespace tovra::app::widgets
