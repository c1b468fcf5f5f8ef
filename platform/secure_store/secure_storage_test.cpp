#include "platform/secure_store/secure_storage.h"

#include "tests/support/keyring_session.h"
#include "tests/support/test_support.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QTimer>
#include <gtest/gtest.h>

namespace cdl::platform {
namespace {

// Outside a keyring session: runs the test again inside a fresh one and checks that it passed.
bool ranInAKeyringSession(const QString& filter) {
  if (test::inKeyringSession()) return false;
  QByteArray output;
  int code = test::runInKeyringSession(filter, &output);
  EXPECT_EQ(code, 0) << output.toStdString();
  EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
  return true;
}

// Runs against a real gnome-keyring in a private D-Bus session started for this test.
TEST(KeychainSecureStorage, StoresReadsAndDeletesInTheSystemKeyring) {
  if (ranInAKeyringSession(QStringLiteral("KeychainSecureStorage.Stores*"))) return;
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

QCoro::Task<void> readInto(SecureStorage& store, QString key, std::optional<std::optional<QString>>* result,
                           std::exception_ptr* error) {
  try {
    *result = co_await store.read(key);
  } catch (...) {
    *error = std::current_exception();
  }
}

// The store's jobs run on their own thread: while that thread is held (as by a slow keyring),
// the caller's event loop keeps turning and the read waits; once released the read completes.
TEST(KeychainSecureStorage, AReadDoesNotHoldTheCallersEventLoop) {
  if (ranInAKeyringSession(QStringLiteral("KeychainSecureStorage.AReadDoes*"))) return;
  KeychainSecureStorage store(QStringLiteral("CinderluxTest"));
  const QString key = QStringLiteral("secure-source:held");
  test::run(store.write(key, QStringLiteral("value")));

  QSemaphore held;
  QSemaphore release;
  auto* onKeychainThread = new QObject;
  onKeychainThread->moveToThread(keychainJobThread());
  QMetaObject::invokeMethod(onKeychainThread, [&, onKeychainThread] {
    held.release();
    release.acquire();
    onKeychainThread->deleteLater();
  });
  held.acquire();

  std::optional<std::optional<QString>> result;
  std::exception_ptr error;
  auto reading = readInto(store, key, &result, &error);
  // Several turns of this loop happen while the keychain thread is held; the read stays pending.
  int turns = 0;
  while (turns < 20) {
    bool turned = false;
    QTimer::singleShot(0, [&] { turned = true; });
    while (!turned) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    ++turns;
  }
  EXPECT_FALSE(result.has_value());
  release.release();
  QCoro::waitFor(std::move(reading));
  if (error) std::rethrow_exception(error);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, QStringLiteral("value"));
  test::run(store.remove(key));
}

}  // namespace
}  // namespace cdl::platform
