/*
 * Tests the pairing code reader alone, then the binding page as a whole against the engine and
 * fake platform of SpaceEngineFixture. open() pushes the page through openConnectorBinding() and
 * keeps the returned value in bound_, so a filled bound_ means that the route has ended. bind()
 * types a text, presses the button and returns when a dialog appears, the page closes or the
 * attempt is over. The tests then judge the outcome by named child widgets, by the number of
 * requests sent and by what the fake Connector received.
 */
#include "features/settings/connector_binding_page.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QLineEdit>

#include "capabilities/space/space_model.h"
#include "core/async/detach.h"
#include "core/util/format_error.h"
#include "data/sync/space_crypto.h"
#include "data/sync/sync_space_identity.h"
#include "tests/support/space_engine_fixture.h"
#include "tests/support/ui_host.h"
#include "ui/components/app_alert.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"

namespace cdl {
namespace {

using test::PlatformFault;

const QByteArray kLookupPath = "/v1/remote-access/account/connector-bindings/lookup";
const QByteArray kApprovePath = "/v1/remote-access/account/connector-bindings/approve";
// 43 characters make an acceptable key; the table below also cuts it to 42 to see it refused.
const QString kKey = QString(43, QLatin1Char('A'));

TEST(ConnectorBindingCode, ReadsTypedCodesAndConnectorLinks) {
  struct Case {
    QString input;
    QString code;  // empty: "Invalid Connector pairing code"
    std::optional<QString> key;
  };
  // Accepted inputs come out as the bare upper-case code, so " abcde-fghjk " gives ABCDEFGHJK, and
  // the link's scheme and host match in any case. A v=1 link yields no key and a v=2 link must
  // have one. The refused rows each spoil one thing: an extra or repeated parameter, a port, a
  // path, a missing or short key, version 3, another host, the digit 1, or a space inside the
  // code.
  const QString link = QStringLiteral("cinderlux://connector-bind");
  for (const Case& c : {
           Case{" abcde-fghjk ", "ABCDEFGHJK", std::nullopt},
           Case{link + "?v=1&code=abcde-fghjk", "ABCDEFGHJK", std::nullopt},
           Case{"CINDERLUX://Connector-Bind?v=1&code=ABCDEFGHJK", "ABCDEFGHJK", std::nullopt},
           Case{link + "?v=2&code=ABCDEFGHJK&pk=" + kKey, "ABCDEFGHJK", kKey},
           Case{link + "?v=1&code=ABCDEFGHJK&x=1", {}, std::nullopt},
           Case{link + "?v=1&code=ABCDEFGHJK&code=ABCDEFGHJK", {}, std::nullopt},
           Case{"cinderlux://connector-bind:80?v=1&code=ABCDEFGHJK", {}, std::nullopt},
           Case{link + "/x?v=1&code=ABCDEFGHJK", {}, std::nullopt},
           Case{link + "?v=2&code=ABCDEFGHJK", {}, std::nullopt},
           Case{link + "?v=2&code=ABCDEFGHJK&pk=" + kKey.left(42), {}, std::nullopt},
           Case{link + "?v=3&code=ABCDEFGHJK", {}, std::nullopt},
           Case{"cinderlux://sync-pair?v=1&code=ABCDEFGHJK", {}, std::nullopt},
           Case{"ABCDEFGHJ1", {}, std::nullopt},
           Case{"ABCDE FGHJK", {}, std::nullopt},
       }) {
    if (c.code.isEmpty()) {
      try {
        ConnectorBindingCode::read(c.input);
        // A non-fatal failure, so the remaining inputs are still tried.
        ADD_FAILURE() << "accepted " << c.input.toStdString();
      } catch (const FormatError& e) {
        EXPECT_EQ(e.message(), "Invalid Connector pairing code");
      }
      // Without this, the refused input would be read again below, outside the try, and the
      // exception would leave the test.
      continue;
    }
    const auto [code, key] = ConnectorBindingCode::read(c.input);
    EXPECT_EQ(code, c.code) << c.input.toStdString();
    EXPECT_EQ(key, c.key) << c.input.toStdString();
  }
}

// The binding page over a real engine signed in to a space of the fake platform, this device its
// administrator, opened from a root page.
class ConnectorBindingPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = std::make_unique<SpaceModel>(*f_.engine);
    test::run(model_->prepareDevice());
  }
  void TearDown() override {
    // The host and its page go first, while the model that the page listens to still exists.
    host_.reset();
    model_->dispose();
  }

  ConnectorBindingPage* open(Brightness brightness = Brightness::Light,
                             const QString& locale = QStringLiteral("en")) {
    // A test may open several pages in turn; the old host is gone before the next is built, so
    // there is one at a time.
    host_.reset();
    host_ = std::make_unique<test::UiHost>(brightness, locale);
    auto* root = new QWidget;
    host_->showPage(root);
    // A new holder for each page keeps the result of an earlier one from passing for this one's.
    bound_ = std::make_shared<std::optional<bool>>();
    // Detached because the coroutine ends only when the page closes; waiting for it here would
    // never return.
    detach(enter(root, model_.get(), bound_), QStringLiteral("test binding"));
    EXPECT_TRUE(test::waitUntil([this] { return page() != nullptr; }));
    return page();
  }
  // Static, with the holder passed by value: the coroutine owns a share of it and does not use the
  // fixture, so one that ends late writes to its own holder even after bound_ was replaced.
  static QCoro::Task<void> enter(QWidget* root, SpaceModel* model,
                                 std::shared_ptr<std::optional<bool>> out) {
    QCoro::Task<bool> entering = openConnectorBinding(root, model);
    const bool bound = co_await std::move(entering);
    *out = bound;
  }
  ConnectorBindingPage* page() {
    // Lets pending route changes take effect before the top is read. A null return is how the
    // tests see that the page has closed.
    QApplication::processEvents();
    const NavigatorRoute* route = host_ ? host_->navigator()->top() : nullptr;
    return route ? qobject_cast<ConnectorBindingPage*>(route->page.data()) : nullptr;
  }
  template <typename W = QWidget>
  W* find(const QString& name) {
    // Searches only below the binding page; controls of the confirmation are reached through
    // dialog().
    QApplication::processEvents();
    return page() ? page()->findChild<W*>(name) : nullptr;
  }
  QWidget* dialog() { return host_->findChild<QWidget*>("settings-dialog"); }
  QString dialogText(const char* name) {
    auto* text = dialog() ? dialog()->findChild<AppText*>(name) : nullptr;
    // An absent dialog or label gives an empty text, so the comparison fails instead of following
    // a null pointer.
    return text ? text->text() : QString();
  }
  // Types into the field and presses "Review and bind"; waits for the dialog or the end.
  void bind(const QString& text) {
    auto* field = find<QLineEdit>("connector-binding-code");
    // An ASSERT here leaves only bind(), not the calling test, so callers check dialog() or
    // message() themselves.
    ASSERT_NE(field, nullptr);
    // Otherwise the text of the previous attempt would run together with the new one.
    field->clear();
    QTest::keyClicks(field, text);
    test::click(find("connector-binding-review"));
    // A refused code never brings up a dialog, so waiting for the dialog alone would time out.
    ASSERT_TRUE(test::waitUntil([this] { return dialog() || !page() || !page()->busy(); }));
  }
  QString message() {
    auto* alert = find<AppAlert>("connector-binding-message");
    // Visibility counts because refresh() leaves the last title in the alert when it hides it.
    return alert && alert->isVisibleTo(page()) ? alert->titleView()->text() : QString();
  }
  void makeMember() {
    // Rewrites the role in the stored device record; called before open(), so the page sees it
    // from its first refresh().
    OrderedJson device = *f_.store().get(f_.space, "meta", "device");
    device["role"] = "member";
    f_.store().put(f_.space, "meta", "device", device);
  }
  // Until this is called the device holds no space key, which the NoSpaceKey message depends on.
  void saveSpaceKey() { test::run(f_.engine->spaces()._saveSpaceKey(f_.space, spaceKey_)); }
  static QString connectorLink(const QString& code, const QString& key) {
    return QStringLiteral("cinderlux://connector-bind?v=2&code=%1&pk=%2").arg(code, key);
  }

  // Members are destroyed in reverse order, so the model and host go before the engine in this
  // fixture.
  test::SpaceEngineFixture f_;
  std::unique_ptr<SpaceModel> model_;
  std::unique_ptr<test::UiHost> host_;
  std::shared_ptr<std::optional<bool>> bound_;
  SpaceKey spaceKey_ = SpaceKey::generate();
};

TEST_F(ConnectorBindingPageTest, AnAdminBindsATypedCodeAfterConfirmingWhatIsGranted) {
  // The tags in the name are deliberate: the dialog must show them literally. This kind of
  // Connector does not ask for the space key, so the plain binding question appears.
  auto& connector = f_.platform().addConnector("ABCDEFGHJK", "<b>Den</b>", "remote_access");
  ConnectorBindingPage* p = open();
  EXPECT_EQ(p->title(), "Bind a Connector");
  EXPECT_EQ(test::controlsWithoutNames(p->body()), QStringList());
  // Without a camera the page asks for the link rather than a scan, and offers no scan button.
  EXPECT_EQ(find<AppText>("connector-binding-intro")->text(),
            "Generate a pairing code on the Connector page, then paste its pairing link or enter "
            "the code here.");
  EXPECT_EQ(find("connector-binding-scan"), nullptr);
  EXPECT_EQ(find<AppText>("connector-binding-space")->text(), f_.space);
  EXPECT_FALSE(find("connector-binding-not-admin")->isVisibleTo(p));
  EXPECT_TRUE(test::screenshot(host_.get(), "connector_binding_page_en_light"));

  // Cancelling leaves the page as it was: field enabled, no message, nothing approved.
  bind(" abcde-fghjk ");
  // The typed form with spaces, hyphen and lower case must find the Connector added as ABCDEFGHJK.
  ASSERT_NE(dialog(), nullptr);
  test::click(dialog()->findChild<QWidget*>("settings-dialog-cancel"));
  // Both are awaited, since the dialog may vanish before the coroutine has cleared busy_.
  ASSERT_TRUE(test::waitUntil([&] { return !dialog() && !p->busy(); }));
  EXPECT_EQ(page(), p);
  EXPECT_TRUE(find("connector-binding-code")->isEnabled());
  EXPECT_EQ(message(), "");
  EXPECT_EQ(connector.approvals, 0);

  bind("ABCDEFGHJK");
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(dialogText("settings-dialog-title"), "Bind a Connector");
  EXPECT_EQ(dialogText("settings-dialog-message"),
            "Bind “<b>Den</b>” to this Space?\n\nSpace: " + f_.space +
                "\nPairing code: ABCDEFGHJK\n\nDevices in this Space will be able to access the "
                "media services published by this Connector.");
  // The Connector's name is shown as it is, never as markup.
  EXPECT_EQ(dialog()->findChild<AppText*>("settings-dialog-message")->textFormat(), Qt::PlainText);
  auto* confirm = dialog()->findChild<AppButton*>("settings-dialog-confirm");
  EXPECT_EQ(confirm->text(), "Review and bind");
  test::click(confirm);
  ASSERT_TRUE(test::waitUntil([this] { return bound_->has_value(); }));
  EXPECT_EQ(**bound_, true);
  EXPECT_EQ(connector.approvals, 1);
  // No space key was asked for, so the approval must carry none.
  EXPECT_TRUE(connector.keyEnvelope.is_null());
  EXPECT_EQ(page(), nullptr);
}

TEST_F(ConnectorBindingPageTest, FailuresShowTheirMessageAndKeepThePageOpen) {
  f_.platform().addConnector("BCDEFGHJKL", "Den", "remote_access");
  ConnectorBindingPage* p = open();
  struct Case {
    QString input;
    std::optional<PlatformFault> fault;
    int lookups;  // requests the case sends
    const char* message;
  };
  // The first two inputs are refused by the reader, so no request goes out. CDEFGHJKLM is not a
  // code added to the platform, so its lookup fails as expired. BCDEFGHJKL was added, so its
  // failure comes from the injected 403 alone.
  for (const Case& c : {
           Case{"hello", std::nullopt, 0,
                "Enter a valid 10-character Connector pairing code or paste its pairing link."},
           Case{"cinderlux://connector-bind?v=1&code=ABCDEFGHJK&x=1", std::nullopt, 0,
                "Enter a valid 10-character Connector pairing code or paste its pairing link."},
           Case{"CDEFGHJKLM", std::nullopt, 1,
                "This pairing code has expired or was already used. Create a new code on the "
                "Connector."},
           Case{"BCDEFGHJKL", PlatformFault::error(403, "forbidden"), 1,
                "Could not bind this Connector. Check your connection and make sure this device "
                "is a Space administrator."},
       }) {
    // Requests add up over the rows, so each is measured from its own start: before is 0, 0, 0 and
    // 1, and the expected totals are 0, 0, 1 and 2.
    const int before = f_.platform().count("POST", kLookupPath);
    if (c.fault) f_.platform().fault("POST", kLookupPath, *c.fault);
    bind(c.input);
    EXPECT_EQ(dialog(), nullptr) << c.message;
    EXPECT_EQ(message(), c.message);
    EXPECT_EQ(f_.platform().count("POST", kLookupPath), before + c.lookups) << c.message;
    EXPECT_EQ(page(), p);
    EXPECT_TRUE(find("connector-binding-code")->isEnabled());
    EXPECT_FALSE(find("connector-binding-progress")->isVisibleTo(p));
  }
  EXPECT_EQ(f_.platform().count("POST", kApprovePath), 0);
}

TEST_F(ConnectorBindingPageTest, AMemberCannotBind) {
  makeMember();
  ConnectorBindingPage* p = open();
  EXPECT_FALSE(p->current());
  EXPECT_FALSE(find("connector-binding-code")->isEnabled());
  EXPECT_FALSE(find("connector-binding-review")->isEnabled());
  auto* note = find<AppText>("connector-binding-not-admin");
  ASSERT_TRUE(note->isVisibleTo(p));
  EXPECT_EQ(note->text(), "Scan the Connector code on a space administrator device.");
  // Calls the coroutine directly, past the disabled button, to prove that its own check stops a
  // member before the lookup.
  test::run(p->_bind());
  EXPECT_EQ(f_.platform().count("POST", kLookupPath), 0);
}

TEST_F(ConnectorBindingPageTest, TheSpaceKeyGoesOnlyWithTheConnectorsLinkAndAStoredKey) {
  // Both Connectors ask for the space key, but only the first one's link is ever given to the
  // page.
  auto& vault = f_.platform().addConnector("ABCDEFGHJK", "Vault", "space_key");
  auto& other = f_.platform().addConnector("BCDEFGHJKL", "Attic", "space_key");
  ConnectorBindingPage* p = open();
  // A typed code carries no key: the page asks for the link.
  bind("ABCDEFGHJK");
  // The device has no space key yet either, but the missing Connector key is reported first.
  EXPECT_EQ(dialog(), nullptr);
  EXPECT_EQ(message(),
            "Paste the pairing link shown on the Connector. A typed pairing code cannot share the "
            "encryption key.");
  // The link, but no space key on this device.
  bind(connectorLink("ABCDEFGHJK", vault.publicKey()));
  // The link supplies the Connector key, so the second reason now shows.
  EXPECT_EQ(dialog(), nullptr);
  EXPECT_EQ(message(),
            "This device does not have the Space key yet, so it cannot authorize password sync. "
            "Recover the Space on this device first.");

  // A link scanned elsewhere binds at once with its key; another code typed after it has none.
  saveSpaceKey();
  // Detached because this coroutine waits for the answer to the dialog, which is given further
  // down.
  detach(p->bindScanned(connectorLink("ABCDEFGHJK", vault.publicKey())), "test scan");
  ASSERT_TRUE(test::waitUntil([this] { return dialog() != nullptr; }));
  // Only the bare code is in the field; the key from the link is remembered by the page.
  EXPECT_EQ(find<QLineEdit>("connector-binding-code")->text(), "ABCDEFGHJK");
  EXPECT_EQ(dialogText("settings-dialog-title"), "Authorize password sync");
  EXPECT_NE(dialogText("settings-dialog-message").indexOf("Let “Vault” sync media passwords?"), -1);
  test::click(dialog()->findChild<QWidget*>("settings-dialog-cancel"));
  ASSERT_TRUE(test::waitUntil([&] { return !dialog() && !p->busy(); }));
  // The page still remembers the scan of ABCDEFGHJK, but the codes differ, so that key must not be
  // used for this Connector.
  bind("BCDEFGHJKL");
  EXPECT_EQ(dialog(), nullptr);
  EXPECT_EQ(message(),
            "Paste the pairing link shown on the Connector. A typed pairing code cannot share the "
            "encryption key.");
  EXPECT_EQ(other.approvals, 0);

  // The field back on the scanned code: its key goes with it.
  bind("ABCDEFGHJK");
  ASSERT_NE(dialog(), nullptr);
  auto* confirm = dialog()->findChild<AppButton*>("settings-dialog-confirm");
  EXPECT_EQ(confirm->text(), "Authorize");
  test::click(confirm);
  ASSERT_TRUE(test::waitUntil([this] { return bound_->has_value(); }));
  EXPECT_EQ(**bound_, true);
  ASSERT_EQ(vault.approvals, 1);
  // Opening the envelope with the Connector's own seed must give back the saved key, which shows
  // that it was sealed for this Connector and this space.
  EXPECT_EQ(SpaceCrypto::openEnvelope(vault.keyEnvelope, vault.seed, f_.space), spaceKey_);
}

TEST_F(ConnectorBindingPageTest, ScreenshotsOfTheConfirmation) {
  // One Connector serves all four shots, as each attempt is cancelled and its code is never used
  // up.
  f_.platform().addConnector("ABCDEFGHJK", "Living room", "remote_access");
  struct Shot {
    Brightness brightness;
    const char* locale;
    const char* name;
    const char* title;
    const char* confirm;
  };
  for (const Shot& s : {
           Shot{Brightness::Light, "en", "connector_binding_confirm_en_light", "Bind a Connector",
                "Review and bind"},
           Shot{Brightness::Dark, "en", "connector_binding_confirm_en_dark", "Bind a Connector",
                "Review and bind"},
           Shot{Brightness::Light, "zh_Hant", "connector_binding_confirm_zh_Hant_light",
                "綁定 Connector", "檢視並綁定"},
           Shot{Brightness::Dark, "zh_Hant", "connector_binding_confirm_zh_Hant_dark",
                "綁定 Connector", "檢視並綁定"},
       }) {
    test::ScopedLocale locale(QString::fromLatin1(s.locale));
    open(s.brightness, QString::fromLatin1(s.locale));
    // A fixed size keeps the four pictures comparable.
    host_->resize(720, 640);
    bind("ABCDEFGHJK");
    ASSERT_NE(dialog(), nullptr) << s.name;
    EXPECT_EQ(dialogText("settings-dialog-title"), QString::fromUtf8(s.title));
    EXPECT_NE(dialogText("settings-dialog-message").indexOf("Living room"), -1);
    EXPECT_NE(dialogText("settings-dialog-message").indexOf(f_.space), -1);
    EXPECT_EQ(dialog()->findChild<AppButton*>("settings-dialog-confirm")->text(),
              QString::fromUtf8(s.confirm));
    // Taken while the dialog is still open, since the confirmation is what the picture is for.
    EXPECT_TRUE(test::screenshot(host_.get(), QString::fromLatin1(s.name)));
    test::click(dialog()->findChild<QWidget*>("settings-dialog-cancel"));
    // The attempt has to end here, before the next round's open() destroys the host with the page
    // in it.
    ASSERT_TRUE(test::waitUntil([this] { return !dialog() && !page()->busy(); }));
  }
}

}  // namespace
}  // namespace cdl
