// One `review_image` of one file per process, so that the caller can take the
// process's peak memory with /usr/bin/time and the step's time from stdout.
// Prints "<seconds> <width> <height> <bytes>"; the time covers review_image
// alone (decode, upright, RGB, fit within 2048, PNG), not reading the file or
// starting libvips.

#include "generation/fidelity_review.h"
#include "imaging/imaging.h"

#include <QFile>

#include <chrono>
#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: review_image_bench IMAGE\n");
    return 2;
  }
  tovra::imaging::initialise(argv[0]);
  QFile file(QString::fromLocal8Bit(argv[1]));
  if (!file.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "review_image_bench: %s could not be read\n", argv[1]);
    return 1;
  }
  const QByteArray bytes = file.readAll();
  try {
    const auto start = std::chrono::steady_clock::now();
    const QByteArray png = tovra::generation::review_image(bytes, "The candidate");
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const auto sent = tovra::imaging::Picture::from_bytes(png, "The review image").size();
    std::printf("%.6f %d %d %lld\n", elapsed.count(), sent.width, sent.height, static_cast<long long>(png.size()));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "review_image_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
