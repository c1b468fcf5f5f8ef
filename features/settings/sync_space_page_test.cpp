/*
 * Drives the space pages and dialogs (join, setup, recovery key, recover, approve) in a real
 * window against a fake platform, and checks both what the user sees and which requests reach the
 * platform. A test builds a fixture, often a second device beside it, and a window, then opens a
 * page as a detached task whose result lands in a shared outcome. From there it clicks widgets by
 * object name, fires timers by hand and waits on conditions rather than on time. Faults are queued
 * on the platform before the request they are meant for. Models made on the fixture's engine are
 * disposed at the end of the test, while those of a second device are disposed by its destructor.
 */
#include "features/settings/sync_space_page.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTimer>

#include "capabilities/space/space_model.h"
#include "core/async/detach.h"
#include "data/library/library_database.h"
#include "data/net/http_client.h"
#include "data/remote_access/api_contract.h"
#include "tests/support/space_engine_fixture.h"
#include "tests/support/ui_host.h"
#include "ui/components/app_text.h"

namespace cdl {
namespace {

using test::PlatformFault;
using test::run;

// Ends in a slash so that an action name can be appended to form a path, and cut off again to read
// the action from a logged path.
const QByteArray kPairings = "/v1/spaces/devices/pairings/";

// A device of its own beside the fixture's: its configuration and library in a folder of its
// own, an in-memory secure store, no account, against the same fake platform.
struct FreshHome {
  // Declared first and so destroyed last: both databases are closed before the folder they live in
  // is removed.
  QTemporaryDir dir = test::makeTempDir();
  sql::Database config = ConfigurationDatabase::openAt(dir.path());
  sql::Database library = LibraryDatabase::openIn(dir.path());
  std::unique_ptr<AccountSyncService> engine;
  std::shared_ptr<SpaceModel> model;

  explicit FreshHome(test::SpaceEngineFixture& f) {
    // The library is initialized before the engine is built on it.
    LibraryDatabase::initialize(library, false);
    AccountSyncOptions options;
    // Same origin and relay engine as the fixture, so a pairing started here can be looked up and
    // approved by the fixture's engine.
    options.origin = f.platform().origin();
    options.secureStorage = std::make_shared<platform::MemorySecureStorage>();
    options.relayEngine = f.relay.engine;
    engine = std::make_unique<AccountSyncService>(config, library,
                                                  AccountSyncService::ExecutorProvider{},
                                                  AccountSyncService::WriterProvider{}, options);
    model = std::make_shared<SpaceModel>(*engine);
  }
  // The model works on the engine by reference, so it is disposed first, while the engine is still
  // usable.
  ~FreshHome() {
    model->dispose();
    engine->dispose();
  }
};

// A window with a first page the step pages are pushed above.
struct PageHost {
  test::UiHost host;
  QWidget* base = new QWidget;
  explicit PageHost(Brightness brightness = Brightness::Light, const QString& locale = "en")
      : host(brightness, locale) {
    host.showPage(base);
  }
  template <typename T>
  T* top() {
    // Gives null both when there is no route and when the top page is of another type, so a test
    // that asserts the pointer also checks which page is open.
    const NavigatorRoute* route = host.navigator()->top();
    return route ? qobject_cast<T*>(route->page.data()) : nullptr;
  }
  // Searches the whole window by object name and gives null if nothing matches. Hidden widgets are
  // found too, so a hit alone does not prove that the user can see it.
  QWidget* find(const QString& name) { return host.findChild<QWidget*>(name); }
  template <typename T>
  T* find(const QString& name) {
    return host.findChild<T*>(name);
  }
  // Clicks as a user could: only once the button exists, is visible and is enabled. Returns false
  // if that does not happen before the wait ends, so callers assert the result.
  bool click(const QString& name) {
    // A widget a layout takes into a shown dialog is shown from the next turn of the loop.
    QAbstractButton* button = nullptr;
    // The button is looked up again on every pass, because it may not exist yet or may be replaced
    // while the page rebuilds.
    const bool ready = test::waitUntil([&] {
      button = find<QAbstractButton>(name);
      return button && button->isVisible() && button->isEnabled();
    });
    if (!ready) return false;
    button->click();
    // Lets reactions queued by the click run before the caller looks at the window.
    QApplication::processEvents();
    return true;
  }
  // Reads a label or a plain text editor. A missing widget gives an empty string, the same as an
  // empty text, so tests wait for the widget first where it appears late.
  QString text(const QString& name) {
    if (auto* label = find<QLabel>(name)) return label->text();
    if (auto* edit = find<QPlainTextEdit>(name)) return edit->toPlainText();
    return {};
  }
  // Every text shown in the window.
  QStringList texts() {
    QStringList out;
    for (QLabel* label : host.findChildren<QLabel*>())
      if (label->isVisible()) out << label->text();
    for (QAbstractButton* button : host.findChildren<QAbstractButton*>())
      if (button->isVisible()) out << button->text();
    return out;
  }
};

// The running task's outcome once it ended.
template <typename T>
struct Outcome {
  // Neither a value nor a failure means that the task is still running.
  std::optional<T> value;
  bool failed = false;
};
template <typename T>
QCoro::Task<void> keepOutcome(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome) {
  try {
    outcome->value = co_await std::move(task);
  } catch (...) {
    // The exception itself is dropped. A test that waits for the value alone sees a failed task as
    // a wait that ran out.
    outcome->failed = true;
  }
}
template <typename T>
std::shared_ptr<Outcome<T>> start(QCoro::Task<T> task) {
  auto outcome = std::make_shared<Outcome<T>>();
  detach(keepOutcome(std::move(task), outcome), QStringLiteral("test"));
  return outcome;
}
// Gives a void task a value to wait for, since an optional of void cannot exist and the outcome
// needs one. An exception passes through and is recorded as a failure.
QCoro::Task<bool> voidDone(QCoro::Task<void> task) {
  co_await std::move(task);
  co_return true;
}

// Pages popped from the test's own turn are deleted once deferred deletes run.
bool settled(const std::function<bool()>& done) {
  return test::waitUntil([&] {
    // Qt holds back a deferred delete until control returns to the event loop level it was posted
    // from. The test never returns to that level while it waits, so the deletes are sent by hand
    // on each pass.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return done();
  });
}

// Emits the timeout now instead of waiting out the interval. The connected slots that live in this
// thread have run on return, but the timer keeps its own state and schedule, so tests can still
// check whether the page stopped it.
void tick(QTimer* timer) { QMetaObject::invokeMethod(timer, "timeout", Qt::DirectConnection); }

// The QR codes zbarimg reads in a picture.
QStringList decodeQr(const QString& png) {
  QProcess zbar;
  zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), png});
  if (!zbar.waitForFinished(30000)) return {QStringLiteral("(zbarimg did not finish)")};
  return QString::fromUtf8(zbar.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

// ---- join ----------------------------------------------------------------------------------

TEST(SyncSpaceJoinPage, ShowsTheCodeAndAQrCodeThatReadsAsThePairingLink) {
  test::AnimationsOff still;
  test::SpaceEngineFixture f;
  struct Look {
    Brightness brightness;
    const char* locale;
    const char* name;
  };
  // Both brightnesses in both locales, since a QR code must stay readable on a dark page and the
  // texts differ by locale.
  for (const Look& look :
       {Look{Brightness::Light, "en", "en-light"}, Look{Brightness::Dark, "en", "en-dark"},
        Look{Brightness::Light, "zh_Hant", "zh-Hant-light"},
        Look{Brightness::Dark, "zh_Hant", "zh-Hant-dark"}}) {
    SCOPED_TRACE(look.name);
    test::ScopedLocale locale(QString::fromLatin1(look.locale));
    FreshHome joiner(f);
    // Each round hands out the same code, so the pairings of the round before are dropped.
    // Otherwise the lookup by code below could find an earlier device's key.
    f.platform().pairings().pairings.clear();
    f.platform().pairings().nextCode = QStringLiteral("ABCDEFGHJK");
    PageHost ui(look.brightness, QString::fromLatin1(look.locale));
    ui.host.resize(560, 900);
    auto opened = start(openSpaceJoin(ui.base, joiner.model, false));
    ASSERT_TRUE(test::waitUntil([&] { return ui.find("sync-space-qr") != nullptr; }));
    auto* page = ui.top<SyncSpaceJoinPage>();
    ASSERT_TRUE(page);

    // The page splits the code into two groups of five for reading, while the link below carries
    // it unbroken.
    EXPECT_EQ(ui.text("sync-space-join-code"), "ABCDE FGHJK");
    const QString key = test::platformText(
        f.platform().pairings().byCode(QStringLiteral("ABCDEFGHJK"))->start, "publicKey");
    // Asserted before the link is built from it, so that an empty or missing key cannot make both
    // sides of the comparison agree.
    ASSERT_EQ(key.size(), 43);
    const QString link = QStringLiteral("cinderlux://sync-pair?code=ABCDEFGHJK&k=") + key;
    EXPECT_EQ(page->pairingLink(), link);
    EXPECT_EQ(ui.text("sync-space-pair-link"), link);
    // Only the label is translated; the code after it is the same in both locales.
    EXPECT_EQ(ui.text("sync-space-safety-code"),
              (QString::fromLatin1(look.locale) == "en" ? QStringLiteral("Safety code ")
                                                        : QStringLiteral("安全碼 ")) +
                  *page->safetyCode());
    const QStringList shown = ui.texts();
    if (QString::fromLatin1(look.locale) == "en") {
      EXPECT_TRUE(shown.contains(
          "Valid for 5 minutes. No data is shared until an existing device approves."));
      EXPECT_TRUE(
          shown.contains("On an existing device, open Sync space → Connect a device. "
                         "Scan this QR code or enter the code below, then confirm there."));
    } else {
      EXPECT_TRUE(shown.contains("5 分鐘內有效。在現有裝置核准之前不會共享任何資料。"));
    }
    // Lists the controls that lack an accessible name, so a failure shows which ones they are.
    EXPECT_EQ(test::controlsWithoutNames(page->body()), QStringList());

    // What the screen shows, read back by an independent decoder.
    const QString name = QStringLiteral("sync-space-join-") + QString::fromLatin1(look.name);
    ASSERT_TRUE(test::screenshot(&ui.host, name));
    EXPECT_EQ(decodeQr(test::artifactsDir() + QLatin1Char('/') + name + QStringLiteral(".png")),
              QStringList{link});
    ASSERT_TRUE(ui.click("sync-space-join-cancel"));
    ASSERT_TRUE(settled([&] { return opened->value.has_value(); }));
    // Cancelling is an ordinary result, false, and not a failed task.
    EXPECT_EQ(*opened->value, false);
  }
}

// Offline the pairing cannot start: the page promises no QR code, and says what to do.
TEST(SyncSpaceJoinPage, APairingThatCannotStartPromisesNoCode) {
  test::SpaceEngineFixture f;
  FreshHome joiner(f);
  PageHost ui;
  // Queued before the page opens, because opening the page is what sends the start request.
  f.platform().fault("POST", kPairings + "start", PlatformFault::error(503, "unavailable", 5));
  auto opened = start(openSpaceJoin(ui.base, joiner.model, false));
  ASSERT_TRUE(test::waitUntil([&] { return ui.find("sync-space-failure") != nullptr; }));
  EXPECT_FALSE(ui.find("sync-space-qr"));
  EXPECT_FALSE(ui.find("sync-space-join-instruction"));
  EXPECT_EQ(ui.find("sync-space-failure")->accessibleName(),
            "Could not get a pairing code. Check that this device is online, then request a new "
            "code.");
  ASSERT_TRUE(ui.click("sync-space-join-cancel"));
  ASSERT_TRUE(settled([&] { return opened->value.has_value(); }));
}

// A new device's join page, its code shown, against the fixture's space.
struct JoinRig {
  test::SpaceEngineFixture f;
  FreshHome joiner{f};
  PageHost ui;
  std::shared_ptr<Outcome<bool>> opened;
  SyncSpaceJoinPage* page = nullptr;

  // Returns false instead of asserting, since a fatal GoogleTest assertion can only be used in a
  // function that returns void. The page pointer is good only while the page is open.
  bool open() {
    opened = start(openSpaceJoin(ui.base, joiner.model, false));
    if (!test::waitUntil([&] { return ui.find("sync-space-qr") != nullptr; })) return false;
    page = ui.top<SyncSpaceJoinPage>();
    return page != nullptr;
  }
};

TEST(SyncSpaceJoinPage, ClaimsOnEveryTickAndLeavingBeforeApprovalCancels) {
  JoinRig rig;
  ASSERT_TRUE(rig.open());
  test::SpaceEngineFixture& f = rig.f;
  PageHost& ui = rig.ui;
  SyncSpaceJoinPage* page = rig.page;
  auto& opened = rig.opened;
  ASSERT_TRUE(page && page->pollTimer()->isActive());
  EXPECT_EQ(page->pollTimer()->interval(), 3000);
  for (int claims = 1; claims <= 2; ++claims) {
    // Each tick must bring exactly one claim. Waiting for it to arrive before the next tick keeps
    // two claims from overlapping.
    tick(page->pollTimer());
    ASSERT_TRUE(
        test::waitUntil([&] { return f.platform().count("POST", kPairings + "claim") == claims; }));
  }
  // Leaves by way of the navigator, as going back does, instead of by the cancel button. The
  // platform must still be told, so that the pairing does not stay open.
  ASSERT_TRUE(ui.host.navigator()->maybePop());
  ASSERT_TRUE(settled([&] { return f.platform().count("POST", kPairings + "cancel") == 1; }));
  ASSERT_TRUE(test::waitUntil([&] { return opened->value.has_value(); }));
  EXPECT_FALSE(*opened->value);
}

TEST(SyncSpaceJoinPage, AnApprovedClaimJoinsAndLeavesNothingToCancel) {
  JoinRig rig;
  ASSERT_TRUE(rig.open());
  test::SpaceEngineFixture& f = rig.f;
  FreshHome& joiner = rig.joiner;
  SyncSpaceJoinPage* page = rig.page;
  auto& opened = rig.opened;
  // A second model, on the fixture's engine, plays the existing device that is already in the
  // space.
  SpaceModel approver(*f.engine);
  // The approver pastes the link: its key is checked against the platform's.
  const Json found = run(approver.lookupPairing(page->pairingLink()));
  run(approver.approvePairing(fromStd(found["code"].get<std::string>()),
                              jsonString(found, "public_key"), QStringLiteral("default")));
  // Approval alone changes nothing on the new device. It learns of it from the next claim, and the
  // page then closes by itself with true.
  tick(page->pollTimer());
  ASSERT_TRUE(test::waitUntil([&] { return opened->value.has_value(); }));
  EXPECT_TRUE(*opened->value);
  EXPECT_EQ(joiner.model->accountId(), f.space);
  // Gives a cancel sent by the closing page the chance to show up before the count is taken.
  QApplication::processEvents();
  EXPECT_EQ(f.platform().count("POST", kPairings + "cancel"), 0);
  approver.dispose();
}

TEST(SyncSpaceJoinPage, ABlipWaitsForTheNextTickAndARefusalStopsUntilANewCode) {
  JoinRig rig;
  ASSERT_TRUE(rig.open());
  test::SpaceEngineFixture& f = rig.f;
  PageHost& ui = rig.ui;
  SyncSpaceJoinPage* page = rig.page;
  const QByteArray claim = kPairings + "claim";
  // Three server answers and one dropped connection. None of them says anything about the pairing
  // itself, so polling must outlive them all.
  const PlatformFault blips[] = {PlatformFault::error(503, "unavailable"),
                                 PlatformFault::error(429, "rate_limited"),
                                 PlatformFault::error(500, "internal_error"),
                                 PlatformFault::held(PlatformFault::Delivery::drop)};
  int claims = 0;
  for (const PlatformFault& blip : blips) {
    f.platform().fault("POST", claim, blip);
    tick(page->pollTimer());
    ++claims;
    // The count rises when the request arrives, which is before the page has dealt with the
    // answer. Waiting for the claim to end as well keeps the checks below from looking too early.
    ASSERT_TRUE(test::waitUntil(
        [&] { return f.platform().count("POST", claim) == claims && !page->claiming(); }));
    EXPECT_TRUE(page->pollTimer()->isActive()) << claims;
    EXPECT_FALSE(page->failed()) << claims;
  }
  // Polling still runs after the blips.
  tick(page->pollTimer());
  ++claims;
  ASSERT_TRUE(test::waitUntil([&] { return f.platform().count("POST", claim) == claims; }));

  // Unlike the blips, this answer is final for the pairing: asking again with the same code cannot
  // help, so the timer stops and the failure is shown.
  f.platform().fault("POST", claim, PlatformFault::error(410, "pairing_expired"));
  tick(page->pollTimer());
  ASSERT_TRUE(test::waitUntil([&] { return page->failed(); }));
  EXPECT_FALSE(page->pollTimer()->isActive());
  EXPECT_TRUE(ui.find("sync-space-failure"));

  const QString oldCode = jsonString(*page->pairing(), "code").value_or(QString());
  // Drops the claims logged so far, leaving only what the new code button sends.
  f.platform().clearLog();
  ASSERT_TRUE(ui.click("sync-space-new-code"));
  ASSERT_TRUE(test::waitUntil([&] { return page->pollTimer()->isActive(); }));
  QList<QByteArray> order;
  // Keeps the pairing requests and cuts off the shared prefix, so a path ending in
  // "pairings/cancel" is listed as "cancel". The old pairing must be cancelled before the new one
  // starts.
  for (const test::PlatformRequest& r : f.platform().log())
    if (r.path.startsWith(kPairings)) order << r.path.mid(kPairings.size());
  EXPECT_EQ(order, (QList<QByteArray>{"cancel", "start"}));
  EXPECT_NE(jsonString(*page->pairing(), "code"), oldCode);
  EXPECT_FALSE(ui.find("sync-space-failure"));
}

TEST(SyncSpaceJoinPage, OnlyTheNetworkAndTheServersOwnTroubleCountAsBlips) {
  // Wraps each error without throwing it, keeping its exact type, which the classifier needs to
  // tell them apart.
  auto error = [](auto e) { return std::make_exception_ptr(e); };
  EXPECT_TRUE(SyncSpaceJoinPage::transientClaimFailure(error(RelayApiException("x", 503))));
  EXPECT_TRUE(SyncSpaceJoinPage::transientClaimFailure(error(RelayApiException("x", 429))));
  EXPECT_TRUE(SyncSpaceJoinPage::transientClaimFailure(
      error(RelayApiException("account_refresh_busy", 503))));
  EXPECT_TRUE(SyncSpaceJoinPage::transientClaimFailure(error(net::HttpTransportError("reset"))));
  EXPECT_TRUE(SyncSpaceJoinPage::transientClaimFailure(error(net::HttpTimeout("Platform"))));
  // A TLS error also comes from the connection, but it is not counted as a blip, so polling stops
  // on it.
  EXPECT_FALSE(SyncSpaceJoinPage::transientClaimFailure(error(net::HttpTlsError("bad cert"))));
  EXPECT_FALSE(SyncSpaceJoinPage::transientClaimFailure(
      error(RelayApiException("invalid_join_secret", 403))));
  // The same error code "x" counts as a blip with 503 or 429 and not with 410, so here the status
  // decides.
  EXPECT_FALSE(SyncSpaceJoinPage::transientClaimFailure(error(RelayApiException("x", 410))));
  EXPECT_FALSE(SyncSpaceJoinPage::transientClaimFailure(
      error(RelayStateError(QStringLiteral("account_changed")))));
}

// ---- setup ---------------------------------------------------------------------------------

TEST(SyncSpaceSetupPage, ASecondCreateAfterAFailedPreparationOnlyPreparesAgain) {
  test::SpaceEngineFixture f;
  FreshHome home(f);
  PageHost ui;
  auto opened = start(openSpaceSetup(ui.base, home.model, {}));
  // No wait is needed: the opening task has run up to its first suspension, and the page is
  // already on top by then.
  auto* page = ui.top<SyncSpaceSetupPage>();
  ASSERT_TRUE(page);
  EXPECT_TRUE(ui.texts().contains(
      "Create or join a space to share media and watch history. No email needed."));
  EXPECT_EQ(test::controlsWithoutNames(page->body()), QStringList());

  // The fixture's own space was created too.
  const int created = f.platform().count("POST", "/v1/spaces/create");
  // Creating the space succeeds and only the device registration after it fails, which leaves a
  // space on the platform with a device that is not ready.
  f.platform().fault("POST", "/v1/spaces/devices/register",
                     PlatformFault::error(503, "unavailable"));
  ASSERT_TRUE(ui.click("sync-space-create"));
  // Checked straight after the click, while the work is still running: joining is blocked so that
  // the two ways into a space cannot run at once.
  EXPECT_TRUE(page->busy());
  EXPECT_FALSE(ui.find<QAbstractButton>("sync-space-join")->isEnabled());
  ASSERT_TRUE(test::waitUntil([&] { return !page->busy(); }));
  EXPECT_TRUE(page->failed());
  ASSERT_TRUE(ui.find("sync-space-failure"));
  // No key or code is asked for on this step: the text says what the user can do here.
  EXPECT_EQ(ui.find("sync-space-failure")->accessibleName(),
            "Could not create the space. Check that this device is online, then try again.");
  EXPECT_EQ(f.platform().count("POST", "/v1/spaces/create"), created + 1);

  // The second click finishes the space made by the first. The create count stays at one more than
  // before, so no orphaned second space is left behind.
  ASSERT_TRUE(ui.click("sync-space-create"));
  ASSERT_TRUE(test::waitUntil([&] { return ui.find("sync-space-recovery-key") != nullptr; }));
  EXPECT_EQ(f.platform().count("POST", "/v1/spaces/create"), created + 1);
  const QString key = ui.text("sync-space-recovery-key");
  // The id read out of the key must be that of the space this device is now in, or the key would
  // recover a different one.
  EXPECT_EQ(SpaceModel::recoverySpaceId(key), home.model->accountId());
  ASSERT_TRUE(ui.click("sync-space-recovery-saved"));
  ASSERT_TRUE(settled([&] { return opened->value.has_value(); }));
  EXPECT_TRUE(*opened->value);
}

// ---- recovery key --------------------------------------------------------------------------

TEST(SyncRecoveryKey, APairedDeviceReplacesTheKeyItLacksAndCopiesTheNewOne) {
  test::SpaceEngineFixture f;
  auto model = std::make_shared<SpaceModel>(*f.engine);
  PageHost ui;
  auto shown = start(voidDone(showSyncRecoveryKey(ui.base, model)));
  ASSERT_TRUE(test::waitUntil([&] { return ui.find("sync-space-recovery-missing") != nullptr; }));
  EXPECT_FALSE(ui.find("sync-space-recovery-copy"));
  EXPECT_TRUE(ui.find<QAbstractButton>("sync-space-recovery-replace")->isEnabled());
  EXPECT_EQ(test::controlsWithoutNames(ui.find("sync-space-recovery-dialog")), QStringList());

  // Replacing asks for confirmation first, so it takes two clicks before a new key appears.
  ASSERT_TRUE(ui.click("sync-space-recovery-replace"));
  ASSERT_TRUE(test::waitUntil([&] { return ui.find("settings-dialog-confirm") != nullptr; }));
  ASSERT_TRUE(ui.click("settings-dialog-confirm"));
  ASSERT_TRUE(test::waitUntil([&] { return ui.find("sync-space-recovery-key") != nullptr; }));
  // Expected as three parts joined by dots: "CDL1", the space id without its first six characters,
  // and a last part that is not checked here.
  const QString key = ui.text("sync-space-recovery-key");
  // The fixture's space id is no UUID: the key is read by its parts.
  EXPECT_TRUE(key.startsWith(QStringLiteral("CDL1.") + f.space.mid(6) + QLatin1Char('.')))
      << key.toStdString();
  EXPECT_FALSE(ui.find("sync-space-recovery-missing"));

  // Copied as a secret, and taken off the clipboard when the clear comes due.
  QClipboard* clipboard = QGuiApplication::clipboard();
  ASSERT_TRUE(ui.click("sync-space-recovery-copy"));
  EXPECT_EQ(clipboard->text(), key);
  // The KDE convention by which clipboard managers know not to keep an entry in their history.
  EXPECT_EQ(clipboard->mimeData()->data("x-kde-passwordManagerHint"), "secret");
  QTimer* clear = pendingSecretClear();
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->interval(), 60000);
  // Fires the clear at once instead of waiting out its 60 seconds.
  tick(clear);
  EXPECT_TRUE(clipboard->text().isEmpty());
  // Something the user copied since stays.
  ASSERT_TRUE(ui.click("sync-space-recovery-copy"));
  // The clear may only remove the key itself: with "a note" on the clipboard by the time it comes
  // due, the note must remain.
  clipboard->setText(QStringLiteral("a note"));
  tick(pendingSecretClear());
  EXPECT_EQ(clipboard->text(), "a note");

  ASSERT_TRUE(ui.click("sync-space-recovery-saved"));
  ASSERT_TRUE(settled([&] { return shown->value.has_value(); }));
  model->dispose();
}

TEST(SyncRecoveryKey, AReplacementAfterTheAccountChangedDoesNothing) {
  test::SpaceEngineFixture f;
  auto model = std::make_shared<SpaceModel>(*f.engine);
  PageHost ui;
  // Passing a key makes the dialog open with it shown, instead of with the notice that this device
  // has none.
  auto shown = start(voidDone(showSyncRecoveryKey(ui.base, model, QStringLiteral("CDL1.old"))));
  ASSERT_TRUE(test::waitUntil([&] { return ui.find("sync-space-recovery-key") != nullptr; }));
  // The account goes away underneath the open dialog, whose buttons still work. The replacement
  // must notice this after the confirmation and send nothing.
  run(model->leaveSpace());
  ASSERT_FALSE(model->accountId());
  ASSERT_TRUE(ui.click("sync-space-recovery-replace"));
  ASSERT_TRUE(test::waitUntil([&] { return ui.find("settings-dialog-confirm") != nullptr; }));
  ASSERT_TRUE(ui.click("settings-dialog-confirm"));
  QApplication::processEvents();
  EXPECT_EQ(f.platform().count("POST", "/v1/spaces/recovery/rotate"), 0);
  // The old key stays on show and no failure appears: the replacement is dropped silently.
  EXPECT_EQ(ui.text("sync-space-recovery-key"), "CDL1.old");
  EXPECT_FALSE(ui.find("sync-space-failure"));
  model->dispose();
}

TEST(RecoverSyncSpace, CancelSendsNothingAndAKeyWithALineBreakRecovers) {
  test::SpaceEngineFixture f;
  FreshHome creator(f);
  // A space made by another device gives a key that the platform really knows, so the recovery
  // below can succeed.
  const QString key = run(creator.model->createSpace());
  FreshHome home(f);
  PageHost ui;

  auto cancelled = start(recoverSyncSpace(ui.base, home.model));
  ASSERT_TRUE(test::waitUntil([&] { return ui.find("sync-space-recovery-input") != nullptr; }));
  // A valid key is filled in before cancelling, so the missing request is due to the cancel and
  // not to an empty field.
  ui.find<QPlainTextEdit>("sync-space-recovery-input")->setPlainText(key);
  ASSERT_TRUE(ui.click("sync-space-recover-cancel"));
  ASSERT_TRUE(test::waitUntil([&] { return cancelled->value.has_value(); }));
  EXPECT_FALSE(*cancelled->value);
  EXPECT_EQ(f.platform().count("POST", "/v1/spaces/recover"), 0);

  auto recovered = start(recoverSyncSpace(ui.base, home.model));
  ASSERT_TRUE(test::waitUntil([&] { return ui.find("sync-space-recovery-input") != nullptr; }));
  // A key pasted from a file or a mail often ends in a line break, which must not make it invalid.
  ui.find<QPlainTextEdit>("sync-space-recovery-input")->setPlainText(key + QStringLiteral("\n"));
  ASSERT_TRUE(ui.click("sync-space-recover-confirm"));
  // Also ends on a failure, so that a refused key fails the check below at once instead of running
  // out the wait.
  ASSERT_TRUE(test::waitUntil([&] { return recovered->value || recovered->failed; }));
  EXPECT_EQ(recovered->value, std::optional<bool>(true));
  EXPECT_EQ(home.model->accountId(), SpaceModel::recoverySpaceId(key));
}

TEST(SyncRecoveryKey, ScreenshotsOfTheDialog) {
  test::AnimationsOff still;
  test::SpaceEngineFixture f;
  auto model = std::make_shared<SpaceModel>(*f.engine);
  // A made-up key in the real layout, so the pictures show a text of fixed content. It is only
  // displayed and never sent.
  const QString key =
      QStringLiteral("CDL1.") + f.space.mid(6) + QLatin1Char('.') + QString(43, 'k');
  struct Look {
    Brightness brightness;
    const char* locale;
    const char* name;
    const char* intro;
  };
  for (const Look& look :
       {Look{Brightness::Light, "en", "en-light", "Keep this key somewhere safe."},
        Look{Brightness::Dark, "en", "en-dark", "Keep this key somewhere safe."},
        Look{Brightness::Light, "zh_Hant", "zh-Hant-light", "請將此金鑰保存在安全的地方。"},
        Look{Brightness::Dark, "zh_Hant", "zh-Hant-dark", "請將此金鑰保存在安全的地方。"}}) {
    SCOPED_TRACE(look.name);
    test::ScopedLocale locale(QString::fromLatin1(look.locale));
    PageHost ui(look.brightness, QString::fromLatin1(look.locale));
    auto shown = start(voidDone(showSyncRecoveryKey(ui.base, model, key)));
    ASSERT_TRUE(test::waitUntil([&] { return ui.find("sync-space-recovery-key") != nullptr; }));
    EXPECT_EQ(ui.text("sync-space-recovery-key"), key);
    // The intro is read as UTF-8 because it holds Chinese text, while the Latin-1 conversions
    // nearby only see plain ASCII. Only its opening sentence is compared.
    EXPECT_TRUE(ui.text("sync-space-recovery-intro").startsWith(QString::fromUtf8(look.intro)));
    EXPECT_TRUE(ui.find("sync-space-recovery-copy"));
    ASSERT_TRUE(test::screenshot(
        &ui.host, QStringLiteral("sync-recovery-key-") + QString::fromLatin1(look.name)));
    ASSERT_TRUE(ui.click("sync-space-recovery-saved"));
    ASSERT_TRUE(settled([&] { return shown->value.has_value(); }));
  }
  model->dispose();
}

// ---- approve -------------------------------------------------------------------------------

struct PickedGroup {
  int asked = 0;
  QString details;
  QString suggested;
  std::optional<SpaceApproveGroup> answer;
};

// Makes a picker that opens no dialog. It shares the record with the test, so changes made on
// either side are seen by the other.
SpaceGroupPicker pickerOf(std::shared_ptr<PickedGroup> picked) {
  return [picked](QWidget*, std::shared_ptr<SpaceModel>, QString, QString, QString suggested,
                  QString details) -> QCoro::Task<std::optional<SpaceApproveGroup>> {
    ++picked->asked;
    picked->details = details;
    picked->suggested = suggested;
    std::optional<SpaceApproveGroup> answer = picked->answer;
    // The coroutine is an inner lambda without captures that gets the answer as a parameter, so
    // the answer is copied into its frame. Captures live in the closure instead and would dangle
    // if the closure went away before the coroutine ended.
    return [](std::optional<SpaceApproveGroup> a) -> QCoro::Task<std::optional<SpaceApproveGroup>> {
      co_return a;
    }(answer);
  };
}

TEST(SyncSpaceApprovePage, ShowsWhoAsksAndApprovesIntoTheChosenGroup) {
  test::SpaceEngineFixture f;
  FreshHome joiner(f);
  // Starts the pairing on the model alone, since only the approving side's page is under test.
  const Json pairing = run(joiner.model->startPairing(false));
  const QString code = fromStd(pairing["code"].get<std::string>());
  auto model = std::make_shared<SpaceModel>(*f.engine);
  auto picked = std::make_shared<PickedGroup>();
  picked->answer = SpaceApproveGroup{QStringLiteral("g-kids"), QStringLiteral("Kids")};
  PageHost ui;
  auto opened = start(voidDone(openSpaceApprove(ui.base, model, pickerOf(picked))));
  ASSERT_TRUE(ui.find("sync-space-pair-code"));
  EXPECT_EQ(test::controlsWithoutNames(ui.top<SyncSpaceApprovePage>()->body()), QStringList());

  // A wrong code, and the right code pasted as a link with another device's key: the failure
  // text, nothing asked.
  for (const QString& wrong :
       {QStringLiteral("ABCDE-FGHJ1"),
        QStringLiteral("cinderlux://sync-pair?code=") + code + "&k=" + QString(43, 'A')}) {
    ui.find<QLineEdit>("sync-space-pair-code")->setText(wrong);
    ASSERT_TRUE(ui.click("sync-space-lookup"));
    ASSERT_TRUE(test::waitUntil([&] { return ui.find("sync-space-failure") != nullptr; }));
    // The group is asked for only after a successful lookup, so neither entry may reach the
    // picker.
    EXPECT_EQ(picked->asked, 0) << wrong.toStdString();
  }

  // The code may be typed in two groups with a hyphen, as "ABCDE-FGHJK"; the separator must not
  // count as part of it.
  ui.find<QLineEdit>("sync-space-pair-code")->setText(code.left(5) + "-" + code.mid(5));
  ASSERT_TRUE(ui.click("sync-space-lookup"));
  ASSERT_TRUE(test::waitUntil([&] { return opened->value.has_value(); }));
  EXPECT_EQ(picked->asked, 1);
  // Name and platform are taken from what the new device sent when it started, so the approver is
  // shown that device's own details.
  const Json& start = f.platform().pairings().byCode(code)->start;
  const QString name = test::platformText(start, "name");
  EXPECT_EQ(picked->suggested, name);
  // Taken from the new device's side and looked for in the approver's text: comparing the two is
  // how a user tells that both devices mean the same pairing.
  const QString safety = jsonString(pairing, "safety_code").value_or(QString());
  EXPECT_TRUE(picked->details.endsWith(QStringLiteral("\n\n") + name + " (" +
                                       test::platformText(start, "platform") + ")\n" + code +
                                       "\nSafety code " + safety))
      << picked->details.toStdString();
  const Json approval = f.platform().pairings().byCode(code)->approval;
  EXPECT_EQ(test::platformText(approval, "watchGroupId"), "g-kids");
  EXPECT_EQ(test::platformText(approval, "watchGroupName"), "Kids");
  model->dispose();
}

TEST(SyncSpaceApprovePage, ALookupEndingAfterTheAccountChangedAsksNothing) {
  test::SpaceEngineFixture f;
  FreshHome joiner(f);
  const Json pairing = run(joiner.model->startPairing(false));
  auto model = std::make_shared<SpaceModel>(*f.engine);
  auto picked = std::make_shared<PickedGroup>();
  // An answer is ready, so if the picker were asked, the approval would go through and be counted.
  // That gives the zero counts below their meaning.
  picked->answer = SpaceApproveGroup{QStringLiteral("default"), std::nullopt};
  PageHost ui;
  start(voidDone(openSpaceApprove(ui.base, model, pickerOf(picked))));
  auto* page = ui.top<SyncSpaceApprovePage>();
  ui.find<QLineEdit>("sync-space-pair-code")->setText(fromStd(pairing["code"].get<std::string>()));
  // Holds back the answer to the lookup until it is released, which leaves time to change the
  // account while the page waits.
  f.platform().fault("POST", kPairings + "lookup",
                     PlatformFault::held(PlatformFault::Delivery::stallHead));
  ASSERT_TRUE(ui.click("sync-space-lookup"));
  // The request must have arrived first; otherwise the account would change before the lookup
  // instead of during it.
  ASSERT_TRUE(
      test::waitUntil([&] { return f.platform().count("POST", kPairings + "lookup") == 1; }));
  // Signed out meanwhile (by another window of the program).
  ConfigurationDatabase::writeSetting(f.relay.db, QStringLiteral("sync_space"),
                                      QStringLiteral("session"), Json());
  ASSERT_FALSE(model->accountId());
  f.platform().releaseHeld();
  // Once the page is no longer busy the lookup's answer has been handled, so the zero counts are
  // not merely taken too early.
  ASSERT_TRUE(test::waitUntil([&] { return !page->busy(); }));
  EXPECT_EQ(picked->asked, 0);
  EXPECT_EQ(f.platform().count("POST", kPairings + "approve"), 0);
  model->dispose();
}

}  // namespace
}  // namespace cdl
