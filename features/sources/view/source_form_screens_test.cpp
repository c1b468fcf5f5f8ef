/*
 * Drives the source form, the Add videos page and the Sources page as shown widgets, sending
 * clicks and keystrokes and then checking the widgets, the SourceManager and the scanner. SetUp
 * loads the manager before a page exists, and TearDown destroys the pages before disposing of the
 * manager and closing the library. Controls are looked up by object name on the navigator's top
 * page, afresh after each step, because the form replaces its widgets when it rebuilds. Tests that
 * add videos call openLibrary() first. Routes registered by a test are replaced with empty ones at
 * its end, since their callbacks refer to that test's locals.
 */
#include <gtest/gtest.h>

#include <QCoroFuture>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "capabilities/library/library_scanner.h"
#include "core/async/detach.h"
#include "data/library/library_service.h"
#include "features/sources/view/add_video_page.h"
#include "features/sources/view/source_instance_form.h"
#include "features/sources/view/source_page.h"
#include "features/sources/view/source_routes.h"
#include "tests/support/fake_media_server.h"
#include "tests/support/shown_contrast.h"
#include "tests/support/source_manager_fixture.h"
#include "tests/support/ui_host.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_button.h"
#include "ui/components/app_switch.h"
#include "ui/components/app_text.h"
#include "ui/components/settings_section.h"
#include "ui/input/secret_input.h"

namespace cdl {
namespace {

// Gives onSaved the task it must return; the answer is a by-value parameter, so it lives in the
// coroutine's own frame.
QCoro::Task<bool> screensAnswer(bool answer) { co_return answer; }

// The result is shared because this coroutine runs detached from the test body. It stays empty
// while the form is open, so has_value() tells "still open" apart from "closed with false".
QCoro::Task<void> screensOpenForm(QWidget* context, SourceFormArgs args,
                                  std::shared_ptr<std::optional<bool>> result) {
  QCoro::Task<bool> form = openSourceInstanceForm(context, std::move(args));
  const bool done = co_await std::move(form);
  *result = done;
}

// scanner_ is null until openLibrary() runs, while manager_ is ready in each test body. Pages hold
// plain pointers to both, so host_ has to go first.
class SourceFormScreensTest : public test::SourceManagerTest {
 protected:
  void SetUp() override {
    SourceManagerTest::SetUp();
    manager_ = manager();
    test::run(manager_->load());
  }
  // The order matters: destroying the host ends the forms, whose controllers were given the
  // manager, and the events already queued run while the manager still exists. The library is
  // closed only in tests that opened it.
  void TearDown() override {
    host_.reset();
    QApplication::processEvents();
    test::run(manager_->dispose());
    if (library_) library_->close();
    library_.reset();
  }

  // Needs the manager from SetUp, because the scanner follows its connections. The library lives
  // in the fixture's own directory.
  void openLibrary() {
    LibraryService::OpenOptions options;
    options.directory = dir_.path();
    options.watchExternalChanges = false;
    library_ = test::run(LibraryService::open(options));
    scanner_ = new LibraryScanner(*library_);
    scanner_->followSources(*manager_);
  }

  // Each call replaces the whole host, so widget pointers taken from an earlier page must not be
  // used afterwards.
  void show(QWidget* page, Brightness b = Brightness::Dark, const QString& locale = "en") {
    host_ = std::make_unique<test::UiHost>(b, locale);
    host_->showPage(page);
  }
  // Fills in the manager, so a case sets only what it is about. The arguments are taken by value
  // and the caller's copy stays without a manager.
  SourceInstanceForm* showForm(SourceFormArgs args, Brightness b = Brightness::Dark,
                               const QString& locale = "en") {
    args.manager = manager_.get();
    auto* page = new SourceInstanceForm(std::move(args));
    show(page, b, locale);
    return page;
  }
  // Lookups start here, so a control on a page underneath is not found. Dialogs are searched from
  // host_ instead.
  QWidget* top() const { return host_->navigator()->top()->page.data(); }
  // Pending events run first because the form queues its rebuilds on a zero timer; without that
  // the lookup could return a widget about to be replaced. Null means that no child has both this
  // name and the type T, hidden children included, and tests use it to prove absence.
  template <typename T = QWidget>
  T* w(const QString& name) {
    QApplication::processEvents();
    return top()->findChild<T*>(name);
  }
  // One pass may queue work for the next, as when a click's handler schedules a rebuild, so
  // several passes are run.
  void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
  }
  // A failed ASSERT here returns from this helper only; the test body carries on after it.
  void tap(const QString& name) {
    QWidget* target = w(name);
    ASSERT_TRUE(target) << name.toStdString();
    test::click(target);
    settle();
  }
  // Moving the focus is part of the step: the field left behind gets a FocusOut, which is what
  // makes the form normalise its address. The keys add to what the field already holds.
  void type(const QString& field, const QString& text) {
    auto* input = w<QLineEdit>(field);
    ASSERT_TRUE(input) << field.toStdString();
    input->setFocus();
    QTest::keyClicks(input, text);
  }
  // Fetched anew on each call, because refreshAction() replaces the button.
  AppButton* saveButton() { return w<AppButton>("source-save"); }

  std::unique_ptr<SourceManager> manager_;
  std::unique_ptr<LibraryService> library_;
  LibraryScanner* scanner_ = nullptr;
  std::unique_ptr<test::UiHost> host_;
};

// Two forms are compared: SMB with no proxy list supplied, then Jellyfin with one matching proxy.
TEST_F(SourceFormScreensTest, NetworkKindsShowTheirOwnFieldsAndNotes) {
  SourceFormArgs smb;
  smb.kind = SourceKind::smb;
  showForm(smb);
  EXPECT_EQ(qobject_cast<AppPage*>(top())->title(), "Add media source");
  auto* kindRow = w<SettingsChoiceRow>("source-kind");
  ASSERT_TRUE(kindRow);
  EXPECT_EQ(kindRow->currentLabel(), "SMB");
  EXPECT_TRUE(kindRow->menuRow());  // adding: the kind can be chosen
  // findChild also finds hidden widgets, so null shows that the port field is not created until
  // the advanced group is opened.
  EXPECT_FALSE(w("smb-port"));
  tap("advanced-smb");
  ASSERT_TRUE(w("smb-port"));
  EXPECT_FALSE(w("https-switch"));
  EXPECT_TRUE(w("Workgroup (optional)"));
  tap("remote-switch-row");
  EXPECT_TRUE(w("remote-no-proxies"));
  test::screenshot(host_.get(), "source_form_smb_advanced_en_dark");

  SourceFormArgs jellyfin;
  jellyfin.kind = SourceKind::jellyfin;
  // One proxy is supplied, so the remote part offers a proxy row where the SMB form above reported
  // that there were none.
  jellyfin.services.remoteProxies = [] {
    return QList<RemoteProxy>{{"jf", 7001, QString("Jellyfin"), QString("jellyfin")}};
  };
  showForm(jellyfin);
  // Credentials go over plain http unless HTTPS is on, and the form says so.
  auto* note = w<AppText>("source-not-encrypted");
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->isVisible());
  // Typed whole, the address is split when the focus moves on: host "h", port 8443, path "media/"
  // and HTTPS switched on. With HTTPS on, the plain-http note goes away.
  type("Address", "https://h:8443/media/");
  type("Username", "ann");  // the address loses its focus and splits
  settle();
  EXPECT_EQ(w<QLineEdit>("Address")->text(), "h");
  EXPECT_FALSE(w("source-not-encrypted"));
  // The split rebuilds the form, so this also checks that rebuild() hands the focus to the new
  // input of the same name.
  EXPECT_TRUE(w<QLineEdit>("Username")->hasFocus());
  tap("advanced-jellyfin");
  EXPECT_TRUE(w<AppSwitch>("https-switch")->isChecked());
  EXPECT_EQ(w<QLineEdit>("Port")->text(), "8443");
  EXPECT_EQ(w<QLineEdit>("Path (optional)")->text(), "media/");
  // Turning HTTPS off brings the note back and drops the 8443 that came with the address; the
  // field is empty and only hints at 8096.
  tap("https-switch");
  EXPECT_TRUE(w("source-not-encrypted"));
  EXPECT_EQ(w<QLineEdit>("Port")->text(), "");
  EXPECT_EQ(w<QLineEdit>("Port")->placeholderText(), "8096");
  tap("remote-switch-row");
  EXPECT_TRUE(w("remote-proxy"));
  auto* mode = w<SettingsChoiceRow>("remote-mode");
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->currentLabel(), "Remote only");
  test::screenshot(host_.get(), "source_form_jellyfin_advanced_en_dark");
}

// The form is opened from a saved configuration, which puts it in editing mode: other title, fixed
// kind and a mask in place of the stored password.
TEST_F(SourceFormScreensTest, EditingShowsTheKindFixedAndTheStoredPasswordAsAPlaceholder) {
  SourceConfig config;
  config.id = "files";
  config.kind = SourceKind::sftp;
  config.name = "NAS";
  config.address = "sftp://nas/media";
  config.username = "ann";
  // The password is handed over beside the configuration, not inside it, so the form opened from
  // configs() below has to learn separately that one is stored.
  test::run(manager_->save(config, "secret-pw"));
  SourceFormArgs args;
  args.initial = manager_->configs().first();
  args.services.remoteProxies = [] {
    return QList<RemoteProxy>{{"nas-sftp", 7001, std::nullopt, QString("sftp")}};
  };
  showForm(args);
  EXPECT_EQ(qobject_cast<AppPage*>(top())->title(), "Edit media source");
  auto* kindRow = w<SettingsChoiceRow>("source-kind");
  ASSERT_TRUE(kindRow && kindRow->row());
  EXPECT_FALSE(kindRow->row()->tappable());
  auto* password = w<SecretInput>("Password");
  ASSERT_TRUE(password);
  // The mask may arrive after the form is shown, so it is polled. The input is looked up again on
  // each try, since a rebuild may have replaced the one found before.
  ASSERT_TRUE(test::waitUntil([&] {
    QApplication::processEvents();
    return w<SecretInput>("Password")->field()->placeholderText() == SecretController::kStoredMask;
  }));
  // The field's text stays empty and the mask is only a placeholder, so the stored password is
  // never put into the widget.
  EXPECT_EQ(w<SecretInput>("Password")->field()->text(), "");
  EXPECT_NE(w<SecretInput>("Password")->field()->text(), "secret-pw");
  // SFTP reaches home through the relay only.
  tap("advanced-sftp");
  tap("remote-switch-row");
  auto* mode = w<SettingsChoiceRow>("remote-mode");
  // The row still names the mode, but it cannot be tapped.
  ASSERT_TRUE(mode && mode->row());
  EXPECT_EQ(mode->currentLabel(), "Remote only");
  EXPECT_FALSE(mode->row()->tappable());
  test::screenshot(host_.get(), "source_form_sftp_edit_en_dark");
}

// With onSaved set and no onSavedOnlyFor, bindsOnSave() holds for any kind. That changes the
// button's label and sends messages into the page instead of a toast.
TEST_F(SourceFormScreensTest, OnTheAddToHomePathAFailedSaveStandsAboveTheAction) {
  int bound = 0;
  SourceFormArgs args;
  args.kind = SourceKind::smb;
  args.onSaved = [&bound](QString) {
    ++bound;
    return screensAnswer(true);
  };
  showForm(args);
  EXPECT_EQ(saveButton()->text(), "Add and show on Home");
  // Port 446 makes the save fail. onSaved then never runs, so bound stays 0, the typed address is
  // kept and the button can be pressed again.
  type("Address", "smb://files:446/Share");
  tap("source-save");
  ASSERT_TRUE(test::waitUntil([&] {
    QApplication::processEvents();
    return w("source-form-error") != nullptr;
  }));
  EXPECT_EQ(w<AppText>("source-form-error")->text(), "SMB connections use port 445.");
  EXPECT_EQ(host_->toast(), "");
  EXPECT_EQ(bound, 0);
  EXPECT_EQ(w<QLineEdit>("Address")->text(), "smb://files:446/Share");
  EXPECT_TRUE(saveButton()->isEnabled());
}

// Waits for the event; pages that left their navigator are deleted meanwhile, as the running
// program's event loop does.
bool screensWait(const std::function<bool()>& done) {
  return test::waitUntil([&] {
    // Calling processEvents() in a loop of its own leaves deleteLater() requests pending, so they
    // are sent by hand; the null receiver covers every object.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return done();
  });
}

// A scope picker that chooses the folder "Films" as soon as it is shown.
QWidget* screensFilmsPicker(const SourceRouteArgs& args) {
  // Finishing is put off by a zero timer so that the caller can push the page first. The page is
  // also the timer's context, so nothing fires once it is gone. Without a configuration the
  // entry's id is empty.
  auto* page = new QWidget;
  const QString id = args.config ? args.config->id : QString();
  QTimer::singleShot(0, page, [page, id] {
    SourceRoutes::finish(page, std::any(SourceEntry{std::nullopt, {id, "Films"}, "Films", true}));
  });
  return page;
}

// Follows two new connections from the kind list to Home: WebDAV, which is added directly, and
// SMB, which has to go through the folder picker.
TEST_F(SourceFormScreensTest, AddVideosListsTwelveKindsAndAsksForAFolderOnlyWhenNeeded) {
  openLibrary();
  // Keeps the arguments of each picker call, so the test can tell both whether the picker opened
  // and what it was asked for.
  QList<SourceRouteArgs> asked;
  SourceRoutes::registerRoute(SourceRoutes::kScanScopePage, [&asked](const SourceRouteArgs& args) {
    asked << args;
    return screensFilmsPicker(args);
  });
  int done = 0;
  auto* page = new AddVideoPage(manager_.get(), scanner_, [&done](bool added) {
    if (added) ++done;
  });
  show(page);
  ASSERT_TRUE(test::waitUntil([&] { return !page->loading(); }));
  settle();
  // The names are collected in child order and compared as a list, so a kind that moves fails the
  // test as well as one that is missing.
  QStringList keys;
  for (SettingsRow* row : w("add-video-kinds")->findChildren<SettingsRow*>())
    if (row->objectName().startsWith("add-video-")) keys << row->objectName();
  EXPECT_EQ(keys, (QStringList{"add-video-local", "add-video-smb", "add-video-webdav",
                               "add-video-onedrive", "add-video-dropbox", "add-video-ftp",
                               "add-video-sftp", "add-video-s3", "add-video-plex",
                               "add-video-jellyfin", "add-video-emby", "add-video-dlna"}));
  EXPECT_FALSE(w("add-video-baidu"));
  EXPECT_FALSE(w("add-video-saved-dav"));
  test::screenshot(host_.get(), "add_videos_en_dark");

  // A new WebDAV connection goes to Home without the picker.
  tap("add-video-webdav");
  ASSERT_EQ(host_->navigator()->top()->name, "SourceInstanceForm");
  type("Address", "http://nas/dav");
  tap("source-save");
  // The counter rises only when the page reports that videos were added; an empty asked then
  // proves that the picker was skipped.
  ASSERT_TRUE(screensWait([&] { return done == 1; }));
  EXPECT_TRUE(asked.isEmpty());
  ASSERT_EQ(scanner_->fileSourceList().size(), 1);
  // No name was typed, so the file source is called after its kind and address.
  EXPECT_EQ(scanner_->fileSourceList().first().name.value_or(""), "WebDAV · http://nas/dav");

  // A new SMB connection naming only a host opens it, and the root cannot be confirmed.
  // The page is done once videos were added; its opener closes it.
  EXPECT_TRUE(page->busy());
  // The first page is still busy after its work, so the second connection needs a page of its own.
  // It now also lists the WebDAV connection saved above.
  page = new AddVideoPage(manager_.get(), scanner_, [&done](bool added) {
    if (added) ++done;
  });
  show(page);
  ASSERT_TRUE(test::waitUntil([&] { return !page->loading(); }));
  settle();
  EXPECT_TRUE(w("add-video-saved-" + manager_->configs().first().id));
  tap("add-video-smb");
  type("Address", "files");
  tap("source-save");
  ASSERT_TRUE(screensWait([&] { return done == 2; }));
  // Still one call in all, which belongs to SMB. Its flags make the picker insist on a folder and
  // mark the choice as bound for Home.
  ASSERT_EQ(asked.size(), 1);
  EXPECT_TRUE(asked.first().requireFolder);
  EXPECT_TRUE(asked.first().addToHome);
  EXPECT_EQ(asked.first().config->kind, SourceKind::smb);
  // The name comes from the entry the picker returned. The WebDAV source is in the list too, so
  // the names are searched rather than compared as a whole.
  QStringList names;
  for (const FileSource& source : scanner_->fileSourceList()) names << source.name.value_or("");
  EXPECT_TRUE(names.contains("Films"));
  // Both scans run to their end before the library closes.
  ASSERT_TRUE(test::waitUntil([&] {
    // The status field holds Chinese text meaning "scanning" even though the page runs in English,
    // so it is compared with that exact string.
    for (const FileSource& source : scanner_->fileSourceList())
      if (source.status == QStringLiteral("扫描中")) return false;
    return true;
  }));
  // The registered callback captures asked by reference, so it is replaced before asked goes out
  // of scope.
  SourceRoutes::registerRoute(SourceRoutes::kScanScopePage, {});
}

// Runs the disconnect twice: cancelled, which must change nothing, and then confirmed, which must
// remove the connection and finish the form with true.
TEST_F(SourceFormScreensTest, DisconnectingADriveAsksWithItsFileSourceCountFirst) {
  SourceConfig drive;
  drive.id = "drive";
  drive.kind = SourceKind::dropbox;
  drive.address = "dropbox://account";
  // For a cloud drive the secret is an encoded token set rather than a password.
  test::run(manager_->save(drive, CloudTokens{"a1", "r1", CloudTokens::nowMicros()}.encode()));
  SourceFormArgs args;
  args.initial = manager_->configs().first();
  // The number in the question comes from this callback, asked by connection id: "drive" gives 3,
  // hence "its 3 file sources" below.
  args.fileSourceCount = [](const QString& id) { return id == "drive" ? 3 : 0; };
  auto* form = showForm(args);
  // Taken while the form exists. The future shares the promise's state, so it can still be read
  // after the form has been closed and deleted.
  QFuture<bool> result = form->result();
  // Each drive names its own account settings.
  QStringList notes;
  for (SettingsSection* section : top()->findChildren<SettingsSection*>())
    if (section->footnote()) notes << section->footnote()->text();
  EXPECT_TRUE(notes.filter("Dropbox").size() == 2 && notes.filter("Microsoft").isEmpty())
      << notes.join("\n").toStdString();
  QWidget* dialog = nullptr;
  tap("cloud-disconnect");
  // The assignment inside the predicate keeps the dialog that ended the wait. The pointer is good
  // only until that dialog closes, so it is fetched again for the second round.
  ASSERT_TRUE(
      test::waitUntil([&] { return (dialog = host_->findChild<QWidget*>("settings-dialog")); }));
  EXPECT_EQ(dialog->findChild<AppText*>("settings-dialog-message")->text(),
            "This removes the connection and its stored sign-in, and deletes its 3 file sources "
            "with their scanned media.");
  test::screenshot(host_.get(), "source_form_disconnect_en_dark");
  test::click(dialog->findChild<QWidget*>("settings-dialog-cancel"));
  ASSERT_TRUE(test::waitUntil([&] { return !host_->findChild<QWidget*>("settings-dialog"); }));
  settle();
  EXPECT_EQ(manager_->configs().size(), 1);

  tap("cloud-disconnect");
  ASSERT_TRUE(
      test::waitUntil([&] { return (dialog = host_->findChild<QWidget*>("settings-dialog")); }));
  test::click(dialog->findChild<QWidget*>("settings-dialog-confirm"));
  ASSERT_TRUE(screensWait([&] { return result.isFinished(); }));
  EXPECT_TRUE(result.result());
  EXPECT_TRUE(manager_->configs().isEmpty());
}

// The form is opened through openSourceInstanceForm() here, because that is what installs the
// leave check; showForm() would put the page up without it.
TEST_F(SourceFormScreensTest, ASaveInProgressCannotBeLeftAndItsResultReachesTheOpener) {
  test::FakeMediaServer server;
  server.json("POST", "/jf/Users/AuthenticateByName",
              R"({"User": {"Id": "u1"}, "AccessToken": "tok"})");
  // Holding the server's reply keeps the save pending for as long as the test tries to leave.
  server.hold();
  // A page underneath gives the navigator something to go back to, so a refused pop below is due
  // to the running save.
  show(new AppPage("Sources", new QWidget, {QStringLiteral("sources")}));
  SourceFormArgs args;
  args.manager = manager_.get();
  args.kind = SourceKind::jellyfin;
  auto opened = std::make_shared<std::optional<bool>>();
  detach(screensOpenForm(top(), std::move(args), opened), "form");
  settle();
  ASSERT_EQ(host_->navigator()->top()->name, "SourceInstanceForm");
  type("Address", server.url("/jf/").toString());
  type("Username", "ann");
  tap("source-save");
  ASSERT_TRUE(test::waitUntil([&] { return server.inFlight() == 1; }));
  // mayLeave() is false while saving_ is set, so the pop is refused and the form stays on top.
  EXPECT_FALSE(host_->navigator()->maybePop());
  EXPECT_EQ(host_->navigator()->top()->name, "SourceInstanceForm");
  server.release();
  // The released reply lets the save end, closeWith(true) finishes the promise and the awaiting
  // opener stores the value.
  ASSERT_TRUE(screensWait([&] { return opened->has_value(); }));
  EXPECT_TRUE(**opened);
  EXPECT_EQ(manager_->configs().size(), 1);
}

// Text and secret fields take the theme's field colours in both looks, not Qt's stock light box.
TEST_F(SourceFormScreensTest, TextFieldsFollowTheLook) {
  for (Brightness b : {Brightness::Light, Brightness::Dark}) {
    SourceFormArgs webdav;
    webdav.kind = SourceKind::webdav;
    showForm(webdav, b);
    const AppTheme& theme = AppTheme::of(top());
    auto* address = w<QLineEdit>("Address");
    auto* secret = w<SecretInput>("Password");
    ASSERT_TRUE(address && secret);
    for (QLineEdit* field : {address, secret->field()}) {
      // A point 12 pixels from the right edge at half height, such as (288, 20) in a field 300 by
      // 40, keeps clear of the placeholder at the left.
      const QPoint blank(field->width() - 12, field->height() / 2);
      // The card shows through an empty field.
      EXPECT_EQ(test::shownColor(host_.get(), field, blank), theme.colors.card)
          << field->objectName().toStdString();
      // An empty field draws no typed text to sample, so the text colour is read from the palette.
      EXPECT_EQ(field->palette().color(QPalette::Text), theme.colors.foreground);
    }
  }
}

TEST_F(SourceFormScreensTest, TheAdvancedChevronAndChosenMarksShowInBothLooks) {
  for (Brightness b : {Brightness::Light, Brightness::Dark}) {
    const char* look = b == Brightness::Light ? "light" : "dark";
    SourceFormArgs smb;
    smb.kind = SourceKind::smb;
    showForm(smb, b);
    // The first pass measures the closed chevron and then opens the group; the second measures the
    // open one, looked up again. The group is therefore open for the faintViews() check after the
    // loop.
    for (const bool open : {false, true}) {
      auto* chevron = w<IconView>("advanced-chevron");
      ASSERT_TRUE(chevron) << look;
      settle();
      EXPECT_GE(test::shownContrast(host_->grab().toImage(), host_.get(), chevron), 3.0)
          << look << (open ? " open" : " closed");
      if (!open) tap("advanced-smb");
    }
    EXPECT_EQ(test::faintViews(host_.get(), top()), QStringList()) << look;
  }
}

TEST_F(SourceFormScreensTest, ALocalFolderIsNamedAfterAFolderNotANetworkAddress) {
  struct Case {
    const char* locale;
    const char* field;
    const char* hint;
  };
  for (const Case& c : {Case{"en", "Name (optional)", "Local folder · the folder you choose"},
                        Case{"zh_Hans", "名称（可选）", "本地文件夹 · 你选择的文件夹"},
                        Case{"zh_Hant", "名稱（選填）", "本機資料夾 · 你選擇的資料夾"}}) {
    test::ScopedLocale scoped(c.locale);
    SourceFormArgs local;
    local.kind = SourceKind::local;
    showForm(local, Brightness::Dark, c.locale);
    // The field's object name is its translated label, so this lookup also checks the label. No
    // folder is chosen yet, which is why the hint speaks of one in general.
    auto* name = w<QLineEdit>(QString::fromUtf8(c.field));
    ASSERT_TRUE(name) << c.locale;
    EXPECT_EQ(name->placeholderText(), QString::fromUtf8(c.hint));
  }
}

// The Sources page's "+" opens the form the way the app's route does.
QWidget* screensNewSourceForm(const SourceRouteArgs& args, SourceFormServices services) {
  // The arguments need a handle to the page before the page can be built from them. The shared
  // pointer is therefore created empty and filled in after construction, and it turns null if the
  // page is deleted.
  auto view = std::make_shared<QPointer<QWidget>>();
  SourceFormArgs form = newSourceForm(view, args.manager, args.library);
  form.services = std::move(services);
  auto* page = new SourceInstanceForm(std::move(form));
  *view = page;
  return page;
}

// Adds one folder from Home and another from Sources, then requires the same button, the same kind
// of connection and the same scan result from both.
TEST_F(SourceFormScreensTest, BothRoadsEndInAScannedLocalFolderWithTheSameForm) {
  openLibrary();
  QTemporaryDir home, films;
  // The files are empty and only their names matter here. Each temporary QFile closes at the end
  // of its statement.
  ASSERT_TRUE(QFile(home.filePath("Home Film (2001).mkv")).open(QIODevice::WriteOnly));
  ASSERT_TRUE(QFile(films.filePath("Film (2002).mkv")).open(QIODevice::WriteOnly));
  QString chosen;
  int dialogs = 0;
  SourceFormServices services;
  // Reads chosen at the time of the call, so setting it before each road decides which folder the
  // dialog returns. The counter shows when the form has asked.
  services.pickDirectory = [&]() -> QCoro::Task<std::optional<QString>> {
    ++dialogs;
    co_return chosen;
  };
  // From Home: Add videos, Local folder, the folder dialog, "Add and show on Home".
  chosen = home.path();
  int done = 0;
  auto* addVideos = new AddVideoPage(
      manager_.get(), scanner_, [&done](bool added) { done += added; }, services);
  show(addVideos);
  ASSERT_TRUE(test::waitUntil([&] { return !addVideos->loading(); }));
  settle();
  tap("add-video-local");
  // Nothing but the kind was tapped: a form that binds on save and starts on a local folder asks
  // for the folder when first shown.
  ASSERT_TRUE(test::waitUntil([&] { return dialogs == 1; }));
  settle();
  const QString homeAction = saveButton()->text();
  tap("source-save");
  ASSERT_TRUE(screensWait([&] { return done == 1; }));

  // From Sources: "+" opens the same form, which asks for the folder at once; its one action
  // saves the connection, adds the folder and scans it.
  SourceRoutes::registerRoute(SourceRoutes::kSourceInstanceForm, [&](const SourceRouteArgs& a) {
    return screensNewSourceForm(a, services);
  });
  chosen = films.path();
  auto* sources = new SourcePage(manager_.get(), scanner_, [](SourceSelection) {});
  show(sources);
  ASSERT_TRUE(test::waitUntil([&] { return !sources->controller()->state().busy; }));
  settle();
  tap("add-source");
  ASSERT_TRUE(test::waitUntil([&] { return dialogs == 2; }));
  settle();
  ASSERT_TRUE(qobject_cast<SourceInstanceForm*>(top()));
  EXPECT_EQ(saveButton()->text(), homeAction);
  tap("source-save");
  // The Sources page being on top again means that the form closed itself after saving and adding
  // the folder.
  ASSERT_TRUE(screensWait([&] { return top() == sources; })) << "the form stayed open";
  SourceRoutes::registerRoute(SourceRoutes::kSourceInstanceForm, {});

  ASSERT_EQ(manager_->configs().size(), 2);
  const QList<FileSource> added = scanner_->fileSourceList();
  ASSERT_EQ(added.size(), 2);
  // Connections and file sources are both in the order they were added, so index 0 is the Home
  // road and index 1 the Sources road. Each source must point to its own connection.
  for (int i = 0; i < 2; ++i) {
    const SourceConfig config = manager_->configs().at(i);
    EXPECT_EQ(config.kind, SourceKind::local);
    EXPECT_EQ(config.address, i == 0 ? home.path() : films.path());
    EXPECT_EQ(added.at(i).source, config.id);
    EXPECT_EQ(added.at(i).name.value_or(""), config.titleName());
    // The connection's address is already the chosen folder, so no root within it is recorded.
    EXPECT_FALSE(added.at(i).root.has_value());
  }
  // Both scans run to their end (and find their film) before the library closes.
  ASSERT_TRUE(test::waitUntil([&] {
    for (const FileSource& source : scanner_->fileSourceList())
      if (source.status == QStringLiteral("扫描中")) return false;
    return true;
  }));
  // Comparing the end statuses with each other keeps the check free of their wording.
  EXPECT_EQ(scanner_->fileSourceList().at(1).status, scanner_->fileSourceList().at(0).status);

  // Another kind from "+" is saved as a connection whose folders are chosen afterwards.
  SourceFormArgs smb = [&] {
    auto view = std::make_shared<QPointer<QWidget>>();
    return newSourceForm(view, manager_.get(), scanner_);
  }();
  // For this kind bindsOnSave() is false although it held for the local folder, so the label falls
  // back to "Add".
  smb.kind = SourceKind::smb;
  showForm(smb);
  EXPECT_EQ(saveButton()->text(), "Add");
}

// Takes five shots for each of two languages and two looks, twenty in all, with names such as
// "source_form_dlna_zh_Hant_dark".
TEST_F(SourceFormScreensTest, Screenshots) {
  for (const QString locale : {"en", "zh_Hant"}) {
    test::ScopedLocale scoped(locale);
    const bool en = locale == "en";
    for (Brightness b : {Brightness::Light, Brightness::Dark}) {
      const QString suffix = locale + (b == Brightness::Light ? "_light" : "_dark");
      // What each shot shows: the page in the chosen language, every glyph and text visible.
      auto shows = [&](const QString& shot, const QString& title, const QString& control) {
        EXPECT_EQ(qobject_cast<AppPage*>(top())->title(), title) << shot.toStdString();
        EXPECT_TRUE(w(control)) << shot.toStdString() << " lacks " << control.toStdString();
        EXPECT_EQ(test::faintViews(host_.get(), top()), QStringList()) << shot.toStdString();
        test::screenshot(host_.get(), shot);
      };
      const QString add = en ? "Add media source" : "新增媒體來源";
      // Needed in translation because text fields are found by their label, while the other
      // controls checked here have fixed names.
      const QString address = en ? "Address" : "位址";
      SourceFormArgs webdav;
      webdav.kind = SourceKind::webdav;
      showForm(webdav, b, locale);
      tap("advanced-webdav");
      shows("source_form_webdav_" + suffix, add, "https-switch");
      SourceFormArgs jellyfin;
      jellyfin.kind = SourceKind::jellyfin;
      showForm(jellyfin, b, locale);
      shows("source_form_jellyfin_" + suffix, add, address);
      SourceFormArgs cloud;
      cloud.kind = SourceKind::dropbox;
      showForm(cloud, b, locale);
      shows("source_form_dropbox_" + suffix, add, "cloud-sign-in");
      SourceFormArgs dlna;
      dlna.kind = SourceKind::dlna;
      showForm(dlna, b, locale);
      shows("source_form_dlna_" + suffix, add, "dlna-search-section");
      // No library is open in this test, so the page gets a null scanner; it is only shown and
      // nothing is added through it.
      auto* page = new AddVideoPage(manager_.get(), nullptr);
      show(page, b, locale);
      ASSERT_TRUE(test::waitUntil([&] { return !page->loading(); }));
      settle();
      shows("add_videos_" + suffix, en ? "Add videos" : "新增影片", "add-video-local");
    }
  }
}

}  // namespace
}  // namespace cdl
