/*
 * Routes key access through one replaceable pointer: key_store() returns the store it names or,
 * when it is null, a shared SystemKeyStore that forwards to the keychain functions.
 */
#include "dialogs/key_store.h"

namespace tovra::app::dialogs {

namespace {

KeyStore*& replacement() {
  static KeyStore* instance = nullptr;
  return instance;
}

}  // namespace

std::optional<std::string> SystemKeyStore::read(std::string_view account) { return keychain::read_secret(account); }

void SystemKeyStore::write(std::string_view account, const std::string& secret) {
  keychain::write_secret(account, secret);
}

void SystemKeyStore::remove(std::string_view account) { keychain::delete_secret(account); }

KeyStore& key_store() {
  // Built on first use and kept, so returned references stay valid.
  static SystemKeyStore system;
  return replacement() != nullptr ? *replacement() : system;
}

void set_key_store(KeyStore* store) { replacement() = store; }

}  // namespace tovra::app::dialogs
