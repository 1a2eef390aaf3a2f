// The image header and decode path of every received or supplied image:
// sniffing, the header limits, a full decode, and the steps a candidate and
// a reference go through. Large pictures are refused by their header; of
// the rest, those up to 2 MB of pixels are decoded, which keeps the fuzzer
// fast (a 640-byte JPEG can declare many megabytes of pixels).
#include "errors.h"
#include "fuzz_support.h"
#include "imaging/imaging.h"

#include <QByteArray>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tovra::fuzz::start_imaging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovra;
  const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  try {
    const imaging::Picture picture = imaging::Picture::from_bytes(bytes, "fuzz", imaging::Access::once);
    (void)picture.has_alpha();
    (void)picture.has_icc_profile();
    if (picture.decoded_bytes() > 2'000'000) return 0;
    picture.decode_all();
    const imaging::Picture upright = imaging::Picture::from_bytes(bytes, "fuzz").upright();
    (void)upright.to_srgb().rgb8().fitted_within({64, 64}).png(1);
    (void)upright.rgba8().smallest_alpha();
  } catch (const Error&) {
  }
  return 0;
}
