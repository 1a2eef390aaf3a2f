/*
 * Hashes bytes with SHA-256 through Qt.
 */
#include "core/hashing.h"

#include <QCryptographicHash>

namespace tovra::core {

// Gives 64 lowercase hex digits, even for empty input.
std::string sha256_hex(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
}

}  // namespace tovra::core
