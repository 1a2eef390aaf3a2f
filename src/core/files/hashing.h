#pragma once

#include <QByteArray>

#include <string>

namespace tovra::core {

/// SHA-256 of `bytes` as 64 lowercase hexadecimal digits: the one hash form
/// of every record, report and fingerprint.
std::string sha256_hex(const QByteArray& bytes);

}  // namespace tovra::core
