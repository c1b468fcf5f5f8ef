/*
 * Drives the control through its own widgets against a marker file in a temporary support
 * directory. The fixture resets the process-wide ServerEnvironment before and after a test and
 * initialises it from that directory, so a saved choice can't leak into the next case. Most cases
 * replace the confirmation with a canned reply that counts how often it was asked; the dialog case
 * leaves the standard one in place. Outcomes are read from the combo box, the two alert labels,
 * the marker file and ServerEnvironment itself.
 */
#include "features/settings/server_environment_settings.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>

namespace cdl {
namespace {

// Completes without suspending, so a pick answered by it moves on to saving or cancelling in the
// same call. The bool is a parameter and is therefore copied into the coroutine frame.
QCoro::Task<bool> answer(bool value) { co_return value; }

class ServerEnvironmentSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerEnvironment::resetForTesting();
    ASSERT_TRUE(temp.isValid());
    root = temp.path() + "/support";
    ServerEnvironment::initializeSync(root);
  }
  void TearDown() override { ServerEnvironment::resetForTesting(); }

  std::unique_ptr<ServerEnvironmentSettings> make(std::optional<bool> reply,
                                                  const QString& at = {}) {
    // A non-empty path redirects only the control's saves; ServerEnvironment stays initialised
    // from root.
    auto control =
        std::make_unique<ServerEnvironmentSettings>(at.isEmpty() ? root : at, QStringLiteral("en"));
    // The lambda is not a coroutine: it counts the question and hands back the task from answer(),
    // so the task never reads these captures. An empty reply counts as a refusal.
    control->setConfirm([this, reply](QWidget*, const ServerEnvironmentTexts&) {
      ++asked;
      return answer(reply.value_or(false));
    });
    control->resize(560, 220);
    // The alert checks use isVisible(), which is false for any child of a window that isn't shown.
    control->show();
    return control;
  }
  QComboBox* choice(QWidget* control) {
    return control->findChild<QComboBox*>("server-environment");
  }
  bool restartShown(QWidget* c) {
    return c->findChild<QLabel*>("server-environment-restart-alert")->isVisible();
  }
  bool failedShown(QWidget* c) {
    return c->findChild<QLabel*>("server-environment-failed-alert")->isVisible();
  }
  // Tells a file that can't be opened from an empty one, so "<missing>" proves that nothing was
  // written.
  QByteArray marker() {
    QFile file(root + "/server-environment.txt");
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
  }

  QTemporaryDir temp = test::makeTempDir();
  QString root;
  int asked = 0;
};

TEST_F(ServerEnvironmentSettingsTest, ShowsTheSavedChoiceAndTheActiveOrigin) {
  auto control = make(true);
  auto* combo = choice(control.get());
  ASSERT_NE(combo, nullptr);
  // The order fixes the indexes the other tests emit: 0 is production, 1 is test.
  ASSERT_EQ(combo->count(), 2);
  EXPECT_EQ(combo->itemText(0), "Production server");
  EXPECT_EQ(combo->itemText(1), "Test server (api-local)");
  EXPECT_EQ(combo->currentIndex(), 0);
  EXPECT_TRUE(combo->isEnabled());
  EXPECT_EQ(control->findChild<QLabel*>("server-environment-title")->text(), "Server environment");
  EXPECT_EQ(control->findChild<QLabel*>("server-environment-description")->text(),
            "Restart the app after switching servers.\n" + ServerEnvironment::origin().toString());
  EXPECT_FALSE(restartShown(control.get()));
  EXPECT_FALSE(failedShown(control.get()));
}

TEST_F(ServerEnvironmentSettingsTest, AlreadySelectedOptionAsksNothing) {
  auto control = make(true);
  test::run(control->choose(ServerTarget::production));
  // Emitting activated stands in for a user's pick; setCurrentIndex() would not send that signal.
  emit choice(control.get())->activated(0);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(marker(), "<missing>");
}

TEST_F(ServerEnvironmentSettingsTest, CancelChangesNothing) {
  auto control = make(false);
  emit choice(control.get())->activated(1);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(choice(control.get())->currentIndex(), 0);
  EXPECT_EQ(ServerEnvironment::selected(), ServerTarget::production);
  EXPECT_EQ(marker(), "<missing>");
  EXPECT_FALSE(control->busy());
  EXPECT_FALSE(restartShown(control.get()));
}

TEST_F(ServerEnvironmentSettingsTest, SaveShowsRestartAlertAndSwitchingBackHidesIt) {
  auto control = make(true);
  // QCoro tasks start eagerly, so choose() has already confirmed and reached the save when it
  // returns. Holding the task keeps the control in that busy state for the next checks.
  auto pending = control->choose(ServerTarget::test);
  // While the save runs the row is disabled and further picks are ignored.
  EXPECT_TRUE(control->busy());
  EXPECT_FALSE(choice(control.get())->isEnabled());
  test::run(control->choose(ServerTarget::production));
  EXPECT_EQ(asked, 1);
  test::run(std::move(pending));

  EXPECT_FALSE(control->busy());
  EXPECT_TRUE(choice(control.get())->isEnabled());
  EXPECT_EQ(marker(), "test");
  EXPECT_EQ(choice(control.get())->currentIndex(), 1);
  // The process still runs on production while the file says test, and this difference is what the
  // restart alert reports. Saving production again below removes it.
  EXPECT_EQ(ServerEnvironment::active(), ServerTarget::production);
  EXPECT_TRUE(restartShown(control.get()));
  EXPECT_FALSE(failedShown(control.get()));
  control->grab().save(test::artifactsDir() + "/server_environment_settings_restart.png");

  test::run(control->choose(ServerTarget::production));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(marker(), "production");
  EXPECT_FALSE(restartShown(control.get()));
}

TEST_F(ServerEnvironmentSettingsTest, FailedSaveShowsTheErrorAlert) {
  // A regular file stands where the save needs a directory, so the path below it can't be created
  // even by a user who bypasses permissions.
  QFile blocker(temp.path() + "/file");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  auto control = make(true, temp.path() + "/file/below-a-file");
  test::run(control->choose(ServerTarget::test));
  EXPECT_TRUE(control->failed());
  EXPECT_FALSE(control->busy());
  EXPECT_TRUE(failedShown(control.get()));
  EXPECT_FALSE(restartShown(control.get()));
  EXPECT_EQ(ServerEnvironment::selected(), ServerTarget::production);
  EXPECT_EQ(choice(control.get())->currentIndex(), 0);
  control->grab().save(test::artifactsDir() + "/server_environment_settings_failed.png");
}

TEST_F(ServerEnvironmentSettingsTest, StandardDialogCancelsAndSaves) {
  ServerEnvironmentSettings control(root, QStringLiteral("en"));
  control.resize(560, 200);
  control.show();
  auto* combo = choice(&control);
  // Looked up afresh on each call, because the dialog is destroyed after it closes and a kept
  // pointer would dangle.
  auto findDialog = [&control]() {
    return control.window()->findChild<QDialog*>("server-environment-confirm");
  };

  emit combo->activated(1);
  ASSERT_TRUE(test::waitUntil([&] { return findDialog() && findDialog()->isVisible(); }));
  QDialog* dialog = findDialog();
  EXPECT_EQ(dialog->windowTitle(), "Change server on next launch?");
  const auto labels = dialog->findChildren<QLabel*>();
  EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) {
    return l->text().startsWith("Each server has separate local data and credentials.");
  }));
  dialog->grab().save(test::artifactsDir() + "/server_environment_settings_dialog.png");
  dialog->findChild<QPushButton*>("server-environment-cancel")->click();
  // Waiting for the old dialog to vanish makes sure the next lookup finds the second one.
  ASSERT_TRUE(test::waitUntil([&] { return !findDialog(); }));
  EXPECT_EQ(marker(), "<missing>");

  emit combo->activated(1);
  ASSERT_TRUE(test::waitUntil([&] { return findDialog() && findDialog()->isVisible(); }));
  findDialog()->findChild<QPushButton*>("server-environment-save")->click();
  // Both conditions are needed: the marker can be on disk before the control has left its busy
  // state and updated the alerts.
  ASSERT_TRUE(test::waitUntil([&] { return !control.busy() && marker() == "test"; }));
  EXPECT_TRUE(restartShown(&control));
}

// Covers the script codes, the regions TW and CN mapped to Traditional and Simplified, and an
// unsupported language falling back to English.
TEST(ServerEnvironmentTextsTest, ChineseForms) {
  EXPECT_EQ(serverEnvironmentTexts("zh-Hans").save, "保存");
  EXPECT_EQ(serverEnvironmentTexts("zh-Hant").save, "儲存");
  EXPECT_EQ(serverEnvironmentTexts("zh-TW").title, "伺服器環境");
  EXPECT_EQ(serverEnvironmentTexts("zh-CN").title, "服务器环境");
  EXPECT_EQ(serverEnvironmentTexts("fr").save, "Save");
}

}  // namespace
}  // namespace cdl
