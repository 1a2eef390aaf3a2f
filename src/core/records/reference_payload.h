#pragma once

#include <QByteArray>

#include <string>
#include <vector>

namespace tovra::records {

/// One image sent with a model request: its role text, its bytes and their
/// MIME type. QByteArray shares the bytes, so copying options stays cheap.
struct ReferencePayload {
  std::string role;
  QByteArray bytes;
  std::string mime;
};

/// The images of a request; the first is always labelled "MASTER VISUAL".
using Payloads = std::vector<ReferencePayload>;

}  // namespace tovra::records
