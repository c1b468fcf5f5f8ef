/*
 * Exercises SourcesController with the scanner and source manager of a screen fixture. Tasks
 * handed back to the test are driven to their end with run(); browse() and back() detach theirs,
 * so the tests poll the busy flag instead. A gate holds a listing open where a test needs the
 * controller disposed, or its manager gone, in the middle of a load.
 */
#include "features/sources/controller/sources_controller.h"

#include <gtest/gtest.h>

#include "data/library/library_file_sources.h"
#include "tests/support/sources_screen_fixture.h"

namespace cdl {
namespace {

using test::run;

QStringList sourcesEntryNames(const SourcesState& state) {
  QStringList names;
  for (const SourceEntry& e : state.entries) names.append(e.name);
  return names;
}

// The true and false make it a folder that is not a disc, which is what open() needs in order to
// enter it rather than play it.
SourceEntry sourcesFolderEntry(const QString& instance, const QString& name) {
  return SourceEntry{std::nullopt, {instance, "/" + name}, name, true, false, {}};
}

TEST(SourcesControllerTest, StartsBusyAndTheOverviewReloadsConfigurations) {
  test::SourcesScreenFixture f;
  SourcesController controller(f.scanner(), f.sources());
  // No operation has run yet: busy comes from the default state, so the page starts out waiting
  // for its first load.
  EXPECT_TRUE(controller.state().busy);
  EXPECT_FALSE(controller.state().failure);
  EXPECT_TRUE(controller.state().expanded.isEmpty());
  EXPECT_FALSE(controller.state().browsing);

  // Another window saves a source: a load of the overview re-reads it.
  SourceManagerOptions other;
  // The second manager opens its databases in the directory that holds the fixture's media, and so
  // shares the stored configurations with the fixture's manager.
  const QString dir = QFileInfo(f.media()).path();
  other.openConfiguration = [dir] {
    return std::make_unique<SourceConfigurationService>(ConfigurationDatabase::openAt(dir));
  };
  other.openLibrary = [dir] { return LibraryDatabase::openIn(dir); };
  other.secureStorage = std::make_shared<platform::MemorySecureStorage>();
  other.capture = [](QString, OrderedJson) {};
  SourceManager window(other);
  SourceConfig config;
  config.id = "shared";
  config.kind = SourceKind::local;
  config.name = "Shared";
  config.address = f.media();
  run(window.save(config, QString()));
  // Nothing is being browsed and more is false, so load() goes through reload(), which brings the
  // other manager's source into this one.
  run(controller.load());
  EXPECT_FALSE(controller.state().busy);
  ASSERT_EQ(f.sources().configs().size(), 1);
  EXPECT_EQ(f.sources().configs().first().id, "shared");
  run(window.dispose());
}

TEST(SourcesControllerTest, BrowsesPagesFoldersFailuresAndBackToTheOverview) {
  test::SourcesScreenFixture f;
  const SourceConfig nas = f.addLocal("nas");
  SourcesController controller(f.scanner(), f.sources());
  run(controller.load());
  controller.browse(nas);
  // browse() has marked the state busy before it returns, so the wait cannot end early on the idle
  // state left by the load above.
  ASSERT_TRUE(test::waitUntil([&] { return !controller.state().busy; }));
  EXPECT_EQ(sourcesEntryNames(controller.state()),
            (QStringList{"Movies", "Broken", "Empty", "intro.mkv"}));

  // Three pages: 100, 200, then 250 with no next offset.
  auto none = run(controller.open(sourcesFolderEntry("nas", "Movies"), [] { return true; }));
  EXPECT_FALSE(none);
  EXPECT_EQ(controller.state().entries.size(), 100);
  EXPECT_EQ(controller.state().nextOffset, 100);
  run(controller.load(true));
  EXPECT_EQ(controller.state().entries.size(), 200);
  run(controller.load(true));
  const QStringList names = sourcesEntryNames(controller.state());
  ASSERT_EQ(names.size(), 250);
  EXPECT_EQ(names.first(), "000.mkv");
  EXPECT_EQ(names.last(), "249.mkv");
  // Index and name still agree in the middle of the second page, which shows that pages are
  // appended in order with no gap or repeat.
  EXPECT_EQ(names[137], "137.mkv");
  EXPECT_FALSE(controller.state().nextOffset);

  // Up to the root, then a folder whose listing fails keeps the root's entries and the message.
  controller.back();
  ASSERT_TRUE(test::waitUntil([&] { return !controller.state().busy; }));
  // The root's four entries replace the 250 of Movies, since a load without more starts from an
  // empty list.
  EXPECT_EQ(controller.state().entries.size(), 4);
  run(controller.open(sourcesFolderEntry("nas", "Broken"), [] { return true; }));
  ASSERT_TRUE(controller.state().failure);
  EXPECT_EQ(controller.state().failure->kind, SourcesFailureKind::load);
  EXPECT_EQ(controller.state().failure->message, "The folder is gone.");
  EXPECT_EQ(controller.state().entries.size(), 4);
  // The path has moved on to Broken although the entries are still the root's. The first back()
  // below therefore returns to the root, and the second leaves the source.
  EXPECT_EQ(controller.state().path.last().name, "Broken");

  // Back at the root leaves browsing with nothing listed.
  controller.back();
  ASSERT_TRUE(test::waitUntil([&] { return !controller.state().busy; }));
  controller.back();
  // No wait is needed before these checks: back() clears browsing, entries and nextOffset itself,
  // before its load finishes.
  EXPECT_FALSE(controller.state().browsing);
  EXPECT_TRUE(controller.state().entries.isEmpty());
  EXPECT_FALSE(controller.state().nextOffset);
  ASSERT_TRUE(test::waitUntil([&] { return !controller.state().busy; }));
  EXPECT_FALSE(controller.state().failure);
}

TEST(SourcesControllerTest, AFileNoLongerWantedIsReleasedAndAWantedOneHandedOver) {
  test::SourcesScreenFixture f;
  f.addLocal("nas");
  SourcesController controller(f.scanner(), f.sources());
  // No browse() comes first, because open() works from the entry's own ref. The two false values
  // make it neither a folder nor a disc, so it takes the playing path.
  const SourceEntry file{std::nullopt, {"nas", "/intro.mkv"}, "intro.mkv", false, false, 10};
  auto gone = run(controller.open(file, [] { return false; }));
  EXPECT_FALSE(gone);
  // The controller is still alive, and open() releases a stream itself only when it is gone, so
  // this release happens inside the launcher's select().
  EXPECT_EQ(f.log()->releases, 1);
  auto kept = run(controller.open(file, [] { return true; }));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->name, "intro.mkv");
  // Still 1: a selection that is handed over is not released by open(), so the test has to release
  // the stream it now holds.
  EXPECT_EQ(f.log()->releases, 1);
  run(kept->stream->release());
  EXPECT_FALSE(controller.state().busy);
}

TEST(SourcesControllerTest, FailuresKeepTheSourcesMessageExceptRemovals) {
  test::SourcesScreenFixture f;
  SourcesController controller(f.scanner(), f.sources());
  // No source has this id. The expected text can reach the state only through a PluginException,
  // as other errors leave the message empty.
  run(controller.setEnabled("missing", false));
  ASSERT_TRUE(controller.state().failure);
  EXPECT_EQ(controller.state().failure->kind, SourcesFailureKind::toggle);
  EXPECT_EQ(controller.state().failure->message,
            "The media source does not exist or its configuration is incompatible.");
  run(controller.remove("missing"));
  ASSERT_TRUE(controller.state().failure);
  EXPECT_EQ(controller.state().failure->kind, SourcesFailureKind::remove);
  // remove() catches the error without reading it, so there is no message here, and the earlier
  // toggle failure has been replaced along with its text.
  EXPECT_FALSE(controller.state().failure->message);
  EXPECT_FALSE(controller.state().busy);
}

TEST(SourcesControllerTest, FileSourcesGroupByConnectionWithoutSyncOnesAndOrphansAreFound) {
  test::SourcesScreenFixture f;
  f.addLocal("nas");
  const QString movies = f.addFileSource("nas", "Movies");
  const QString shows = f.addFileSource("nas", "Shows");
  const QString lost = f.addFileSource("gone", "Lost");
  LibraryRepository& repository = f.library()->repository();
  // Written straight into the store with a sync: id but the connection nas. Without the prefix
  // filter, fileSourcesOf would return three ids for nas instead of two.
  LibraryFileSourceStore::insertFileSource(repository.configuration(),
                                           "sync:" + repository.activeAccount() + ":nas", "nas",
                                           std::nullopt, QString("Synced"), 1);
  SourcesController controller(f.scanner(), f.sources());
  QStringList ids;
  for (const FileSource& s : controller.fileSourcesOf("nas")) ids.append(s.id);
  EXPECT_EQ(ids, (QStringList{movies, shows}));
  ASSERT_EQ(controller.orphanFileSources().size(), 1);
  EXPECT_EQ(controller.orphanFileSources().first().id, lost);
  EXPECT_EQ(controller.impact("nas").fileSources, 2);
  EXPECT_EQ(controller.impact("nas").openStreams, 0);

  // Without a library there are no file sources at all.
  SourcesController bare(nullptr, f.sources());
  EXPECT_TRUE(bare.fileSourcesOf("nas").isEmpty());
  EXPECT_TRUE(bare.orphanFileSources().isEmpty());
  EXPECT_EQ(bare.impact("nas").fileSources, 0);
}

TEST(SourcesControllerTest, AfterDisposeNothingIsPublished) {
  test::SourcesScreenFixture f;
  const SourceConfig nas = f.addLocal("nas");
  auto gate = std::make_shared<test::Gate>();
  f.log()->gate = gate;
  SourcesController controller(f.scanner(), f.sources());
  int changes = 0;
  QObject::connect(&controller, &SourcesController::changed, [&] { ++changes; });
  controller.browse(nas);
  // Waiting for a running count of 1 puts dispose() in the middle of the load, after its busy
  // state has been published.
  ASSERT_TRUE(test::waitUntil([&] { return f.log()->running == 1; }));
  const int before = changes;
  const SourcesState state = controller.state();
  controller.dispose();
  gate->open();
  ASSERT_TRUE(test::waitUntil([&] { return f.log()->running == 0; }));
  // Gives the resumed load() a chance to reach set(), which has to drop the result.
  QCoreApplication::processEvents();
  EXPECT_EQ(changes, before);
  // busy stays true because dispose() froze the state in mid-load; nothing may reset it
  // afterwards.
  EXPECT_TRUE(controller.state().busy);
  EXPECT_TRUE(controller.state().entries.isEmpty());
  (void)state;
}

TEST(SourcesControllerTest, ASourceManagerGoneMidOperationLeavesItIdleWithAFailure) {
  test::SourcesScreenFixture f;
  const SourceConfig nas = f.addLocal("nas");
  auto gate = std::make_shared<test::Gate>();
  f.log()->gate = gate;
  SourcesController controller(f.scanner(), f.sources());
  controller.browse(nas);
  ASSERT_TRUE(test::waitUntil([&] { return f.log()->running == 1; }));
  ASSERT_TRUE(controller.state().busy);
  f.closeSources();
  gate->open();
  // Either the destroyed handler or load()'s own check after its await can end the operation; both
  // report the load kind.
  ASSERT_TRUE(test::waitUntil([&] { return !controller.state().busy; }));
  ASSERT_TRUE(controller.state().failure);
  EXPECT_EQ(controller.state().failure->kind, SourcesFailureKind::load);

  // Operations started afterwards end at once, each with the failure of its own kind.
  const SourceEntry file{std::nullopt, {"nas", "/intro.mkv"}, "intro.mkv", false, false, 10};
  struct Case {
    const char* name;
    std::function<void()> run;
    SourcesFailureKind kind;
  };
  // From the second case on, the expected kind differs from the one before, so a failure left over
  // from the previous case cannot satisfy the check.
  for (const Case& c :
       {Case{"load", [&] { run(controller.load()); }, SourcesFailureKind::load},
        Case{"enable", [&] { run(controller.setEnabled("nas", false)); },
             SourcesFailureKind::toggle},
        Case{"remove", [&] { run(controller.remove("nas")); }, SourcesFailureKind::remove},
        Case{"open", [&] { EXPECT_FALSE(run(controller.open(file, [] { return true; }))); },
             SourcesFailureKind::play}}) {
    c.run();
    EXPECT_FALSE(controller.state().busy) << c.name;
    ASSERT_TRUE(controller.state().failure) << c.name;
    EXPECT_EQ(controller.state().failure->kind, c.kind) << c.name;
  }
}

}  // namespace
}  // namespace cdl
