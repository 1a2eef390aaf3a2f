#include "keychain.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

namespace tovra::keychain {
namespace {

// Runs against a real Secret Service (a private gnome-keyring on a private
// session bus, started by the test's wrapper script).
TEST(Keychain, WriteReadReplaceDelete) {
  const std::string account = "gemini";
  delete_secret(account);
  EXPECT_EQ(read_secret(account), std::nullopt);
  EXPECT_EQ(load_credentials().at("gemini"), "");

  write_secret(account, "first-key");
  EXPECT_EQ(read_secret(account), "first-key");
  write_secret(account, "second-key");
  EXPECT_EQ(load_credentials().at("gemini"), "second-key");

  delete_secret(account);
  EXPECT_EQ(read_secret(account), std::nullopt);
  EXPECT_NO_THROW(delete_secret(account));  // deleting nothing is fine
}

}  // namespace
}  // namespace tovra::keychain

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
