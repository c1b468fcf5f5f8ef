/*
 * Drives the file source rows, the add, rename and remove dialogs and the sources port through a
 * real library on disk, with the scanner, the controller and a test window. Each test stores file
 * sources, brings them into a state by scanning or by writing SQL from outside, then builds a row
 * and reads its text, menu and progress bar. A row takes a copy of its file source when it is
 * built, so a test that changes the stored state builds a new row to see it. Counts, dialogs and
 * pages arrive later through the event loop, which is why most checks on them sit behind a wait.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLineEdit>

#include "core/async/detach.h"
#include "data/library/library_scan_store.h"
#include "data/storage/sqlite_database.h"
#include "features/sources/controller/file_source_controller.h"
#include "features/sources/view/file_source_browser_page.h"
#include "features/sources/view/file_source_routes.h"
#include "features/sources/view/file_source_row.h"
#include "features/sources/view/file_sources_port.h"
#include "features/sources/view/scan_scope_page.h"
#include "features/sources/view/widgets/source_list_widgets.h"
#include "tests/support/file_source_fixture.h"
#include "tests/support/ui_host.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/components/content_row.h"

namespace cdl {
namespace {

// Shared ground of the tests: one local connection with 22 media files, a controller on it, and at
// most one window at a time. The library and the controller live through the whole test, while the
// window is replaced as often as a test needs a new row.
class FileSourceRowsTest : public ::testing::Test {
 protected:
  // Writes 12 files under Films (00.mkv to 11.mkv) and 10 under Shows (S01E00.mkv to S01E09.mkv);
  // the 12, 10 and 22 expected by the tests come from these loops. The connection's name has
  // blanks on both sides so that a test can see them trimmed from a suggested name.
  void SetUp() override {
    registerFileSourceRoutes();
    for (int i = 0; i < 12; ++i) lib_.file(QString("Films/%1.mkv").arg(i, 2, 10, QChar('0')));
    for (int i = 0; i < 10; ++i) lib_.file(QString("Shows/S01E%1.mkv").arg(i, 2, 10, QChar('0')));
    config_ = lib_.local("nas", "  Home NAS  ");
    controller_ = std::make_unique<FileSourceController>(lib_.scanner, lib_.sources.get());
  }
  // The window goes first because its rows and pages work with the controller, and the controller
  // goes before lib_, whose scanner and sources it was given.
  void TearDown() override {
    host_.reset();
    controller_.reset();
  }

  // Stores the file source through the scanner and waits for its id. The controller's add() is
  // passed by, so nothing is scanned and failure() stays as it was; no root means the whole
  // connection.
  QString addSource(const QString& name, const std::optional<QString>& root) {
    return test::run(lib_.scanner->addFileSourceAsync(config_.id, name, root));
  }
  // Reads the list anew on each call, so the copy shows the status and name as stored now. An
  // unknown id marks the test as failed but lets it run on with a default file source.
  FileSource fileSource(const QString& id) {
    for (const FileSource& source : lib_.scanner->fileSourceList())
      if (source.id == id) return source;
    ADD_FAILURE() << "no file source " << id.toStdString();
    return {};
  }
  // A second connection to the library file, as another process would hold one.
  void librarySql(const QString& sql, const QString& id) {
    // The id is bound as the only parameter, so the statement must use exactly one, written ? or
    // ?1. The write goes past the library object, which is then told to look for changes made from
    // outside; otherwise it could go on answering with progress it has kept.
    sql::Database db = sql::Database::open(lib_.libraryFile());
    db.execute(sql.toStdString(), id);
    lib_.library->checkExternalChanges();
  }
  // The row's status line once its counts arrived from the query thread (or as it stands when
  // they never bring the expected one).
  static QString statusOf(FileSourceRow* row, const QString& expected) {
    // The result of the wait is dropped on purpose of the return value: after a time-out the
    // caller's comparison prints the text the row really shows.
    test::waitUntil([&] { return row->statusView()->text() == expected; });
    return row->statusView()->text();
  }
  void configurationSql(const QString& sql) {
    // Works on the configuration database, a different file from the one librarySql() writes. The
    // file_sources table is here, so renaming it makes adding, renaming and enabling fail, while
    // scan states and metadata stay readable.
    test::sqlite3Cli(lib_.dir.path() + "/configuration.sqlite3", sql);
  }
  // Replaces the window, which ends the one before it: a row, menu or dialog pointer from an
  // earlier call must not be used after this. The row belongs to the page shown, so tests do not
  // delete it.
  FileSourceRow* showRow(const QString& id, std::optional<SourceConfig> config,
                         SourcePlay onPlay = {}) {
    host_ = std::make_unique<test::UiHost>();
    auto* row = new FileSourceRow(fileSource(id), controller_.get(), config, std::move(onPlay));
    auto* page = new AppPage("Sources", row, {QStringLiteral("sources")});
    host_->showPage(page);
    return row;
  }
  // Opens the row's menu and chooses the entry with that key.
  void choose(FileSourceRow* row, const QString& key) {
    // The popup is opened with a click and waited for, as a user would reach it, and the entry is
    // found by its object name. The ASSERTs leave only this helper, so a test continues after a
    // failed choice.
    test::click(row->menu()->button());
    ASSERT_TRUE(row->menu()->menuEnabled());
    ASSERT_TRUE(test::waitUntil([&] { return row->menu()->popup() != nullptr; }, 10000));
    auto* entry = row->menu()->popup()->findChild<QAbstractButton*>(key);
    ASSERT_NE(entry, nullptr) << key.toStdString();
    ASSERT_TRUE(entry->isEnabled()) << key.toStdString();
    test::click(entry);
  }
  // The form dialog open in the current window, or null when there is none; tests poll it to see
  // the dialog come up.
  QWidget* dialog() { return host_->findChild<QWidget*>("settings-form-dialog"); }

  test::FileSourceLibrary lib_;
  SourceConfig config_;
  std::unique_ptr<FileSourceController> controller_;
  std::unique_ptr<test::UiHost> host_;
};

// One failing file source must not stop the list: Gone names a folder that SetUp never made, and
// it stands between two good ones so that a scan given up at the first error would leave Shows
// unscanned.
TEST_F(FileSourceRowsTest, ThreeScansWhoseSecondFailsStillRunTheThird) {
  const QString films = addSource("Films", lib_.media() + "/Films");
  const QString missing = addSource("Gone", lib_.media() + "/Gone");
  const QString shows = addSource("Shows", lib_.media() + "/Shows");
  QList<bool> heard;
  // Notes the scanning flag as it is at the moment of each signal, so the list shows what a
  // listener would read: true at the first signal, false at the last.
  QObject::connect(controller_.get(), &FileSourceController::changed,
                   [&] { heard << controller_->scanning(); });
  // Read (and kept) before the scan; the scan's batches queue the new media for metadata.
  EXPECT_EQ(lib_.scanner->metadataProgressFor(shows), std::make_pair(qint64(0), qint64(0)));
  test::run(controller_->scan({films, missing, shows}));
  // The second number is the total. It was 0 when read before the scan, so 10 here also shows that
  // the earlier answer was not kept.
  EXPECT_EQ(lib_.scanner->metadataProgressFor(shows).second, 10);
  EXPECT_EQ(controller_->failure(), FileSourceFailure::scan);
  EXPECT_FALSE(controller_->scanning());
  ASSERT_FALSE(heard.isEmpty());
  EXPECT_TRUE(heard.first());
  EXPECT_FALSE(heard.last());
  EXPECT_EQ(fileSource(films).status, scan_status::complete);
  EXPECT_EQ(fileSource(missing).status, scan_status::failed);
  EXPECT_EQ(fileSource(shows).status, scan_status::complete);
  EXPECT_EQ(lib_.scanner->fileSourceMediaCount(shows), 10);
  host_ = std::make_unique<test::UiHost>();
  EXPECT_EQ(fileSourceFailureText(host_.get(), *controller_->failure()),
            "Scan failed. Indexed media is retained; you can retry.");
  EXPECT_EQ(fileSourceFailureText(host_.get(), FileSourceFailure::bind),
            "Could not add the source. Check the connection and retry.");

  // An empty list does nothing and keeps the failure; a scan while one runs is dropped.
  test::run(controller_->scan({}));
  EXPECT_EQ(controller_->failure(), FileSourceFailure::scan);
  // Started without being awaited: the coroutine runs up to its first suspension, and by then
  // scanning() must be true, so a second call made right after it already finds the controller
  // busy.
  detach(controller_->scan({films}), "first scan");
  ASSERT_TRUE(controller_->scanning());
  // Emptied so that only signals sent during the second call can be in the list; a dropped scan
  // sends none.
  heard.clear();
  test::run(controller_->scan({shows}));
  EXPECT_TRUE(heard.isEmpty());
  ASSERT_TRUE(test::waitUntil([&] { return !controller_->scanning(); }));
  EXPECT_FALSE(controller_->failure().has_value());  // cleared when the scan started
}

// The suggested name falls back in steps. A folder gives its own name; the root gives the
// connection's name, trimmed from "  Home NAS  " to "Home NAS"; an unknown connection leaves the
// entry's name "Root folder"; a connection with a blank name gives its displayName().
TEST_F(FileSourceRowsTest, AddStoresTheScopeAndScansItAndAFailedInsertIsBind) {
  SourceEntry folder{std::nullopt, {config_.id, lib_.media() + "/Films"}, "Films", true};
  SourceEntry root{std::nullopt, {config_.id, QString()}, "Root folder", true};
  EXPECT_EQ(controller_->suggestedName(config_.id, folder), "Films");
  EXPECT_EQ(controller_->suggestedName(config_.id, root), "Home NAS");
  EXPECT_EQ(controller_->suggestedName("nowhere", root), "Root folder");
  const SourceConfig blank = lib_.local("blank", "   ");
  EXPECT_EQ(controller_->suggestedName(blank.id, root), blank.displayName());

  test::run(controller_->add(config_.id, root, "Everything"));
  ASSERT_EQ(lib_.scanner->fileSourceList().size(), 1);
  const FileSource added = lib_.scanner->fileSourceList().first();
  // The entry's empty path is stored as no root at all, not as an empty text, and the scan then
  // covers both folders: 12 + 10 = 22.
  EXPECT_FALSE(added.root.has_value());
  EXPECT_EQ(added.status, scan_status::complete);
  EXPECT_EQ(lib_.scanner->fileSourceMediaCount(added.id), 22);
  FileSourceRow* row = showRow(added.id, config_);
  EXPECT_EQ(row->findChild<AppText*>("file-source-root-" + added.id)->text(), "Root folder");

  // The configuration database refuses the insert: bind, and no scan starts.
  configurationSql("ALTER TABLE file_sources RENAME TO file_sources_moved");
  bool scanned = false;
  // Once true the flag stays true, so even a scan that began and ended within add() would be
  // noticed afterwards.
  QObject::connect(controller_.get(), &FileSourceController::changed,
                   [&] { scanned = scanned || controller_->scanning(); });
  test::run(controller_->add(config_.id, folder, "Films"));
  EXPECT_EQ(controller_->failure(), FileSourceFailure::bind);
  EXPECT_FALSE(scanned);
  // The table gets its name back so that the fixture is left with a complete configuration
  // database.
  configurationSql("ALTER TABLE file_sources_moved RENAME TO file_sources");
}

// Works with stored states instead of catching a scan at the right moment: the SQL puts the
// library into each state, and the row is then built from it. The controller itself is idle when
// these rows are built.
TEST_F(FileSourceRowsTest, StatusLinesWhileScanningScrapingAndAfterAnInterruptedScan) {
  const QString films = addSource("Films", lib_.media() + "/Films");
  test::run(controller_->scan({films}));
  // The file source as it stands in the middle of its scan: its batch has seen 12 files.
  librarySql("UPDATE file_source_state SET status='扫描中' WHERE file_source_id=?", films);
  // The task's batch is copied from the seen value of one evidence row. The finished scan stamped
  // all 12 files with the same value, so one row is enough and the running batch counts 12 files
  // as found.
  librarySql(
      "INSERT OR REPLACE INTO scan_tasks(file_source_id,batch,revision) SELECT "
      "file_source_id,seen,0 FROM evidence WHERE file_source_id=?1 LIMIT 1",
      films);
  FileSourceRow* row = showRow(films, config_);
  EXPECT_EQ(statusOf(row, "Scanning · 12 media files found"), "Scanning · 12 media files found");
  EXPECT_EQ(row->objectName(), "file-source-" + films);
  ASSERT_NE(row->findChild<AppText*>("file-source-status-" + films), nullptr);
  auto* bar = qobject_cast<FileSourceProgressBar*>(row->progressBar());
  ASSERT_NE(bar, nullptr);
  // How many files a scan will find is not known beforehand, so the bar has no total and moves
  // instead of filling.
  EXPECT_TRUE(bar->indeterminate());
  EXPECT_EQ(bar->height(), 2);

  // After the scan, 3 of 10 metadata items done; cancelled items do not count.
  const QString shows = addSource("Shows", lib_.media() + "/Shows");
  test::run(controller_->scan({shows}));
  librarySql(
      "DELETE FROM metadata_queue WHERE media_id IN (SELECT media_id FROM media_evidence "
      "WHERE file_source_id=?)",
      shows);
  // The rows were deleted and are inserted again as queued, which gives an exact start of 0 of 10
  // whatever the scan had left in the queue.
  librarySql(
      "INSERT INTO metadata_queue(media_id,state) SELECT media_id,'queued' FROM "
      "media_evidence WHERE file_source_id=?",
      shows);
  ASSERT_EQ(lib_.scanner->metadataProgressFor(shows), std::make_pair(qint64(0), qint64(10)));
  librarySql(
      "UPDATE metadata_queue SET state='completed' WHERE media_id IN (SELECT media_id FROM "
      "media_evidence WHERE file_source_id=? ORDER BY media_id LIMIT 3)",
      shows);
  // An item waiting for configuration is neither done nor dropped: it stays in the total, so the
  // progress is still 3 of 10. It is the last in media order, out of reach of the three completed
  // ones at the front.
  librarySql(
      "UPDATE metadata_queue SET state='waitingConfiguration' WHERE media_id IN (SELECT "
      "media_id FROM media_evidence WHERE file_source_id=? ORDER BY media_id DESC LIMIT 1)",
      shows);
  EXPECT_EQ(lib_.scanner->metadataProgressFor(shows), std::make_pair(qint64(3), qint64(10)));
  row = showRow(shows, config_);
  EXPECT_EQ(statusOf(row, "Scan complete · Scraping 3/10"), "Scan complete · Scraping 3/10");
  bar = qobject_cast<FileSourceProgressBar*>(row->progressBar());
  ASSERT_NE(bar, nullptr);
  EXPECT_FALSE(bar->indeterminate());
  EXPECT_DOUBLE_EQ(bar->fraction(), 0.3);
  // Picks the same last item as the update before, so nothing is left waiting for configuration.
  // Cancelled items leave the total: 10 becomes 9.
  librarySql(
      "UPDATE metadata_queue SET state='cancelled' WHERE media_id IN (SELECT media_id FROM "
      "media_evidence WHERE file_source_id=? ORDER BY media_id DESC LIMIT 1)",
      shows);
  // Six items are still queued at this point (10 less 3 completed and 1 cancelled). Skipped counts
  // as done, so the progress is 3 + 6 = 9 of 9 and the row drops its bar.
  librarySql(
      "UPDATE metadata_queue SET state='skipped' WHERE state='queued' AND media_id IN "
      "(SELECT media_id FROM media_evidence WHERE file_source_id=?)",
      shows);
  EXPECT_EQ(lib_.scanner->metadataProgressFor(shows), std::make_pair(qint64(9), qint64(9)));
  row = showRow(shows, config_);
  EXPECT_EQ(statusOf(row, "Scan complete · Scraping done"), "Scan complete · Scraping done");
  EXPECT_EQ(row->progressBar(), nullptr);

  // The recovery's marker reads "Please scan again", in the destructive colour.
  librarySql(
      "DELETE FROM metadata_queue WHERE media_id IN (SELECT media_id FROM media_evidence "
      "WHERE file_source_id=?)",
      films);
  // The queue rows of this file source are gone by now, so its metadata total is 0 and the line
  // holds just the status and the error, with no progress between them.
  librarySql(
      "UPDATE file_source_state SET status='扫描中断',error='请重新扫描' WHERE "
      "file_source_id=?",
      films);
  row = showRow(films, config_);
  EXPECT_TRUE(row->state().failed);
  EXPECT_EQ(statusOf(row, "Scan interrupted · Please scan again"),
            "Scan interrupted · Please scan again");
  EXPECT_EQ(row->statusView()->palette().color(QPalette::WindowText),
            AppTheme::of(row).colors.destructive);
}

// Covers the reasons that take actions away: the file source is disabled, its connection is gone,
// the connection is disabled, or a scan is running.
TEST_F(FileSourceRowsTest, DisabledOrphanAndBusyRowsOfferOnlyWhatTheyCan) {
  const QString films = addSource("Films", lib_.media() + "/Films");
  lib_.scanner->setFileSourceEnabled(films, false);
  FileSourceRow* row = showRow(films, config_);
  // Read without waiting, since this text does not depend on counts from the query thread.
  EXPECT_EQ(row->statusView()->text(), "Disabled");
  EXPECT_FALSE(row->state().browsable);
  EXPECT_FALSE(row->row()->tappable());
  const QList<SourceRowAction> actions = row->menu()->actions();
  ASSERT_EQ(actions.size(), 5);
  // An entry that cannot be used stays in the menu with an empty handler, so the positions are
  // fixed: 0 rescan, 1 browse, 2 edit, 3 toggle, 4 remove.
  EXPECT_FALSE(actions[0].onPressed);  // Rescan
  EXPECT_FALSE(actions[1].onPressed);  // Browse files
  EXPECT_EQ(actions[3].label, "Enable");
  EXPECT_EQ(actions[3].key, "file-source-toggle-" + films);
  EXPECT_TRUE(actions[4].destructive);
  choose(row, "file-source-toggle-" + films);
  // Reads the stored file source again; the row still holds the copy from before the click.
  EXPECT_TRUE(fileSource(films).enabled);

  // A file source of a vanished connection without a name.
  const QString orphan = test::run(lib_.scanner->addFileSourceAsync("vanished", "", std::nullopt));
  row = showRow(orphan, std::nullopt);
  EXPECT_EQ(row->row()->titleView()->text(), "Source setup required");
  EXPECT_FALSE(row->state().browsable);
  EXPECT_FALSE(row->state().rescannable);

  // A disabled connection: neither browsed nor rescanned.
  SourceConfig off = config_;
  // Only the copy handed to the row is disabled. The stored connection stays enabled, so the scan
  // started below can still run.
  off.enabled = false;
  row = showRow(films, off);
  EXPECT_FALSE(row->state().browsable);

  // While the controller scans, every menu is disabled.
  detach(controller_->scan({films}), "busy scan");
  row = showRow(films, config_);
  EXPECT_FALSE(row->menu()->menuEnabled());
  // The scan was detached and still uses the controller, so it has to end before TearDown destroys
  // it.
  ASSERT_TRUE(test::waitUntil([&] { return !controller_->scanning(); }));
}

// Follows one file source through both dialogs. Each comes up some time after the menu choice, so
// the test waits for it by its object name.
TEST_F(FileSourceRowsTest, RenameTrimsRefusesBlankAndRemoveConfirmsWithTheCount) {
  const QString films = addSource("Films", lib_.media() + "/Films");
  test::run(controller_->scan({films}));
  FileSourceRow* row = showRow(films, config_);
  choose(row, "file-source-edit-" + films);
  ASSERT_TRUE(test::waitUntil([&] { return dialog() != nullptr; }));
  auto* input = dialog()->findChild<QLineEdit*>("file-source-name-input");
  auto* save = dialog()->findChild<QAbstractButton*>("file-source-name-save");
  EXPECT_EQ(input->text(), "Films");
  input->setText("   ");
  EXPECT_FALSE(save->isEnabled());
  // A click on the disabled button must neither save nor close: the dialog can only be left with a
  // name or by cancelling.
  test::click(save);
  EXPECT_NE(dialog(), nullptr);  // stays open
  input->setText("  Movies at home  ");
  test::click(save);
  // The dialog trims the name before the controller gets it, so the blanks typed around "Movies at
  // home" are not stored.
  ASSERT_TRUE(test::waitUntil([&] { return fileSource(films).name == "Movies at home"; }));

  // Remove shows the count taken before the dialog opened; Cancel removes nothing.
  row = showRow(films, config_);
  choose(row, "file-source-delete-" + films);
  QWidget* confirm = nullptr;
  ASSERT_TRUE(test::waitUntil(
      [&] { return (confirm = host_->findChild<QWidget*>("settings-dialog")) != nullptr; }));
  EXPECT_TRUE(confirm->findChild<AppText*>("settings-dialog-message")
                  ->text()
                  .startsWith("This file source links 12 items."));
  test::click(confirm->findChild<QAbstractButton*>("settings-dialog-cancel"));
  // Waits until the cancelled dialog is really gone; otherwise the search after the next menu
  // choice could find the old one and click its buttons.
  ASSERT_TRUE(test::waitUntil([&] { return !host_->findChild<QWidget*>("settings-dialog"); }));
  EXPECT_EQ(lib_.scanner->fileSourceList().size(), 1);
  choose(row, "file-source-delete-" + films);
  ASSERT_TRUE(test::waitUntil(
      [&] { return (confirm = host_->findChild<QWidget*>("settings-dialog")) != nullptr; }));
  test::click(confirm->findChild<QAbstractButton*>("settings-dialog-confirm"));
  ASSERT_TRUE(test::waitUntil([&] { return lib_.scanner->fileSourceList().isEmpty(); }));
  // The links to the media go with the file source: the count asked for its former id falls from
  // 12 to 0.
  EXPECT_EQ(lib_.scanner->fileSourceMediaCount(films), 0);
}

// With the table renamed away, both changes reach the database and are refused there, so the
// toasts come from real failed writes.
TEST_F(FileSourceRowsTest, RenameAndEnableFailuresShowAToast) {
  const QString films = addSource("Films", lib_.media() + "/Films");
  FileSourceRow* row = showRow(films, config_);
  configurationSql("ALTER TABLE file_sources RENAME TO file_sources_moved");
  choose(row, "file-source-toggle-" + films);
  EXPECT_EQ(host_->toast(), "Could not change the file source.");
  choose(row, "file-source-edit-" + films);
  ASSERT_TRUE(test::waitUntil([&] { return dialog() != nullptr; }));
  // Saves with the name unchanged, and this still goes to the database: the failure toast could
  // not appear otherwise.
  test::click(dialog()->findChild<QAbstractButton*>("file-source-name-save"));
  // The rename ends later than the click. Its text differs from the toast of the failed toggle, so
  // the wait cannot be met by that earlier one.
  ASSERT_TRUE(
      test::waitUntil([&] { return host_->toast() == "Could not rename the file source."; }));
  configurationSql("ALTER TABLE file_sources_moved RENAME TO file_sources");
}

// Walks the whole way of a new file source: scope page, folder, name, scan, then browsing and
// playing a file. Each step starts only when the page or dialog before it has finished loading.
TEST_F(FileSourceRowsTest, AddFolderPicksNamesAndScansAndBrowseFilesPlays) {
  host_ = std::make_unique<test::UiHost>();
  auto* sourcesPage = new QWidget;
  host_->showPage(sourcesPage);
  // Detached because the task ends only after the clicks made below; waiting for it here would
  // never return.
  detach(addFileSource(sourcesPage, controller_.get(), config_.id), "add folder");
  ScanScopePage* scope = nullptr;
  // Looks at the top page again on every turn, since the navigation happens later; the cast gives
  // null while another page is on top.
  ASSERT_TRUE(test::waitUntil([&] {
    scope = qobject_cast<ScanScopePage*>(host_->navigator()->top()->page.data());
    return scope && !scope->loading();
  }));
  EXPECT_EQ(scope->findChild<QAbstractButton*>("scan-scope-confirm")->text(), "Scan this scope");
  test::click(
      scope->findChild<ContentRow*>("scan-scope-folder-" + lib_.media() + "/Films")->surface());
  // Both conditions are needed: right after the click the page may not be loading yet, and only a
  // path that is no longer empty shows that the folder was entered.
  ASSERT_TRUE(test::waitUntil([&] { return !scope->loading() && !scope->path().isEmpty(); }));
  test::click(scope->findChild<QAbstractButton*>("scan-scope-confirm"));
  ASSERT_TRUE(test::waitUntil([&] {
    // Qt holds back deletions asked for with deleteLater() until control returns to the event loop
    // level they came from, which a nested wait may not do. They are delivered by hand here so
    // that closed pages really go away while the test waits for the name dialog.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return dialog() != nullptr;
  }));
  EXPECT_EQ(dialog()->findChild<QLineEdit*>("file-source-name-input")->text(), "Films");
  test::click(dialog()->findChild<QAbstractButton*>("file-source-name-save"));
  // A stored status of complete is not enough: the controller may still be finishing, and a row
  // built while it scans has its menu disabled, so the browse choice below would fail.
  ASSERT_TRUE(test::waitUntil([&] {
    const auto list = lib_.scanner->fileSourceList();
    return list.size() == 1 && list.first().status == scan_status::complete &&
           !controller_->scanning();
  }));
  const FileSource added = lib_.scanner->fileSourceList().first();
  EXPECT_EQ(added.root, lib_.media() + "/Films");
  EXPECT_EQ(lib_.scanner->fileSourceMediaCount(added.id), 12);

  QList<SourceSelection> played;
  // The play callback only collects the selections, so the test can check what a player would have
  // been given.
  FileSourceRow* row = showRow(added.id, config_, [&](SourceSelection s) { played << s; });
  choose(row, "file-source-browse-" + added.id);
  FileSourceBrowserPage* browser = nullptr;
  ASSERT_TRUE(test::waitUntil([&] {
    browser = qobject_cast<FileSourceBrowserPage*>(host_->navigator()->top()->page.data());
    return browser && !browser->loading();
  }));
  EXPECT_EQ(host_->navigator()->top()->name, "FileSourceBrowserPage");
  EXPECT_EQ(browser->title(), "Films");
  EXPECT_EQ(browser->entries().size(), 12);
  test::click(
      browser->findChild<ContentRow*>("file-browser-entry-" + lib_.media() + "/Films/00.mkv")
          ->surface());
  ASSERT_TRUE(test::waitUntil([&] { return played.size() == 1; }));
  EXPECT_EQ(played[0].name, "00.mkv");
  // The selection carries an open stream, and whoever receives it has to release it. This is
  // awaited so that it is done before the fixture goes.
  test::run(played[0].stream->release());
}

// The port is made from the scanner and the sources alone, without the fixture's controller, as
// the sources page gets it.
TEST_F(FileSourceRowsTest, ThePortRegisteredForTheSourcesPageDrivesTheController) {
  std::unique_ptr<FileSourcesPort> port = FileSourcesPorts::make(*lib_.scanner, *lib_.sources);
  ASSERT_NE(port, nullptr);
  const QString films = addSource("Films", lib_.media() + "/Films");
  const QString gone = addSource("Gone", lib_.media() + "/Gone");
  int heard = 0;
  QObject::connect(port.get(), &FileSourcesPort::changed, [&] { ++heard; });
  // Returns without waiting for the scans, yet scanning() must already be true on the next line;
  // the end is seen by polling.
  port->scan({films, gone});
  EXPECT_TRUE(port->scanning());
  ASSERT_TRUE(test::waitUntil([&] { return !port->scanning(); }));
  EXPECT_EQ(port->failure(), FileSourcesPort::Failure::scan);
  // At least one signal for the start and one for the end; those in between are not fixed in
  // number.
  EXPECT_GE(heard, 2);
  // No page takes this row, so the test owns it. Declared after the port, it is also destroyed
  // before it.
  std::unique_ptr<QWidget> row(port->row(fileSource(films), config_, {}));
  EXPECT_EQ(row->objectName(), "file-source-" + films);
  port->dispose();
}

// Stored statuses and an unnamed source's kind read in the window's language even while the
// process speaks another one (as it does after another window changed it).
TEST_F(FileSourceRowsTest, StatusAndKindFollowTheWindowsLanguageNotTheProcesss) {
  const QString interrupted = addSource("", std::nullopt);
  // This file source was never scanned and may have no state row yet, so the statement inserts one
  // where an UPDATE could change nothing.
  librarySql(
      "INSERT OR REPLACE INTO file_source_state(file_source_id,status,error) VALUES "
      "(?,'扫描中断','请重新扫描')",
      interrupted);
  test::ScopedLocale window("zh_Hant");
  // Window and process are set to different languages on purpose: text taken from the process
  // would come out in English and fail the comparisons.
  test::ScopedTextLanguage process(TextLanguage::English);
  SourceConfig unnamed = config_;
  // Without a name, the connection's title is made from its kind and address, and the unnamed file
  // source shows that title.
  unnamed.name.clear();
  host_ = std::make_unique<test::UiHost>(Brightness::Dark, "zh_Hant");
  auto* row = new FileSourceRow(fileSource(interrupted), controller_.get(), unnamed, {});
  host_->showPage(new AppPage("Sources", row, {QStringLiteral("sources")}));
  EXPECT_EQ(row->findChild<AppText*>("file-source-status-" + interrupted)->text(),
            "掃描中斷 · 請重新掃描");
  EXPECT_EQ(row->accessibleName(), QStringLiteral("本機資料夾 · ") + unnamed.address);

  // A file source stored with the connection's title of the language of then shows the title of
  // now; a name the user gave, even one like it, stays as it is.
  struct Case {
    QString stored;
    QString shown;
  };
  const QString path = unnamed.address;
  // The first two cases are this connection's title in English and in Simplified Chinese, so both
  // turn into the Traditional one. "/elsewhere" is not this connection's address, so that text
  // counts as a name the user gave, as "Films" does.
  for (const Case& c :
       {Case{"Local folder · " + path, "本機資料夾 · " + path},
        Case{"本地文件夹 · " + path, "本機資料夾 · " + path},
        Case{"Local folder · /elsewhere", "Local folder · /elsewhere"}, Case{"Films", "Films"}}) {
    const QString id = addSource(c.stored, QString("/" + c.stored));
    // Built by hand because showRow() would open a window in the default language.
    auto* named = new FileSourceRow(fileSource(id), controller_.get(), unnamed, {});
    host_->showPage(new AppPage("Sources", named, {QStringLiteral("sources")}));
    EXPECT_EQ(named->accessibleName(), c.shown) << c.stored.toStdString();
  }
  // The same text as in the first case, but with config_, which has a name of its own. It is then
  // no longer a title made from kind and address, so it stays untranslated.
  auto* own = new FileSourceRow(fileSource(addSource("Local folder · " + path, "/own")),
                                controller_.get(), config_, {});
  host_->showPage(new AppPage("Sources", own, {QStringLiteral("sources")}));
  EXPECT_EQ(own->accessibleName(), "Local folder · " + path);
}

// Offline, items that failed for the network wait for their retry: when nothing else is left the
// line gives one count, the items left, and what they wait for.
TEST_F(FileSourceRowsTest, ItemsWaitingForTheNetworkAreCountedOnceWithTheirReason) {
  const QString shows = addSource("Shows", lib_.media() + "/Shows");
  test::run(controller_->scan({shows}));
  // States in media order: `completed` done, `plain` queued, `offline` failed for the network
  // (the last of them being retried now, after a time-out).
  auto arrange = [&](int completed, int plain, int offline) {
    sql::Database db = sql::Database::open(lib_.libraryFile());
    // The limit and the offset cut the media, ordered by id, into slices that follow each other.
    // With 4, 2 and 4 the completed ones are rows 0 to 3, the queued ones 4 and 5, the offline
    // ones 6 to 9.
    const std::string inShows =
        " WHERE media_id IN (SELECT media_id FROM media_evidence WHERE file_source_id=?1 ORDER BY "
        "media_id LIMIT ?2 OFFSET ?3)";
    db.execute("UPDATE metadata_queue SET state='completed',error_code=NULL" + inShows, shows,
               completed, 0);
    db.execute("UPDATE metadata_queue SET state='queued',error_code=NULL" + inShows, shows, plain,
               completed);
    db.execute("UPDATE metadata_queue SET state='queued',error_code='networkUnavailable'" + inShows,
               shows, offline, completed + plain);
    // Changes the last offline item, for 4, 2 and 4 the one at offset 9. Without the check, a case
    // such as 3, 7 and 0 would also reach offset 9 and turn a plainly queued item into a running
    // one.
    if (offline > 0)
      db.execute("UPDATE metadata_queue SET state='running',error_code='timeout'" + inShows, shows,
                 1, completed + plain + offline - 1);
    lib_.library->checkExternalChanges();
  };
  struct Case {
    int completed, plain, offline;
    const char* line;
    double bar;  // < 0: no bar
  };
  // Each case adds up to 10, so it overwrites all states of the one before. With 4, 0 and 6, 6
  // items are unfinished and all 6 wait, so the line names the network. With 4, 2 and 4, only 4 of
  // the 6 unfinished wait; the other two can proceed, so the line and the bar show 4/10.
  for (const Case& c : {
           Case{4, 0, 6, "Scan complete · Waiting for the network to identify 6", -1},
           Case{0, 0, 10, "Scan complete · Waiting for the network to identify 10", -1},
           Case{4, 2, 4, "Scan complete · Scraping 4/10", 0.4},
           Case{10, 0, 0, "Scan complete · Scraping done", -1},
           Case{3, 7, 0, "Scan complete · Scraping 3/10", 0.3},
       }) {
    arrange(c.completed, c.plain, c.offline);
    FileSourceRow* row = showRow(shows, config_);
    EXPECT_EQ(statusOf(row, QString::fromUtf8(c.line)), QString::fromUtf8(c.line));
    auto* bar = qobject_cast<FileSourceProgressBar*>(row->progressBar());
    if (c.bar < 0) {
      EXPECT_EQ(bar, nullptr) << c.line;
    } else {
      ASSERT_NE(bar, nullptr) << c.line;
      EXPECT_DOUBLE_EQ(bar->fraction(), c.bar) << c.line;
    }
  }
  arrange(4, 0, 6);
  showRow(shows, config_);
  test::screenshot(host_.get(), "file_source_row_waiting_en");
  test::ScopedLocale window("zh_Hant");
  test::ScopedTextLanguage process(TextLanguage::TraditionalChinese);
  host_ = std::make_unique<test::UiHost>(Brightness::Dark, "zh_Hant");
  auto* row = new FileSourceRow(fileSource(shows), controller_.get(), config_, {});
  host_->showPage(new AppPage("Sources", row, {QStringLiteral("sources")}));
  const QString waiting = "掃描完成 · 等待網路連線以識別 6 項";
  EXPECT_EQ(statusOf(row, waiting), waiting);
  test::screenshot(host_.get(), "file_source_row_waiting_zh_Hant_dark");
}

// Puts four rows in one list to be looked at together: scanning, metadata at 3 of 10, interrupted
// and disabled. The states are written once and drawn in two languages, each in light and dark.
TEST_F(FileSourceRowsTest, Screenshots) {
  const QString films = addSource("Films", lib_.media() + "/Films");
  const QString shows = addSource("", lib_.media() + "/Shows");
  test::run(controller_->scan({films, shows}));
  librarySql("UPDATE file_source_state SET status='扫描中' WHERE file_source_id=?", films);
  librarySql(
      "INSERT OR REPLACE INTO scan_tasks(file_source_id,batch,revision) SELECT "
      "file_source_id,seen,0 FROM evidence WHERE file_source_id=?1 LIMIT 1",
      films);
  // Replaces whatever the scan queued, so that all 10 items are queued before the next statement
  // completes three of them.
  librarySql(
      "INSERT OR REPLACE INTO metadata_queue(media_id,state) SELECT media_id,"
      "'queued' FROM media_evidence WHERE file_source_id=?",
      shows);
  librarySql(
      "UPDATE metadata_queue SET state='completed' WHERE media_id IN (SELECT media_id FROM "
      "media_evidence WHERE file_source_id=? ORDER BY media_id LIMIT 3)",
      shows);
  const QString interrupted = addSource("Interrupted", std::nullopt);
  librarySql(
      "INSERT OR REPLACE INTO file_source_state(file_source_id,status,error) VALUES "
      "(?,'扫描中断','请重新扫描')",
      interrupted);
  const QString off = addSource("Old disk", lib_.media() + "/Old");
  lib_.scanner->setFileSourceEnabled(off, false);
  for (const QString locale : {"en", "zh_Hant"}) {
    test::ScopedLocale scoped(locale);
    // Stored scan statuses read in the process's text language, which the root view sets.
    test::ScopedTextLanguage language(locale == "en" ? TextLanguage::English
                                                     : TextLanguage::TraditionalChinese);
    for (Brightness b : {Brightness::Light, Brightness::Dark}) {
      host_ = std::make_unique<test::UiHost>(b, locale);
      auto* list = new QWidget;
      auto* column = new QVBoxLayout(list);
      for (const QString& id : {films, shows, interrupted, off})
        column->addWidget(new FileSourceRow(fileSource(id), controller_.get(), config_, {}));
      column->addStretch(1);
      host_->showPage(new AppPage("Sources", list, {QStringLiteral("sources")}));
      if (locale == "zh_Hant") {
        EXPECT_EQ(list->findChild<AppText*>("file-source-status-" + interrupted)->text(),
                  "掃描中斷 · 請重新掃描");
      }
      // The counts come from the query thread.
      EXPECT_TRUE(test::waitUntil([&] {
        // Both rows must have their counts before the picture is taken, or it would show them
        // without numbers; looking for just the numbers makes the check work in both languages.
        return list->findChild<AppText*>("file-source-status-" + shows)->text().contains("3/10") &&
               list->findChild<AppText*>("file-source-status-" + films)->text().contains("12");
      }));
      test::screenshot(host_.get(), "file_source_rows_" + locale +
                                        (b == Brightness::Light ? "_light" : "_dark"));
      auto* first = list->findChild<FileSourceRow*>("file-source-" + films);
      test::click(first->menu()->button());
      ASSERT_TRUE(test::waitUntil([&] { return first->menu()->popup() != nullptr; }));
      test::screenshot(first->menu()->popup(), "file_source_menu_" + locale +
                                                   (b == Brightness::Light ? "_light" : "_dark"));
      // The popup is closed before the next round replaces the window its row belongs to.
      first->menu()->close();
    }
  }
}

}  // namespace
}  // namespace cdl
