#include "files/hashing.h"

#include <openssl/evp.h>

namespace tovra::core {

std::string sha256_hex(const QByteArray& bytes) {
  // OpenSSL uses the processor's SHA instructions where there are any:
  // several times faster than a portable implementation on 4K images.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.constData(), static_cast<size_t>(bytes.size()), digest, &length, EVP_sha256(), nullptr);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text += HEX[digest[i] >> 4];
    text += HEX[digest[i] & 0x0f];
  }
  return text;
}

}  // namespace tovra::core
