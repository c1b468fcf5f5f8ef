/*
 * Tests signing in and registering by typing into the real pages over a real engine and a fake
 * platform. openLogin() starts the sign-in coroutine, whose result lands in signedIn_; the
 * registration page opens on top of the sign-in page and hands its address back once an account is
 * made. Tests wait with waitUntil() for what a request brings, and count the requests the platform
 * received to tell a check on the page from a refusal by the platform. Planted faults produce
 * refusals, broken connections and slow answers.
 */
#include <gtest/gtest.h>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include "capabilities/space/space_model.h"
#include "core/async/detach.h"
#include "features/settings/platform_login_page.h"
#include "features/settings/platform_register_page.h"
#include "tests/support/space_engine_fixture.h"
#include "tests/support/ui_host.h"
#include "ui/components/app_button.h"
#include "ui/components/form_actions.h"
#include "ui/components/settings_section.h"
#include "ui/input/secret_input.h"

namespace cdl {
namespace {

using test::PlatformFault;

const QByteArray kLoginPath = "/v1/auth/sessions/login";
const QByteArray kRequestPath = "/v1/auth/registrations/request";
const QByteArray kCompletePath = "/v1/auth/registrations/complete";

// The sign-in entry run over a real engine and the fake platform, from a root page.
class PlatformAccountPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = std::make_unique<SpaceModel>(*f_.engine);
    host_ = std::make_unique<test::UiHost>(Brightness::Light);
    // The root page lies under the sign-in page, so there is something to go back to and to
    // compare the top route with.
    root_ = new QWidget;
    root_->setObjectName(QStringLiteral("root"));
    host_->showPage(root_);
  }
  void TearDown() override {
    // The pages use the model, so they are destroyed before it is disposed.
    host_.reset();
    model_->dispose();
  }

  // Opens the sign-in page; its result lands in signedIn_.
  PlatformLoginPage* openLogin() {
    // Empty means the flow is still running, false that the user left, true that the sign-in
    // worked. A new object for each call keeps an earlier flow from writing into this result.
    signedIn_ = std::make_shared<std::optional<bool>>();
    detach(enter(root_, model_.get(), signedIn_), QStringLiteral("test sign-in"));
    EXPECT_TRUE(test::waitUntil([this] { return top<PlatformLoginPage>() != nullptr; }));
    return top<PlatformLoginPage>();
  }
  // Static with everything passed in, so the suspended coroutine does not hold the fixture itself;
  // the shared_ptr keeps the result alive until it is written.
  static QCoro::Task<void> enter(QWidget* root, SpaceModel* model,
                                 std::shared_ptr<std::optional<bool>> out) {
    QCoro::Task<bool> entering = loginWithEmail(root, model);
    const bool signedIn = co_await std::move(entering);
    *out = signedIn;
  }
  // Null both when there is no route and when the top page is of another type, so it also serves
  // to ask which page is shown.
  template <typename P>
  P* top() {
    QApplication::processEvents();
    const NavigatorRoute* route = host_->navigator()->top();
    return route ? qobject_cast<P*>(route->page.data()) : nullptr;
  }
  // Reads the first visible bar that has a status line; bars that the page hides are passed over.
  // An empty result means that no status is shown.
  QString status(QWidget* page) {
    QApplication::processEvents();
    const auto bars = page->findChildren<FormActions*>();
    for (FormActions* bar : bars)
      if (bar->isVisibleTo(page) && bar->statusLine()) return bar->statusLine()->accessibleName();
    return {};
  }
  // Just a visible button counts, so null also means that the page hides it in its current step.
  AppButton* button(QWidget* page, const QString& key) {
    QApplication::processEvents();
    for (AppButton* b : page->findChildren<AppButton*>(key))
      if (b->isVisibleTo(page)) return b;
    return nullptr;
  }
  void press(QWidget* page, const QString& key) {
    AppButton* b = button(page, key);
    ASSERT_NE(b, nullptr) << key.toStdString();
    ASSERT_TRUE(b->isEnabled()) << key.toStdString();
    test::click(b);
  }
  // A SecretInput carries the key on itself and wraps its line edit, so it is tried first.
  QLineEdit* field(QWidget* page, const QString& key) {
    QApplication::processEvents();
    if (auto* secret = page->findChild<SecretInput*>(key)) return secret->field();
    return page->findChild<QLineEdit*>(key);
  }
  // Sends single key strokes, so the field's input rules apply as for a user; setText() would
  // bypass a validator. An empty text just clears the field.
  void type(QWidget* page, const QString& key, const QString& text) {
    QLineEdit* edit = field(page, key);
    ASSERT_NE(edit, nullptr) << key.toStdString();
    edit->selectAll();
    edit->del();
    QTest::keyClicks(edit, text);
  }
  // False for null and for other page types, so a wait on it does not pass on the wrong page.
  bool idle(QWidget* page) {
    auto* login = qobject_cast<PlatformLoginPage*>(page);
    auto* reg = qobject_cast<PlatformRegisterPage*>(page);
    return (login && !login->busy()) || (reg && !reg->busy());
  }
  // The registration page on its code step for the address.
  PlatformRegisterPage* codeStep(const QString& email) {
    // Goes through the sign-in page and really sends the address, so one registration request is
    // already counted and the countdown has started when this returns.
    PlatformLoginPage* login = openLogin();
    press(login, "space-email-register");
    EXPECT_TRUE(test::waitUntil([this] { return top<PlatformRegisterPage>() != nullptr; }));
    auto* page = top<PlatformRegisterPage>();
    type(page, "relay-registration-email", email);
    press(page, "relay-registration-submit");
    EXPECT_TRUE(test::waitUntil([page] { return page->sentEmail().has_value() && !page->busy(); }));
    return page;
  }
  // Back navigation as the user asks for it; true when the page left.
  bool back() {
    const bool popped = host_->navigator()->maybePop();
    // Carries out pending deleteLater() calls now, so a popped page does not linger while the test
    // goes on.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return popped;
  }
  int sent(const QByteArray& path) { return f_.platform().count("POST", path); }
  // With nothing received this gives a null Json, so a comparison on a field fails instead of
  // reading from an empty list.
  Json lastBody(const QByteArray& path) {
    const QList<Json> bodies = f_.received("POST", path);
    return bodies.isEmpty() ? Json() : bodies.back();
  }

  test::SpaceEngineFixture f_;
  std::unique_ptr<SpaceModel> model_;
  std::unique_ptr<test::UiHost> host_;
  QWidget* root_ = nullptr;
  std::shared_ptr<std::optional<bool>> signedIn_;
};

TEST_F(PlatformAccountPagesTest, RegisteringOnTheWayBringsTheAddressBackAndSignsIn) {
  PlatformLoginPage* login = openLogin();
  EXPECT_EQ(login->title(), "Sign in");
  EXPECT_EQ(test::controlsWithoutNames(login->body()), QStringList());

  press(login, "space-email-register");
  ASSERT_TRUE(test::waitUntil([this] { return top<PlatformRegisterPage>() != nullptr; }));
  auto* page = top<PlatformRegisterPage>();
  EXPECT_EQ(page->title(), "Register platform account");
  // Blanks around the address are not sent.
  type(page, "relay-registration-email", "  new@example.org ");
  press(page, "relay-registration-submit");
  ASSERT_TRUE(test::waitUntil([page] { return page->sentEmail().has_value() && !page->busy(); }));
  EXPECT_EQ(lastBody(kRequestPath)["email"], "new@example.org");
  // The field is brought into line with the trimmed address that was sent, and then locked.
  EXPECT_EQ(field(page, "relay-registration-email")->text(), "new@example.org");
  EXPECT_TRUE(field(page, "relay-registration-email")->isReadOnly());
  EXPECT_EQ(host_->toast(),
            "If this email can be registered, a verification code has been sent. Check your inbox "
            "and spam folder.");
  EXPECT_NE(page->findChild<SettingsSection*>("relay-registration-code-step")
                ->footnote()
                ->text()
                .indexOf("sent to new@example.org and set a password"),
            -1);
  EXPECT_EQ(test::controlsWithoutNames(page->body()), QStringList());
  EXPECT_TRUE(test::screenshot(host_.get(), "platform_register_code_step_en_light"));

  const std::optional<QString> code = f_.platform().registrationCode("new@example.org");
  ASSERT_TRUE(code);
  type(page, "relay-registration-code", *code);
  // 13 characters with the leading blank. Without it 12 would be left, still long enough, so the
  // length rule would not notice a trimmed password; the check of the sent body below does.
  type(page, "relay-registration-password", " twelve chars");
  type(page, "relay-registration-confirm", " twelve chars");
  press(page, "relay-registration-complete");
  // Back on the sign-in page: the new address and an empty password.
  ASSERT_TRUE(test::waitUntil([this] { return top<PlatformLoginPage>() != nullptr; }));
  // The address is filled in after the registration page has closed, hence a wait of its own.
  ASSERT_TRUE(test::waitUntil(
      [&] { return field(login, "relay-account-email")->text() == "new@example.org"; }));
  EXPECT_EQ(field(login, "relay-account-password")->text(), "");
  // The password went as typed, blanks and all.
  EXPECT_EQ(lastBody(kCompletePath)["password"], " twelve chars");

  type(login, "relay-account-password", " twelve chars");
  press(login, "relay-login-submit");
  ASSERT_TRUE(test::waitUntil([this] { return signedIn_->has_value(); }));
  EXPECT_EQ(**signedIn_, true);
  EXPECT_EQ(model_->email(), "new@example.org");
  EXPECT_EQ(host_->navigator()->top()->page, root_);
}

// One table of what is typed and what the status line then says.
TEST_F(PlatformAccountPagesTest, InputIsCheckedBeforeAnythingIsSent) {
  f_.platform().addAccount(QStringLiteral("user@example.org"), QStringLiteral("correct horse"));
  PlatformLoginPage* login = openLogin();
  struct LoginCase {
    const char* email;
    const char* password;
    const char* message;
  };
  // A domain without a dot, a second @ and an empty password are each refused on the page.
  for (const LoginCase& c :
       {LoginCase{"a@b", "long enough pw", "Enter a valid email address."},
        LoginCase{"a@b@c.org", "long enough pw", "Enter a valid email address."},
        LoginCase{"user@example.org", "",
                  "Sign-in failed. Check the account and password, or "
                  "authorize again."}}) {
    type(login, "relay-account-email", c.email);
    type(login, "relay-account-password", c.password);
    press(login, "relay-login-submit");
    // Read straight after the press without waiting: these checks answer before any request is
    // made.
    EXPECT_EQ(status(login), c.message) << c.email;
  }
  EXPECT_EQ(sent(kLoginPath), 0);
  // The platform's "invalid_login" reads as the same sign-in failure.
  f_.platform().fault("POST", kLoginPath, PlatformFault::error(401, "invalid_login"));
  type(login, "relay-account-email", " user@example.org ");
  type(login, "relay-account-password", "correct horse");
  press(login, "relay-login-submit");
  ASSERT_TRUE(test::waitUntil([&] { return idle(login) && sent(kLoginPath) == 1; }));
  EXPECT_EQ(status(login), "Sign-in failed. Check the account and password, or authorize again.");
  EXPECT_EQ(lastBody(kLoginPath)["email"], "user@example.org");
  // A refused sign-in leaves the page open for another try, so the flow has no result yet.
  EXPECT_FALSE(signedIn_->has_value());

  PlatformRegisterPage* page = nullptr;
  press(login, "space-email-register");
  ASSERT_TRUE(test::waitUntil([&] { return (page = top<PlatformRegisterPage>()) != nullptr; }));
  type(page, "relay-registration-email", "a@b");
  press(page, "relay-registration-submit");
  EXPECT_EQ(status(page), "Enter a valid email address.");
  EXPECT_EQ(sent(kRequestPath), 0);
  type(page, "relay-registration-email", "new@example.org");
  press(page, "relay-registration-submit");
  ASSERT_TRUE(test::waitUntil([page] { return page->sentEmail().has_value() && !page->busy(); }));
  const QString code = *f_.platform().registrationCode("new@example.org");

  struct CodeCase {
    QString code;
    const char* password;
    const char* confirmation;
    const char* fault;  // the platform's answer, none: checked here
    const char* message;
  };
  const QString eleven = "elevenchars";
  for (const CodeCase& c : {
           // The first three rows fail on the page: five digits, 11 characters where 12 are
           // needed, and a different last letter. The other two pass those checks and get the
           // platform's refusal.
           CodeCase{"12345", "twelve chars", "twelve chars", nullptr,
                    "The verification code is incorrect."},
           CodeCase{code, "elevenchars", "elevenchars", nullptr,
                    "Password must be at least 12 characters."},
           CodeCase{code, "twelve chars", "twelve charz", nullptr, "Passwords do not match."},
           CodeCase{code, "twelve chars", "twelve chars", "invalid_challenge",
                    "This code has expired or had too many wrong attempts. Send a new code."},
           CodeCase{code, "twelve chars", "twelve chars", "invalid_code",
                    "The verification code is incorrect."},
       }) {
    // One more request is expected just when a fault is planted, which proves where each row was
    // stopped.
    const int before = sent(kCompletePath);
    if (c.fault) f_.platform().fault("POST", kCompletePath, PlatformFault::error(400, c.fault));
    type(page, "relay-registration-code", c.code);
    type(page, "relay-registration-password", c.password);
    type(page, "relay-registration-confirm", c.confirmation);
    press(page, "relay-registration-complete");
    ASSERT_TRUE(test::waitUntil([&] { return !page->busy(); }));
    EXPECT_EQ(status(page), c.message) << c.message;
    EXPECT_EQ(sent(kCompletePath), before + (c.fault ? 1 : 0)) << c.message;
    // A refusal does not close the page; the next row types into the same fields.
    EXPECT_EQ(top<PlatformRegisterPage>(), page);
  }
  // The field itself takes no letters and no seventh digit.
  type(page, "relay-registration-code", "12a4567");
  // The letter is dropped and the six digits 1, 2, 4, 5, 6 and 7 remain.
  EXPECT_EQ(field(page, "relay-registration-code")->text(), "124567");
  // A pasted code keeps its digits, up to six, whatever blanks or label come with it.
  for (const char* pasted : {"123 456", " 123456", "code: 123456", "123-456-789"}) {
    SCOPED_TRACE(pasted);
    QLineEdit* edit = field(page, "relay-registration-code");
    edit->selectAll();
    edit->del();
    QGuiApplication::clipboard()->setText(QString::fromLatin1(pasted));
    // Pasted by key stroke, so the field's own paste handling runs. "123-456-789" has nine digits
    // and is cut after the sixth.
    QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(edit->text(), "123456");
  }
  // Exactly 12 characters is enough: the account is created and the page closes.
  type(page, "relay-registration-code", code);
  type(page, "relay-registration-password", "twelve chars");
  type(page, "relay-registration-confirm", "twelve chars");
  press(page, "relay-registration-complete");
  ASSERT_TRUE(test::waitUntil([this] { return top<PlatformLoginPage>() != nullptr; }));
  EXPECT_EQ(lastBody(kCompletePath)["code"], code.toStdString());
  // The address arrives once the sign-in page has heard the registration page close.
  EXPECT_TRUE(test::waitUntil(
      [&] { return field(login, "relay-account-email")->text() == "new@example.org"; }));
}

// A connection that breaks before the platform answers reads as the service out of reach, in
// the user's words, never the transport's own text.
TEST_F(PlatformAccountPagesTest, AServiceOutOfReachIsSaidInTheUsersWords) {
  PlatformLoginPage* login = openLogin();
  // The platform takes the request and then drops the connection, so it is counted although no
  // answer arrives.
  f_.platform().fault("POST", kLoginPath, PlatformFault::held(PlatformFault::Delivery::drop));
  type(login, "relay-account-email", "user@example.org");
  type(login, "relay-account-password", "correct horse");
  press(login, "relay-login-submit");
  ASSERT_TRUE(test::waitUntil([&] { return idle(login) && sent(kLoginPath) == 1; }));
  EXPECT_EQ(status(login),
            "The service cannot be reached. Check that this device is online, then try again.");
  EXPECT_FALSE(signedIn_->has_value());
}

TEST_F(PlatformAccountPagesTest, TheResendActionCountsDownOnTheTimersTicks) {
  PlatformRegisterPage* page = codeStep("new@example.org");
  auto* timer = page->findChild<QTimer*>("relay-registration-countdown");
  ASSERT_NE(timer, nullptr);
  EXPECT_TRUE(timer->isActive());
  AppButton* resend = button(page, "relay-registration-resend");
  EXPECT_EQ(resend->text(), "Resend in 60s");
  EXPECT_FALSE(resend->isEnabled());
  // 59 ticks bring the text from 59 down to 1 with the button still disabled; the 60th, after the
  // loop, enables it.
  for (int left = 59; left >= 1; --left) {
    // Emits the timer's signal by hand instead of waiting a second; the direct connection runs its
    // slots before the call returns.
    QMetaObject::invokeMethod(timer, "timeout", Qt::DirectConnection);
    resend = button(page, "relay-registration-resend");
    ASSERT_EQ(resend->text(), QStringLiteral("Resend in %1s").arg(left));
    ASSERT_FALSE(resend->isEnabled());
  }
  QMetaObject::invokeMethod(timer, "timeout", Qt::DirectConnection);
  // The timer stops by itself at zero, so a page left open has no further ticks.
  EXPECT_FALSE(timer->isActive());
  resend = button(page, "relay-registration-resend");
  EXPECT_EQ(resend->text(), "Resend code");
  ASSERT_TRUE(resend->isEnabled());

  // A resend clears the code and starts again at 60.
  type(page, "relay-registration-code", "123");
  press(page, "relay-registration-resend");
  ASSERT_TRUE(test::waitUntil([&] { return sent(kRequestPath) == 2 && !page->busy(); }));
  EXPECT_EQ(button(page, "relay-registration-resend")->text(), "Resend in 60s");
  EXPECT_EQ(field(page, "relay-registration-code")->text(), "");

  // "Change email" goes back to an editable address and stops the countdown.
  type(page, "relay-registration-password", "a secret pw!");
  press(page, "relay-registration-change-email");
  // Going back to the first step clears the sent address, and with it the countdown.
  EXPECT_FALSE(page->sentEmail());
  EXPECT_FALSE(timer->isActive());
  EXPECT_EQ(page->countdown(), 0);
  QLineEdit* email = field(page, "relay-registration-email");
  EXPECT_EQ(email->text(), "new@example.org");
  EXPECT_FALSE(email->isReadOnly());
  EXPECT_EQ(button(page, "relay-registration-resend"), nullptr);
}

// A person's press and release can straddle a tick of the countdown: the click still counts.
TEST_F(PlatformAccountPagesTest, AClickAcrossACountdownTickStillCreatesTheAccount) {
  PlatformRegisterPage* page = codeStep("tick@example.org");
  auto* timer = page->findChild<QTimer*>("relay-registration-countdown");
  ASSERT_NE(timer, nullptr);
  const std::optional<QString> code = f_.platform().registrationCode("tick@example.org");
  ASSERT_TRUE(code);
  type(page, "relay-registration-code", *code);
  type(page, "relay-registration-password", "twelve chars");
  type(page, "relay-registration-confirm", "twelve chars");
  AppButton* create = button(page, "relay-registration-complete");
  ASSERT_NE(create, nullptr);
  const QPoint centre = create->rect().center();
  QTest::mousePress(create, Qt::LeftButton, {}, centre);
  QMetaObject::invokeMethod(timer, "timeout", Qt::DirectConnection);
  // Gives a rebuild caused by the tick the chance to happen before the release.
  QApplication::processEvents();
  EXPECT_EQ(button(page, "relay-registration-resend")->text(), "Resend in 59s");
  // Qt counts a click when the release reaches the button that was pressed; a replacement made by
  // the tick would lose it. So a tick must leave this widget in place.
  ASSERT_EQ(button(page, "relay-registration-complete"), create);
  QTest::mouseRelease(create, Qt::LeftButton, {}, centre);
  ASSERT_TRUE(test::waitUntil([&] { return sent(kCompletePath) == 1; }));
  ASSERT_TRUE(test::waitUntil([this] { return top<PlatformLoginPage>() != nullptr; }));
}

TEST_F(PlatformAccountPagesTest, APastedPasswordFillsAnEmptyConfirmationOnly) {
  PlatformRegisterPage* page = codeStep("new@example.org");
  QLineEdit* password = field(page, "relay-registration-password");
  QLineEdit* confirmation = field(page, "relay-registration-confirm");
  QGuiApplication::clipboard()->setText("Gen3rated-Pass16");
  password->setFocus();
  // Inserts the whole text in one step, unlike the key strokes sent further down.
  password->paste();
  QApplication::processEvents();
  EXPECT_EQ(confirmation->text(), "Gen3rated-Pass16");

  // Typed one character at a time, never; and a confirmation already there is left alone.
  type(page, "relay-registration-password", "");
  type(page, "relay-registration-confirm", "");
  // Seventeen single insertions; not even the first, made while both fields are empty, may be
  // copied to the confirmation.
  QTest::keyClicks(password, "typed by a person");
  EXPECT_EQ(confirmation->text(), "");
  type(page, "relay-registration-password", "");
  QTest::keyClicks(confirmation, "mine");
  password->paste();
  QApplication::processEvents();
  EXPECT_EQ(confirmation->text(), "mine");
  // The clipboard is shared by the whole process, so later tests should not find this text.
  QGuiApplication::clipboard()->clear();
}

TEST_F(PlatformAccountPagesTest, BackIsRefusedWhileARequestRuns) {
  PlatformLoginPage* login = openLogin();
  press(login, "space-email-register");
  PlatformRegisterPage* page = nullptr;
  ASSERT_TRUE(test::waitUntil([&] { return (page = top<PlatformRegisterPage>()) != nullptr; }));
  // The answer is held back, which keeps the page busy until releaseHeld().
  f_.platform().fault("POST", kRequestPath,
                      PlatformFault::held(PlatformFault::Delivery::stallHead));
  type(page, "relay-registration-email", "new@example.org");
  press(page, "relay-registration-submit");
  ASSERT_TRUE(test::waitUntil([&] { return page->busy() && sent(kRequestPath) == 1; }));
  EXPECT_EQ(status(page), "Loading…");
  EXPECT_FALSE(field(page, "relay-registration-email")->isEnabled());
  EXPECT_FALSE(button(page, "relay-registration-submit")->isEnabled());
  EXPECT_FALSE(back());
  test::click(page->backButton());
  EXPECT_EQ(top<PlatformRegisterPage>(), page);

  f_.platform().releaseHeld();
  ASSERT_TRUE(test::waitUntil([&] { return !page->busy(); }));
  // The refused attempts did not disturb the request; it ends as usual and the page moves to its
  // code step.
  EXPECT_TRUE(page->sentEmail());
  // Left without registering: the sign-in page gets nothing back.
  EXPECT_TRUE(back());
  EXPECT_EQ(top<PlatformLoginPage>(), login);
  // The address is handed over after a completed registration, not after a code was merely sent.
  EXPECT_EQ(field(login, "relay-account-email")->text(), "");
  EXPECT_TRUE(back());
  ASSERT_TRUE(test::waitUntil([this] { return signedIn_->has_value(); }));
  // Leaving the sign-in page ends the flow with false rather than leaving it without a result.
  EXPECT_EQ(**signedIn_, false);
}

TEST_F(PlatformAccountPagesTest, BothPagesFollowALanguageSwitch) {
  test::ScopedLocale locale(QStringLiteral("en"));
  PlatformLoginPage* login = openLogin();
  press(login, "space-email-register");
  PlatformRegisterPage* page = nullptr;
  ASSERT_TRUE(test::waitUntil([&] { return (page = top<PlatformRegisterPage>()) != nullptr; }));
  type(page, "relay-registration-email", "kept@example.org");
  // Switched with the registration page on top and the sign-in page below, so both must follow
  // without being opened again.
  host_->switchLanguage(QStringLiteral("zh_Hant"));
  EXPECT_EQ(page->title(), "註冊平台帳號");
  EXPECT_EQ(button(page, "relay-registration-submit")->text(), "寄送驗證碼");
  // Typed text must survive the change of labels.
  EXPECT_EQ(field(page, "relay-registration-email")->text(), "kept@example.org");
  EXPECT_EQ(login->title(), "登入");
  EXPECT_EQ(field(login, "relay-account-password")->placeholderText(), "密碼");
  EXPECT_EQ(button(login, "relay-login-submit")->text(), "登入");
}

}  // namespace
}  // namespace cdl
