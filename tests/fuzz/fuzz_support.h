#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What every fuzz target shares: libFuzzer's two entry points, and the one
// start-up that the libraries below need.
namespace tovra::fuzz {

/// Starts libvips once (blocking its untrusted loaders, as the application
/// does), quietly.
void start_imaging();

inline std::string text_of(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

/// The input as text with every `mark` replaced by `value`: stored inputs
/// name files the target makes at start-up, wherever they are replayed.
std::string text_with(const std::uint8_t* data, std::size_t size, const std::string& mark, const std::string& value);

}  // namespace tovra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
