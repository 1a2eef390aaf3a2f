#pragma once

#include <QByteArray>

#include <optional>
#include <string>
#include <string_view>

// Base64 written straight into a request body and read straight out of an
// answer: a 4K image is some 32 MB of it, so neither side makes a copy of
// that size on the way.
namespace tovra::model::gemini {

/// Appends `bytes` to `out` in standard base64 with padding (the text
/// `QByteArray::toBase64()` gives), growing `out` once.
void append_base64(std::string& out, const QByteArray& bytes);

/// Decodes base64 in the standard or the URL-safe alphabet, also mixed.
/// Accepts and refuses exactly what `QByteArray::fromBase64Encoding` does
/// with `AbortOnBase64DecodingErrors` once '-' and '_' are read as '+' and
/// '/': every other character outside the alphabet is refused, '=' only as
/// one or two final characters of a text whose length is a multiple of 4;
/// bits left over at the end are dropped. Nothing for refused text.
std::optional<QByteArray> decode_base64(std::string_view text);

}  // namespace tovra::model::gemini
