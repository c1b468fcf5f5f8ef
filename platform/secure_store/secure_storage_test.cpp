#include "platform/secure_store/secure_storage.h"

#include "tests/support/keyring_session.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace cdl::platform {
namespace {

// Runs against a real gnome-keyring in a private D-Bus session started for this test.
TEST(KeychainSecureStorage, StoresReadsAndDeletesInTheSystemKeyring) {
  if (!test::inKeyringSession()) {
    QByteArray output;
    int code = test::runInKeyringSession(QStringLiteral("KeychainSecureStorage.*"), &output);
    EXPECT_EQ(code, 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    return;
  }
  KeychainSecureStorage store(QStringLiteral("CinderluxTest"));
  const QString key = QStringLiteral("secure-source:a%20b:0123");
  EXPECT_EQ(test::run(store.read(key)), std::nullopt);
  test::run(store.write(key, QStringLiteral("pässword 1")));
  EXPECT_EQ(test::run(store.read(key)), QStringLiteral("pässword 1"));
  test::run(store.write(key, QStringLiteral("second")));
  EXPECT_EQ(test::run(store.read(key)), QStringLiteral("second"));
  // Another service name is another namespace.
  EXPECT_EQ(test::run(KeychainSecureStorage(QStringLiteral("Other")).read(key)), std::nullopt);
  test::run(store.remove(key));
  EXPECT_EQ(test::run(store.read(key)), std::nullopt);
  test::run(store.remove(key));  // absent: nothing happens
}

}  // namespace
}  // namespace cdl::platform
