/*
 * Runs the feedback form end to end in a test UI host: without a crash-report client, with a
 * server that first refuses and then accepts, and across a language switch. The tests start or
 * reset the diagnostics client and leave the default check and sender in place, so a click goes
 * through the same path as in the application. Widgets are found by object name, so renaming one
 * in the page breaks the lookup here. Server replies and language changes are polled with
 * waitUntil(), while results that need no waiting are checked at once.
 */
#include "features/settings/user_feedback.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPlainTextEdit>

#include "data/diagnostics/diagnostics.h"
#include "l10n/ui_texts.h"
#include "tests/support/http_capture_server.h"
#include "tests/support/ui_host.h"
#include "ui/adaptive/app_page.h"
#include "ui/components/app_text.h"

namespace cdl {
namespace {

class UserFeedbackTest : public ::testing::Test {
 protected:
  // Resets the client so that one started by a test does not make feedback available in the next.
  void TearDown() override { diagnostics::resetForTesting(); }
  // Looks the label up afresh on each call, because refreshActions() replaces the row that shows
  // the status. Without such a label the result is an empty string, so it can be polled while no
  // message is shown.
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
  // Depth 1 is the plain base page alone: the form was not pushed behind the toast.
  EXPECT_EQ(host.navigator()->depth(), 1);
}

// The crash-report service cannot run here: a local fake server takes the feedback.
TEST_F(UserFeedbackTest, AnEmptyDescriptionSendsNothingAndARefusalShowsTheFailure) {
  test::HttpCaptureServer server;
  // The error status makes the first real send fail, which leads to the failure message further
  // down.
  server.setStatus(500);
  // The 7 at the end of this address comes back in the request path expected below,
  // /api/7/user-feedback/.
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
  // No polling here: submit() refuses an empty description before it reaches its first wait, so
  // the message is set during the click.
  EXPECT_EQ(status(page), "Please enter a description.");
  EXPECT_TRUE(server.requests().isEmpty());

  QTest::keyClicks(page->findChild<QPlainTextEdit*>("feedback-description"), "It froze");
  QTest::keyClicks(page->findChild<QWidget*>("feedback-email"), "me@example.com");
  test::click(page->findChild<QWidget*>("feedback-send"));
  // This outcome depends on the server's reply, so the status is polled until the failure text
  // replaces the busy state.
  ASSERT_TRUE(test::waitUntil(
      [&] { return status(page) == "Unable to send feedback. Please try again."; }));
  ASSERT_EQ(server.requests().size(), 1);
  EXPECT_EQ(server.requests()[0].path, "/api/7/user-feedback/");
  const QByteArray body = server.requests()[0].body;
  EXPECT_TRUE(body.contains("\"comments\":\"It froze\"")) << body.toStdString();
  EXPECT_TRUE(body.contains("me@example.com"));
  // The name field was left blank, and the body must then lack the key altogether.
  EXPECT_FALSE(body.contains("\"name\""));

  // Nothing is typed again before the second click. It can only succeed if the description
  // outlived the failure, since an empty one would be refused.
  server.setStatus(200);
  test::click(page->findChild<QWidget*>("feedback-send"));
  ASSERT_TRUE(test::waitUntil([&] { return host.navigator()->depth() == 1; }));
  EXPECT_EQ(host.toast(), "Thank you for your feedback!");
}

// The open page follows a switch at once and back: title, field labels and names, placeholders
// and buttons; what was typed stays.
TEST_F(UserFeedbackTest, OpenPageFollowsALanguageSwitchAndBack) {
  test::ScopedLocale restore("en");
  test::HttpCaptureServer server;
  QUrl endpoint = server.url("/7");
  endpoint.setUserName("0123456789abcdef0123456789abcdef");
  diagnostics::startClientForTesting(endpoint.toString());
  test::UiHost host;
  host.showPage(new QWidget);
  openUserFeedback(host.navigator()->currentWidget());
  ASSERT_EQ(host.navigator()->top()->name, "UserFeedbackPage");
  auto* page = qobject_cast<AppPage*>(host.navigator()->top()->page.data());
  ASSERT_NE(page, nullptr);
  auto* description = page->findChild<QPlainTextEdit*>("feedback-description");
  QTest::keyClicks(description, "It froze");
  // Relies on how labelled() builds a field: label and field share one parent box, and the label's
  // buddy is the field.
  auto labelOf = [](QWidget* field) {
    for (QLabel* label : field->parentWidget()->findChildren<QLabel*>())
      if (label->buddy() == field) return label->text();
    return QString();
  };
  auto* email = page->findChild<QLineEdit*>("feedback-email");
  struct Shown {
    const char* what;
    std::function<QString()> read;
    std::function<QString(const QString&)> expected;
  };
  // Pairs what the page shows now with the text expected for a locale. The readers run again at
  // each poll, and the send button is searched for each time because a language switch rebuilds
  // its row.
  const Shown shown[] = {
      {"title", [&] { return page->title(); },
       [](const QString& l) { return uiText(UiText::UserFeedback, l); }},
      {"description label", [&] { return labelOf(description); },
       [](const QString& l) {
         return uiText(UiText::FeedbackDescription, l) + uiText(UiText::FeedbackRequired, l);
       }},
      {"description placeholder", [&] { return description->placeholderText(); },
       [](const QString& l) { return uiText(UiText::FeedbackPlaceholder, l); }},
      {"email label", [&] { return labelOf(email); },
       [](const QString& l) { return uiText(UiText::EmailOptional, l); }},
      {"email name", [&] { return email->accessibleName(); },
       [](const QString& l) { return uiText(UiText::EmailOptional, l); }},
      {"send", [&] { return page->findChild<QAbstractButton*>("feedback-send")->text(); },
       [](const QString& l) { return uiText(UiText::SendFeedback, l); }},
  };
  // The page opens in "en", so both steps are real changes: en to zh_Hant, then zh_Hant to en.
  for (const QString locale : {"zh_Hant", "en"}) {
    SCOPED_TRACE(locale.toStdString());
    host.switchLanguage(locale);
    for (const Shown& t : shown) {
      const QString expected = t.expected(locale);
      // If both languages had the same text, the check below would pass without any update, so the
      // texts must differ first.
      ASSERT_NE(expected, t.expected(locale == "en" ? "zh_Hant" : "en")) << t.what;
      EXPECT_TRUE(test::waitUntil([&] { return t.read() == expected; }, 5000))
          << t.what << ": " << t.read().toStdString();
    }
    // The switch may change labels and placeholders but not the user's input.
    EXPECT_EQ(description->toPlainText(), "It froze");
    if (locale == "zh_Hant") test::screenshot(&host, "user_feedback_after_switch_zh_hant");
  }
}

}  // namespace
}  // namespace cdl
