#pragma once

#include <string>
#include <vector>

namespace tovra::records {

/// A way to the model other than the Gemini API key (Google Cloud Vertex
/// AI). Made by model access and shared, read only, by every request of the
/// process, so that they all use one access token.
class ModelAccess {
public:
  virtual ~ModelAccess() = default;

  /// The provider's name as records write it ("vertex").
  virtual std::string provider() const = 0;
  /// Every secret it holds or has held (a private key, a refresh token, a
  /// signed assertion, access tokens): kept out of every error text.
  virtual std::vector<std::string> secrets() const = 0;
};

}  // namespace tovra::records
