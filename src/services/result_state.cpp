#include "result_state.h"

#include <string_view>

namespace tovra::services {

namespace {

std::string text_of(const records::ResultRecord& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool is_delivered(const records::ResultRecord& record) {
  return record.is_object() && text_of(record, "status") == records::STATUS_COMPLETE &&
         (!text_of(record, "path").empty() || !text_of(record, "file").empty());
}

std::string state_line(const records::ResultRecord& record) {
  if (is_delivered(record)) {
    const std::string workflow = text_of(record, "workflow");
    if (workflow == records::WORKFLOW_ORIGINAL_COPY) return "Original copied \u00b7 no API call";
    if (workflow == records::WORKFLOW_LAYOUT_REUSED) return "Approved layout reused \u00b7 no image call";
    return "Ready \u00b7 review before use";
  }
  const std::string kind = record.is_object() ? text_of(record, "failure_kind") : std::string();
  if (kind == records::FAILURE_QUALITY_REJECTED) return "Rejected by quality review \u00b7 unapproved";
  if (kind == records::FAILURE_INVALID_OUTPUT) return "Invalid output \u00b7 unapproved";
  if (kind == records::FAILURE_BLOCKED) return "Waiting for approved layout";
  if (kind == records::FAILURE_API_ERROR) return "API error \u00b7 see details";
  if (kind == records::FAILURE_REVIEW_ERROR) return "Review unavailable \u00b7 unapproved";
  if (kind == records::FAILURE_CANCELLED) return "Stopped \u00b7 candidate unapproved";
  return "Needs attention \u00b7 see details";
}

}  // namespace tovra::services
