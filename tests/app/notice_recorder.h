#pragma once

#include "notices/notice.h"

#include <QString>

#include <ostream>
#include <vector>

namespace tovra::app::testing {

/// Answers every notice with OK while it lives and keeps what was shown,
/// in order; removes the stand-in again when it goes.
class NoticeRecorder {
public:
  struct Shown {
    QString title;
    QString text;
    friend bool operator==(const Shown&, const Shown&) = default;
    friend void PrintTo(const Shown& shown, std::ostream* out) {
      *out << '"' << shown.title.toStdString() << "\": \"" << shown.text.toStdString() << '"';
    }
  };

  NoticeRecorder() {
    notices::set_notice_responder([this](const QString& title, const QString& text, notices::Buttons, notices::Code) {
      shown.push_back({title, text});
      return int(QMessageBox::Ok);
    });
  }
  ~NoticeRecorder() { notices::set_notice_responder({}); }
  NoticeRecorder(const NoticeRecorder&) = delete;
  NoticeRecorder& operator=(const NoticeRecorder&) = delete;

  std::vector<Shown> shown;
};

}  // namespace tovra::app::testing
