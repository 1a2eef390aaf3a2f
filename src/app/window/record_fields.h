#pragma once

#include "records/result_record.h"

#include <string>
#include <string_view>

namespace tovra::app {

/// A text field of a record, "" when it is absent or not text: records come
/// from the engine and from files, and the window reads them leniently.
inline std::string text_value(const records::ResultRecord& record, const char* key) {
  if (!record.is_object()) return {};
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline bool has_status(const records::ResultRecord& record, std::string_view status) {
  return text_value(record, "status") == status;
}

}  // namespace tovra::app
