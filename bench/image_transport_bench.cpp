// One image_transport step over a set of references per process, so that the
// caller can take the process's peak memory with /usr/bin/time and the time
// of the step from stdout.
//
// usage: image_transport_bench payloads|inline IMAGE...
// Prints "<seconds> <bytes out> <width>x<height> of the first copy"; the time
// covers the step alone. "payloads" runs reference_payloads on a project
// with the images as master, product, logo, icons and background;
// "inline" runs inline_references on those payloads.

#include "image_transport/image_transport.h"
#include "imaging/imaging.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>

int main(int argc, char** argv) {
  if (argc < 3 || argc > 7 || (std::strcmp(argv[1], "payloads") != 0 && std::strcmp(argv[1], "inline") != 0)) {
    std::fprintf(stderr, "usage: image_transport_bench payloads|inline IMAGE... (one to five)\n");
    return 2;
  }
  tovra::imaging::initialise(argv[0]);
  try {
    tovra::core::Project project;
    std::string* fields[] = {&project.source, &project.product, &project.logo, &project.icons, &project.background};
    for (int i = 2; i < argc; ++i) *fields[i - 2] = argv[i];
    const bool inline_copies = std::strcmp(argv[1], "inline") == 0;
    // The inline step starts from payloads already in memory, as in a batch.
    const tovra::records::Payloads payloads =
        inline_copies ? tovra::image_transport::reference_payloads(project) : tovra::records::Payloads{};

    const auto start = std::chrono::steady_clock::now();
    const tovra::records::Payloads out = inline_copies ? tovra::image_transport::inline_references(payloads).payloads
                                                       : tovra::image_transport::reference_payloads(project);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

    long long total = 0;
    for (const auto& payload : out) total += payload.bytes.size();
    const auto first = tovra::imaging::Picture::from_bytes(out.front().bytes, "first").size();
    std::printf("%.6f %lld %dx%d\n", elapsed.count(), total, first.width, first.height);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "image_transport_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
