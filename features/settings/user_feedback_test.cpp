#include "features/settings/user_feedback.h"

#include <gtest/gtest.h>

#include <QPlainTextEdit>

#include "data/diagnostics/diagnostics.h"
#include "tests/support/http_capture_server.h"
#include "tests/support/ui_host.h"
#include "ui/components/app_text.h"

namespace cdl {
namespace {

class UserFeedbackTest : public ::testing::Test {
 protected:
  void TearDown() override { diagnostics::resetForTesting(); }
  QString status(QWidget* page) {
    auto* text = page->findChild<QLabel*>("form-status-text");
    return text ? text->text() : QString();
  }
};

TEST_F(UserFeedbackTest, WithoutCrashReportingTheUserIsToldFeedbackIsUnavailable) {
  diagnostics::resetForTesting();
  test::UiHost host;
  host.showPage(new QWidget);
  openUserFeedback(host.navigator()->currentWidget());
  EXPECT_EQ(host.toast(), "Feedback is currently unavailable. Please try again later.");
  EXPECT_EQ(host.navigator()->depth(), 1);
}

// The crash-report service cannot run here: a local fake server takes the feedback.
TEST_F(UserFeedbackTest, AnEmptyDescriptionSendsNothingAndARefusalShowsTheFailure) {
  test::HttpCaptureServer server;
  server.setStatus(500);
  QUrl endpoint = server.url("/7");
  endpoint.setUserName("0123456789abcdef0123456789abcdef");
  diagnostics::startClientForTesting(endpoint.toString());
  test::UiHost host;
  host.showPage(new QWidget);
  openUserFeedback(host.navigator()->currentWidget());
  ASSERT_EQ(host.navigator()->top()->name, "UserFeedbackPage");
  QWidget* page = host.navigator()->top()->page;
  test::screenshot(&host, "user_feedback_en_dark");
  test::click(page->findChild<QWidget*>("feedback-send"));
  EXPECT_EQ(status(page), "Please enter a description.");
  EXPECT_TRUE(server.requests().isEmpty());

  QTest::keyClicks(page->findChild<QPlainTextEdit*>("feedback-description"), "It froze");
  QTest::keyClicks(page->findChild<QWidget*>("feedback-email"), "me@example.com");
  test::click(page->findChild<QWidget*>("feedback-send"));
  ASSERT_TRUE(test::waitUntil(
      [&] { return status(page) == "Unable to send feedback. Please try again."; }));
  ASSERT_EQ(server.requests().size(), 1);
  EXPECT_EQ(server.requests()[0].path, "/api/7/user-feedback/");
  const QByteArray body = server.requests()[0].body;
  EXPECT_TRUE(body.contains("\"comments\":\"It froze\"")) << body.toStdString();
  EXPECT_TRUE(body.contains("me@example.com"));
  EXPECT_FALSE(body.contains("\"name\""));

  server.setStatus(200);
  test::click(page->findChild<QWidget*>("feedback-send"));
  ASSERT_TRUE(test::waitUntil([&] { return host.navigator()->depth() == 1; }));
  EXPECT_EQ(host.toast(), "Thank you for your feedback!");
}

}  // namespace
}  // namespace cdl
