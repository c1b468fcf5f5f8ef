/*
 * Drives the scope picker and the file browser through a navigator in test::UiHost, over a media
 * tree written to disk for each test. Tests push a page directly or by its route, then alternate
 * clicks on widgets found by object name with test::waitUntil(), because listings finish
 * asynchronously. A second fixture swaps in a gated source to make a stream arrive after its page
 * has closed. The last test keeps five pages open at once and checks that their texts follow a
 * language switch.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>

#include "core/async/detach.h"

#include "features/sources/view/add_video_page.h"
#include "features/sources/view/file_source_browser_page.h"
#include "features/sources/view/file_source_routes.h"
#include "features/sources/view/scan_scope_page.h"
#include "features/sources/view/source_instance_form.h"
#include "features/sources/view/source_page.h"
#include "features/sources/view/widgets/source_list_widgets.h"
#include "l10n/file_source_texts.h"
#include "l10n/source_form_texts.h"
#include "l10n/source_page_texts.h"
#include "tests/support/file_source_fixture.h"
#include "tests/support/shown_contrast.h"
#include "tests/support/source_manager_fixture.h"
#include "tests/support/ui_host.h"
#include "ui/components/app_alert.h"
#include "ui/components/app_button.h"
#include "ui/components/settings_section.h"
#include "ui/components/app_text.h"
#include "ui/components/content_row.h"

namespace cdl {
namespace {

// A Blu-ray folder as the local source recognises one.
void writeScopeDisc(test::FileSourceLibrary& lib, const QString& folder) {
  for (const char* part : {"BDMV/index.bdmv", "BDMV/MovieObject.bdmv", "BDMV/STREAM/00000.m2ts"})
    lib.file(folder + "/" + part);
  // These two directories stay empty. The picker is still expected to list the folder as the
  // single item "Disc" and not as a subfolder.
  QDir().mkpath(lib.media() + "/" + folder + "/BDMV/PLAYLIST");
  QDir().mkpath(lib.media() + "/" + folder + "/BDMV/CLIPINF");
}

// Pushes the scope route; the result lands in *out once the page has gone.
bool pushScopeRoute(QWidget* context, SourceManager* sources, const SourceConfig& config,
                    bool addToHome, bool requireFolder,
                    std::shared_ptr<std::optional<std::any>> out) {
  SourceRouteArgs args;
  args.manager = sources;
  args.config = config;
  args.addToHome = addToHome;
  args.requireFolder = requireFolder;
  // The callback shares ownership of out, so it can run after this function has returned. The
  // result has three states: no value while the page is open, a value holding an empty std::any
  // when it was left without a choice, and a SourceEntry when a scope was confirmed.
  return SourceRoutes::push(context, SourceRoutes::kScanScopePage, args,
                            [out](std::any result) { *out = std::move(result); });
}

// Pages leave through deleteLater; the route result follows their deletion.
bool scopeRouteReturned(const std::shared_ptr<std::optional<std::any>>& out) {
  // Spinning the event loop does not by itself run deleteLater() requests made at the same loop
  // level, so the poll sends them explicitly. Without that the wait could time out with the page
  // still undeleted.
  return test::waitUntil([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return out->has_value();
  });
}

class FileSourcePagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Needed before a test pushes a page by route name.
    registerFileSourceRoutes();
    // The tree mixes what the picker must keep with what it must leave out: in Films one video, a
    // subtitle, an image, a dot file, a subfolder and a disc folder.
    lib_.file("Films/A.mkv");
    lib_.file("Films/A.srt");
    lib_.file("Films/poster.jpg");
    lib_.file("Films/.hidden.mkv");
    lib_.file("Films/Extras/B.mp4");
    writeScopeDisc(lib_, "Films/Disc");
    // Names are padded to three digits, 000.mkv to 249.mkv, so alphabetical order equals numerical
    // order. 250 files make two full pages of 100 and a last one of 50.
    for (int i = 0; i < 250; ++i) lib_.file(QString("Big/%1.mkv").arg(i, 3, 10, QChar('0')));
    // A folder with files but no video, for the case where the picker's file list must come out
    // empty.
    lib_.file("Subs/only.srt");
    lib_.file("Subs/cover.png");
    config_ = lib_.local("films", "My films");
  }
  // Puts a blank page under the tested one, so that the tested page can be popped. A second call
  // replaces the host, and page pointers from the earlier host must not be used after it.
  void show(QWidget* page, Brightness b = Brightness::Dark, const QString& locale = "en") {
    host_ = std::make_unique<test::UiHost>(b, locale);
    host_->showPage(new QWidget);
    host_->navigator()->push(page);
    QApplication::processEvents();
  }
  template <typename T = QWidget>
  T* w(QWidget* page, const QString& name) {
    // Gives null both when the name is missing and when the object has another type. Pages rebuild
    // their content after a load, so look a widget up again instead of keeping the pointer.
    return page->findChild<T*>(name);
  }
  static QStringList names(const QList<SourceEntry>& entries) {
    QStringList out;
    for (const SourceEntry& e : entries) out << e.name;
    return out;
  }
  void tapRow(QWidget* page, const QString& name) {
    auto* row = w<ContentRow>(page, name);
    // A failed ASSERT leaves only this helper; the calling test goes on and fails at its next wait
    // or check.
    ASSERT_NE(row, nullptr) << name.toStdString();
    test::click(row->surface());
  }

  test::FileSourceLibrary lib_;
  SourceConfig config_;
  // Members are destroyed in reverse order, so the host with its navigator goes before lib_, whose
  // manager the pages were given.
  std::unique_ptr<test::UiHost> host_;
};

TEST_F(FileSourcePagesTest, ScopeListsMediaByScanExtensionAndDiscsAndConfirmsTheShownFolder) {
  // The blank page only serves as the context from which the route is pushed.
  show(new QWidget);
  auto out = std::make_shared<std::optional<std::any>>();
  ASSERT_TRUE(pushScopeRoute(host_->navigator()->currentWidget(), lib_.sources.get(), config_,
                             false, true, out));
  auto* page = qobject_cast<ScanScopePage*>(host_->navigator()->top()->page.data());
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(host_->navigator()->top()->name, "ScanScopePage");
  ASSERT_TRUE(test::waitUntil([&] { return !page->loading(); }));
  EXPECT_EQ(page->title(), "Choose scan scope");
  EXPECT_EQ(names(page->folders()), QStringList({"Big", "Films", "Subs"}));
  // requireFolder: the root cannot be confirmed.
  EXPECT_FALSE(w<QAbstractButton>(page, "scan-scope-confirm")->isEnabled());
  EXPECT_EQ(w<QAbstractButton>(page, "scan-scope-confirm")->text(), "Scan this scope");

  // Row names end in the entry's id, which for this local source is the full path of the folder.
  tapRow(page, "scan-scope-folder-" + lib_.media() + "/Subs");
  ASSERT_TRUE(test::waitUntil([&] { return !page->loading(); }));
  EXPECT_TRUE(page->files().isEmpty()) << names(page->files()).join(",").toStdString();
  tapRow(page, "scan-scope-parent");
  // Waiting for the empty path as well keeps the check from passing on the state before the tap
  // took effect.
  ASSERT_TRUE(test::waitUntil([&] { return !page->loading() && page->path().isEmpty(); }));
  EXPECT_EQ(page->folders().size(), 3);  // the parent listed again from the start

  tapRow(page, "scan-scope-folder-" + lib_.media() + "/Films");
  ASSERT_TRUE(test::waitUntil([&] { return !page->loading(); }));
  EXPECT_EQ(page->title(), "Films");
  // Disc is a directory on disk but counts as a media item, so it is expected among files() and
  // not here.
  EXPECT_EQ(names(page->folders()), QStringList({"Extras"}));
  // Only scan-extension matches and the disc folder: no subtitle, image or dot file.
  EXPECT_EQ(names(page->files()), QStringList({"A.mkv", "Disc"}));
  ASSERT_NE(w(page, "scan-scope-file-" + lib_.media() + "/Films/Disc"), nullptr);
  auto* confirm = w<QAbstractButton>(page, "scan-scope-confirm");
  ASSERT_TRUE(confirm->isEnabled());
  // Confirming takes the folder that is open, so the result is Films itself and not one of the
  // entries listed in it.
  test::click(confirm);
  ASSERT_TRUE(scopeRouteReturned(out));
  // The pointer form of any_cast gives null for an empty or differently typed result, which the
  // next assertion reports; the reference form would throw.
  const auto* chosen = std::any_cast<SourceEntry>(&**out);
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->ref.id, lib_.media() + "/Films");
  EXPECT_EQ(chosen->name, "Films");
}

TEST_F(FileSourcePagesTest, ScopeRootIsAnEntryNamedRootFolderAndLeavingGivesNone) {
  show(new QWidget);
  auto out = std::make_shared<std::optional<std::any>>();
  ASSERT_TRUE(pushScopeRoute(host_->navigator()->currentWidget(), lib_.sources.get(), config_, true,
                             false, out));
  auto* page = qobject_cast<ScanScopePage*>(host_->navigator()->top()->page.data());
  ASSERT_TRUE(test::waitUntil([&] { return !page->loading(); }));
  auto* confirm = w<QAbstractButton>(page, "scan-scope-confirm");
  // The label follows addToHome: true here, while the test above passes false and expects "Scan
  // this scope".
  EXPECT_EQ(confirm->text(), "Add and show on Home");
  ASSERT_TRUE(confirm->isEnabled());
  test::click(confirm);
  ASSERT_TRUE(scopeRouteReturned(out));
  const auto* root = std::any_cast<SourceEntry>(&**out);
  ASSERT_NE(root, nullptr);
  // The root keeps the connection's id with an empty item id, which sets "the whole connection"
  // apart from "no choice made".
  EXPECT_EQ(root->ref.instance, config_.id);
  EXPECT_TRUE(root->ref.id.isEmpty());
  EXPECT_EQ(root->name, "Root folder");
  EXPECT_TRUE(root->isFolder);
  EXPECT_FALSE(root->isDisc);

  // The system back action closes the page without a result.
  auto left = std::make_shared<std::optional<std::any>>();
  ASSERT_TRUE(pushScopeRoute(host_->navigator()->currentWidget(), lib_.sources.get(), config_,
                             false, false, left));
  auto* second = qobject_cast<ScanScopePage*>(host_->navigator()->top()->page.data());
  ASSERT_TRUE(test::waitUntil([&] { return !second->loading(); }));
  ASSERT_TRUE(host_->navigator()->maybePop());
  ASSERT_TRUE(scopeRouteReturned(left));
  // The outer optional is filled, so the page has gone; the std::any inside is empty, so nothing
  // was chosen.
  EXPECT_FALSE((*left)->has_value());
}

TEST_F(FileSourcePagesTest, FailedListingShowsItsMessageAndRetryKeepsConfirmOff) {
  // No connection has the id "nowhere", so the listing fails without touching the disk tree.
  auto* page = new ScanScopePage(lib_.sources.get(), "nowhere", false, false);
  show(page);
  ASSERT_TRUE(test::waitUntil([&] { return !page->loading(); }));
  ASSERT_TRUE(page->error().has_value());
  EXPECT_FALSE(page->error()->isEmpty());
  EXPECT_EQ(w<AppText>(page, "scan-scope-error")->text(), *page->error());
  // A folder is not required on this page, so it is the failed listing that holds the button off,
  // not the rule about the root.
  EXPECT_FALSE(w<QAbstractButton>(page, "scan-scope-confirm")->isEnabled());
  test::click(w<QAbstractButton>(page, "scan-scope-retry"));
  ASSERT_TRUE(test::waitUntil([&] { return !page->loading(); }));
  // The connection is still missing, so the retry has to end in an error again and not in an empty
  // list.
  EXPECT_TRUE(page->error().has_value());
}

TEST_F(FileSourcePagesTest, BothPagesLoadTwoHundredFiftyEntriesAsOneHundredTwoHundredTwoFifty) {
  auto* browser = new FileSourceBrowserPage(lib_.sources.get(), config_.id, "Big files",
                                            ResourceRef{config_.id, lib_.media() + "/Big"}, {});
  show(browser);
  ASSERT_TRUE(test::waitUntil([&] { return !browser->loading(); }));
  // Starts with the size after the first page; the loop adds one figure for each click. The button
  // is looked up anew on each pass because the page redraws it, and the loop ends when no further
  // offset is left and the button is gone.
  QList<qsizetype> counts{browser->entries().size()};
  while (auto* more = w<QAbstractButton>(browser, "file-browser-load-more")) {
    test::click(more);
    ASSERT_TRUE(test::waitUntil([&] { return !browser->loading(); }));
    counts << browser->entries().size();
  }
  EXPECT_EQ(counts, QList<qsizetype>({100, 200, 250}));
  EXPECT_FALSE(browser->nextOffset().has_value());

  auto* scope = new ScanScopePage(lib_.sources.get(), config_.id, false, false);
  host_->navigator()->push(scope);
  ASSERT_TRUE(test::waitUntil([&] { return !scope->loading(); }));
  tapRow(scope, "scan-scope-folder-" + lib_.media() + "/Big");
  // The picker starts at the connection's root, which is idle before the tap, so the wait also
  // asks for a non-empty path.
  ASSERT_TRUE(test::waitUntil([&] { return !scope->loading() && !scope->path().isEmpty(); }));
  // Only files are counted: Big has no subfolders, so the same three figures are expected as for
  // the browser.
  counts = {scope->files().size()};
  while (auto* more = w<QAbstractButton>(scope, "scan-scope-load-more")) {
    test::click(more);
    ASSERT_TRUE(test::waitUntil([&] { return !scope->loading(); }));
    counts << scope->files().size();
  }
  EXPECT_EQ(counts, QList<qsizetype>({100, 200, 250}));
}

TEST_F(FileSourcePagesTest, BrowserListsEverythingClimbsOneLevelPerBackAndPlaysAFile) {
  QList<SourceSelection> played;
  host_ = std::make_unique<test::UiHost>();
  host_->showPage(new QWidget);
  SourceRouteArgs args;
  args.manager = lib_.sources.get();
  args.sourceId = config_.id;
  args.title = "My films";
  // Storing the selection makes the test the owner of the stream, which is why it is released by
  // hand further down.
  args.onPlay = [&](SourceSelection s) { played << s; };
  ASSERT_TRUE(SourceRoutes::push(host_->navigator()->currentWidget(),
                                 SourceRoutes::kFileSourceBrowserPage, args));
  auto* page = qobject_cast<FileSourceBrowserPage*>(host_->navigator()->top()->page.data());
  ASSERT_NE(page, nullptr);
  ASSERT_TRUE(test::waitUntil([&] { return !page->loading(); }));
  EXPECT_EQ(page->title(), "My films");
  tapRow(page, "file-browser-entry-" + lib_.media() + "/Films");
  ASSERT_TRUE(test::waitUntil([&] { return !page->loading() && page->path().size() == 1; }));
  // Unfiltered: the subtitle and the image are listed too (the dot file is the source's to hide).
  EXPECT_TRUE(names(page->entries()).contains("A.srt"));
  EXPECT_TRUE(names(page->entries()).contains("poster.jpg"));
  tapRow(page, "file-browser-entry-" + lib_.media() + "/Films/Extras");
  ASSERT_TRUE(test::waitUntil([&] { return !page->loading() && page->path().size() == 2; }));
  EXPECT_EQ(page->title(), "Extras");
  // Reads what the page published on its last rebuild. The depth counts entered folders, here
  // Films and Extras, and leaves out the root.
  const Json context = page->source()->read();
  EXPECT_EQ(context["pageType"], "file_source_browser");
  EXPECT_EQ(context["entity"]["source_id"], "films");
  EXPECT_EQ(context["state"]["folderDepth"], 2);

  // Back climbs one folder at a time, then closes the page.
  ASSERT_FALSE(host_->navigator()->maybePop());
  ASSERT_TRUE(test::waitUntil([&] { return !page->loading() && page->path().size() == 1; }));
  EXPECT_EQ(page->title(), "Films");
  EXPECT_TRUE(names(page->entries()).contains("A.mkv"));

  tapRow(page, "file-browser-entry-" + lib_.media() + "/Films/A.mkv");
  // The page hands over the selection before it clears its opening state, so the wait asks for
  // both.
  ASSERT_TRUE(test::waitUntil([&] { return !page->loading() && played.size() == 1; }));
  EXPECT_EQ(played[0].name, "A.mkv");
  EXPECT_EQ(played[0].ref.id, lib_.media() + "/Films/A.mkv");
  ASSERT_TRUE(played[0].stream);
  test::run(played[0].stream->release());
  EXPECT_EQ(host_->navigator()->top()->page, page);  // playing does not close it

  // A file that vanished shows the source's message in the alert; the listing stays.
  QFile::remove(lib_.media() + "/Films/poster.jpg");
  lib_.file("Films/gone.mkv");
  QFile::remove(lib_.media() + "/Films/gone.mkv");
  // Built by hand because the listing on screen has no such row; open() accepts an entry that is
  // not among entries().
  SourceEntry gone{std::nullopt, {config_.id, lib_.media() + "/Films/gone.mkv"}, "gone.mkv"};
  test::run(page->open(gone));
  ASSERT_TRUE(page->error().has_value());
  ASSERT_NE(w<AppAlert>(page, "file-browser-error"), nullptr);
  // A failed play sets only the page's own error and leaves the loader's entries alone.
  EXPECT_FALSE(page->entries().isEmpty());

  // The page is one folder deep again, so the first back returns to the root and the second one
  // closes the page.
  ASSERT_FALSE(host_->navigator()->maybePop());
  ASSERT_TRUE(test::waitUntil([&] { return !page->loading() && page->path().isEmpty(); }));
  ASSERT_TRUE(host_->navigator()->maybePop());
}

TEST_F(FileSourcePagesTest, EmptyFolderSaysSo) {
  // Made here and not in SetUp(), where it would add a fourth folder to the root listing that the
  // first test compares exactly.
  QDir().mkpath(lib_.media() + "/Empty");
  auto* page = new FileSourceBrowserPage(lib_.sources.get(), config_.id, "Empty",
                                         ResourceRef{config_.id, lib_.media() + "/Empty"}, {});
  show(page);
  ASSERT_TRUE(test::waitUntil([&] { return !page->loading(); }));
  auto* empty = w<ContentRow>(page, "file-browser-empty");
  ASSERT_NE(empty, nullptr);
  // Without a next offset there must be no button beside the empty note.
  EXPECT_EQ(w<QAbstractButton>(page, "file-browser-load-more"), nullptr);
}

TEST_F(FileSourcePagesTest, Screenshots) {
  // Two languages times two brightness values give four rounds, each on a fresh host.
  for (const QString locale : {"en", "zh_Hant"}) {
    test::ScopedLocale scoped(locale);
    const bool en = locale == "en";
    for (Brightness b : {Brightness::Light, Brightness::Dark}) {
      // Gives names such as en_light or zh_Hant_dark, so the rounds do not overwrite each other's
      // screenshots.
      const QString suffix = locale + (b == Brightness::Light ? "_light" : "_dark");
      const QString films = lib_.media() + "/Films";
      auto* scope = new ScanScopePage(lib_.sources.get(), config_.id, true, false);
      show(scope, b, locale);
      ASSERT_TRUE(test::waitUntil([&] { return !scope->loading(); }));
      tapRow(scope, "scan-scope-folder-" + films);
      ASSERT_TRUE(test::waitUntil([&] { return !scope->loading() && !scope->path().isEmpty(); }));
      // Inside "Films": its title, the way up, its subfolder, the action in the chosen language.
      EXPECT_EQ(scope->title(), "Films");
      EXPECT_TRUE(w(scope, "scan-scope-parent"));
      EXPECT_TRUE(w(scope, "scan-scope-folder-" + films + "/Extras"));
      EXPECT_EQ(w<AppButton>(scope, "scan-scope-confirm")->text(),
                en ? QStringLiteral("Add and show on Home") : QStringLiteral("新增並在首頁顯示"));
      EXPECT_EQ(test::faintViews(host_.get(), scope), QStringList()) << suffix.toStdString();
      test::screenshot(host_.get(), "scan_scope_" + suffix);
      auto* browser =
          new FileSourceBrowserPage(lib_.sources.get(), config_.id, "My films", std::nullopt, {});
      // The browser goes on top of the picker in the same host, so one round covers both pages
      // with the same theme and language.
      host_->navigator()->push(browser);
      ASSERT_TRUE(test::waitUntil([&] { return !browser->loading(); }));
      tapRow(browser, "file-browser-entry-" + films);
      ASSERT_TRUE(
          test::waitUntil([&] { return !browser->loading() && !browser->path().isEmpty(); }));
      EXPECT_TRUE(w(browser, "file-browser-up"));
      EXPECT_TRUE(w(browser, "file-browser-entry-" + films + "/A.mkv"));
      EXPECT_EQ(browser->title(), "Films");
      EXPECT_EQ(test::faintViews(host_.get(), browser), QStringList()) << suffix.toStdString();
      test::screenshot(host_.get(), "file_browser_" + suffix);
    }
  }
}

// A stream that arrives after the browser has gone is released at once, never played.
class FileSourceBrowserLateTest : public ::testing::Test {
 protected:
  // Shared with the slow source: the test sets the gate through it and reads back the number of
  // releases.
  std::shared_ptr<test::FakeLog> log_ = [] {
    auto log = std::make_shared<test::FakeLog>();
    return log;
  }();
};

TEST_F(FileSourceBrowserLateTest, StreamResolvedAfterThePageClosedIsReleased) {
  auto log = log_;
  // This factory takes the place of the usual one, so the connection below is served by a
  // SlowSource writing to the test's log.
  test::FileSourceLibrary lib(
      [log](const SourceConfig&, const QString&, std::shared_ptr<CloudTokenSession>,
            bool) -> SourceObject { return std::make_shared<test::SlowSource>(log); });
  const SourceConfig config = lib.local("slow");
  int played = 0;
  auto* page = new FileSourceBrowserPage(lib.sources.get(), config.id, "Slow", std::nullopt,
                                         [&](SourceSelection) { ++played; });
  test::UiHost host;
  host.showPage(new QWidget);
  host.navigator()->push(page);
  ASSERT_TRUE(test::waitUntil([&] { return !page->loading(); }));
  // The gate is set only after the first listing is done, so that it holds back the opening of the
  // file and not the listing.
  log->gate = std::make_shared<test::Gate>();
  SourceEntry file{std::nullopt, {config.id, "a"}, "a"};
  // Detached, because waiting for the task here would block on a gate that is opened only after
  // the page has been popped.
  detach(page->open(file), "late open");
  // Holds without spinning the event loop: the task runs at once up to its first wait, and
  // opening_ is set by then.
  ASSERT_TRUE(page->loading());
  // The browser is at its top level, so back closes it although a file is still being opened.
  ASSERT_TRUE(host.navigator()->maybePop());
  log->gate->open();
  // A count of exactly one shows that the late stream was released, and released once; the
  // callback must not have run.
  ASSERT_TRUE(test::waitUntil([&] { return log->releases == 1; }));
  EXPECT_EQ(played, 0);
}

}  // namespace
}  // namespace cdl

namespace cdl {
namespace {

QString firstText(QWidget* parent) {
  // A missing parent or text gives an empty string, so the comparison fails with a message instead
  // of a crash.
  auto* text = parent ? parent->findChild<AppText*>() : nullptr;
  return text ? text->text() : QString();
}

// Every open sources page follows a switch at once and back, the pages beneath the top one too:
// titles, a source's row actions, section headers, notes, buttons and empty states.
TEST_F(FileSourcePagesTest, OpenSourcesPagesFollowALanguageSwitchAndBack) {
  // Puts the language back when the test ends, also when an assertion leaves it early.
  test::ScopedLocale restore("en");
  auto* sources = new SourcePage(lib_.sources.get(), lib_.scanner, {});
  show(sources);
  AppNavigator* nav = host_->navigator();
  auto* addVideos = new AddVideoPage(lib_.sources.get(), lib_.scanner, [](bool) {});
  nav->push(addVideos);
  SourceFormArgs formArgs;
  formArgs.kind = SourceKind::smb;
  formArgs.manager = lib_.sources.get();
  auto* form = new SourceInstanceForm(formArgs);
  nav->push(form);
  auto* scope = new ScanScopePage(lib_.sources.get(), config_.id, false, false);
  nav->push(scope);
  // An empty folder makes the browser show its empty note, which is one of the texts compared
  // below.
  QDir().mkpath(lib_.media() + "/Empty");
  auto* browser = new FileSourceBrowserPage(lib_.sources.get(), config_.id, "Empty",
                                            ResourceRef{config_.id, lib_.media() + "/Empty"}, {});
  nav->push(browser);
  // The sources page is judged ready by the menu of its one connection, since the "source action"
  // check reads that menu.
  ASSERT_TRUE(test::waitUntil([&] {
    return !addVideos->loading() && !scope->loading() && !browser->loading() &&
           sources->findChild<SourceActionsMenu*>("source-menu-" + config_.id);
  }));

  using SPT = SourcePageText;
  using SFT = SourceFormText;
  using FST = FileSourceText;
  // The texts are read through functions because a switch may replace the widgets: a lookup on
  // each read finds the current one, where a stored pointer could be stale. A widget that is not
  // found reads as an empty string and fails the comparison.
  struct Shown {
    const char* what;
    std::function<QString()> read;
    std::function<QString(const QString& locale)> expected;
  };
  const Shown shown[] = {
      {"sources title", [&] { return sources->title(); },
       [](const QString& l) { return sourcePageText(SPT::Title, l); }},
      {"add connection",
       [&] {
         auto* add = sources->findChild<AppButton*>("add-source");
         return add ? add->accessibleName() + " | " + add->toolTip() : QString();
       },
       [](const QString& l) {
         return sourcePageText(SPT::AddConnection, l) + " | " + sourcePageText(SPT::AddConnection, l);
       }},
      {"source action",
       [&] {
         auto* menu = sources->findChild<SourceActionsMenu*>("source-menu-" + config_.id);
         return menu && !menu->actions().isEmpty() ? menu->actions().last().label : QString();
       },
       [](const QString& l) { return sourcePageText(SPT::Delete, l); }},
      {"add videos title", [&] { return addVideos->title(); },
       [](const QString& l) { return sourceFormText(SFT::AddVideos, l); }},
      {"add videos section",
       [&] {
         auto* section = addVideos->findChild<SettingsSection*>("add-video-kinds");
         return section && section->header() ? section->header()->text() : QString();
       },
       [](const QString& l) { return sourceFormText(SFT::AddMediaSource, l); }},
      {"form title", [&] { return form->title(); },
       [](const QString& l) { return sourceFormText(SFT::AddTitle, l); }},
      {"form action",
       [&] {
         auto* save = form->findChild<AppButton*>("source-save");
         return save ? save->text() : QString();
       },
       [](const QString& l) { return sourceFormText(SFT::Add, l); }},
      {"scope title", [&] { return scope->title(); },
       [](const QString& l) { return fileSourceText(FST::ChooseScope, l); }},
      {"scope intro",
       [&] {
         auto* intro = scope->findChild<AppText*>("scan-scope-intro");
         return intro ? intro->text() : QString();
       },
       [](const QString& l) { return fileSourceText(FST::ScopeIntro, l); }},
      {"browser empty", [&] { return firstText(browser->findChild<ContentRow*>("file-browser-empty")); },
       [](const QString& l) { return fileSourceText(FST::NoBrowsableMedia, l); }},
  };
  // The pages were opened in English, so starting with zh_Hant makes both passes a real change.
  for (const QString locale : {"zh_Hant", "en"}) {
    SCOPED_TRACE(locale.toStdString());
    host_->switchLanguage(locale);
    for (const Shown& text : shown) {
      const QString expected = text.expected(locale);
      // Requires the two translations to differ; if they were equal, a page that ignored the
      // switch would pass unnoticed.
      ASSERT_NE(expected, text.expected(locale == "en" ? "zh_Hant" : "en")) << text.what;
      // Polled, because a page may redraw some time after the switch.
      EXPECT_TRUE(test::waitUntil([&] { return text.read() == expected; }, 5000))
          << text.what << ": " << text.read().toStdString();
    }
  }
  host_->switchLanguage("zh_Hant");
  // Four pages lie above the sources page: add videos, form, scope and browser. The browser is at
  // its root, so one back each is enough.
  for (int i = 0; i < 4; ++i) nav->maybePop();
  ASSERT_TRUE(test::waitUntil([&] { return nav->currentWidget() == sources; }));
  // The sources page was covered during the last switch, so its title shows that a page beneath
  // others was updated too.
  EXPECT_EQ(sources->title(), sourcePageText(SPT::Title, "zh_Hant"));
  test::screenshot(host_.get(), "sources_page_after_switch_zh_hant_dark");
}

}  // namespace
}  // namespace cdl
