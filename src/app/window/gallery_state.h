#pragma once

#include "project/project.h"
#include "records/result_record.h"
#include "window/card_identity.h"

#include <QString>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovra::app {

namespace widgets {
class ResultCard;
}  // namespace widgets

/// What the gallery shows and remembers: the cards in display order, the
/// latest result of every variant (which outlives its card) and the batch
/// snapshot behind each result. GUI thread only.
struct GalleryState {
  /// Insertion-ordered: the display order.
  std::vector<std::pair<CardIdentity, widgets::ResultCard*>> cards;
  std::map<CardIdentity, records::ResultRecord> results;
  std::map<CardIdentity, core::Project> result_projects;
  /// Columns of the last layout; 0 forces the next layout.
  int columns = 0;
  /// The snapshot of the most recent batch.
  std::optional<core::Project> batch_project;
  /// "complete", "rejected", "blocked", "errors" of the running batch.
  std::map<std::string, int> batch_counts;
  CardIdentity revision_identity;
  /// The latest run or revision folder.
  QString last_run;

  widgets::ResultCard* card(const CardIdentity& identity) const {
    for (const auto& [each, card] : cards)
      if (each == identity) return card;
    return nullptr;
  }
};

}  // namespace tovra::app
