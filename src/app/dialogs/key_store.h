#pragma once

#include "keychain.h"

#include <optional>
#include <string>
#include <string_view>

namespace tovra::app::dialogs {

/// The keychain as the interface uses it, by account (the provider name)
/// under the product's service. Every operation may throw
/// `keychain::KeychainError`. GUI thread.
class KeyStore {
public:
  virtual ~KeyStore() = default;

  /// The stored secret, or nothing when there is no entry.
  virtual std::optional<std::string> read(std::string_view account) = 0;
  /// Creates or replaces the entry.
  virtual void write(std::string_view account, const std::string& secret) = 0;
  /// Deletes the entry; deleting nothing is fine.
  virtual void remove(std::string_view account) = 0;
};

/// The system keychain. Each call waits for the keychain's answer for a few
/// seconds at most, so an unreachable keychain fails rather than hangs.
class SystemKeyStore : public KeyStore {
public:
  std::optional<std::string> read(std::string_view account) override;
  void write(std::string_view account, const std::string& secret) override;
  void remove(std::string_view account) override;
};

/// The store in use: the system keychain unless replaced.
KeyStore& key_store();
/// Replaces the store (tests); nullptr brings back the system keychain. The
/// caller keeps ownership and must reset it before the store goes away.
void set_key_store(KeyStore* store);

}  // namespace tovra::app::dialogs
