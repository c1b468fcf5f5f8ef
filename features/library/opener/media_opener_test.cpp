/*
 * Drives a MediaOpener through a real library, a scanned folder and a window, and checks how it
 * opens detail pages, serialises plays, gives back unwanted streams and words a version's status
 * line. The fixture wraps each source provider so that a resolve can be held at a gate or made to
 * fail, while a shared log counts streams opened and released. Tests start plays through
 * request_.play, as a detail page would, so they first install the test page and call openDetail.
 * Streams handed to the play operation collect in played_. A gate has to be set before the play it
 * is meant to hold.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTest>
#include <chrono>

#include "capabilities/library/library_scanner.h"
#include "capabilities/playback/playback_launcher.h"
#include "core/capabilities/plugin_exception.h"
#include "data/library/library_service.h"
#include "features/library/opener/media_opener.h"
#include "tests/support/source_manager_fixture.h"
#include "tests/support/ui_host.h"

namespace cdl {
namespace {

using namespace std::chrono_literals;

// What the opener's sources did: streams opened and released, and a gate that holds resolves.
struct OpenerSourceLog {
  // Counted once the inner source has delivered its stream, so a failed resolve leaves it
  // unchanged.
  int resolves = 0;
  int releases = 0;
  // Null lets resolves run straight through. A gate stays in place once set, and one that is
  // already open no longer holds anything, which the third tap of the two-taps test relies on.
  std::shared_ptr<test::Gate> gate;
  // Read after the gate, so a resolve can be held first and fail only once the test has closed the
  // page.
  bool fail = false;
};

// The real local-folder source, with resolves that can be held open or failed, and releases
// counted.
class OpenerGatedSource : public SourceCapability {
 public:
  OpenerGatedSource(SourceObject inner, std::shared_ptr<OpenerSourceLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  QCoro::Task<BrowseResult> browse(BrowseRequest request, CallContext context) override {
    return inner_->browse(std::move(request), std::move(context));
  }
  QCoro::Task<std::shared_ptr<PlayableStream>> resolve(ResolveRequest request,
                                                       CallContext context) override {
    // Copies in the coroutine frame keep the log and the inner source alive while the resolve is
    // suspended, without reaching through this object afterwards.
    auto log = log_;
    auto inner = inner_;
    if (log->gate) {
      QFuture<void> opened = log->gate->promise->future();  // g++ 12: see docs/ARCHITECTURE.md
      co_await opened;
    }
    // Thrown inside the coroutine, so it surfaces where the task is awaited and ends in the catch
    // of playResource.
    if (log->fail) throw PluginException(ErrorCode::networkUnavailable, "unreachable", true);
    QCoro::Task<std::shared_ptr<PlayableStream>> resolving =
        inner->resolve(std::move(request), std::move(context));
    std::shared_ptr<PlayableStream> stream = co_await std::move(resolving);
    ++log->resolves;
    // The callback holds the inner stream, which therefore lives as long as the stream handed out.
    // The count goes up before the inner release is awaited.
    PlayableStream::ReleaseCallback release = [log, stream]() -> QCoro::Task<void> {
      ++log->releases;
      QCoro::Task<void> releasing = stream->release();
      co_await std::move(releasing);
    };
    // The outer stream repeats the inner URI, so a test can compare a played stream with the path
    // of the scanned file.
    co_return PlayableStream::create(stream->uri(), {}, release);
  }
  QCoro::Task<void> dispose() override { return inner_->dispose(); }

 private:
  SourceObject inner_;
  std::shared_ptr<OpenerSourceLog> log_;
};

// A library made by the library service from a scan of a real folder, a source manager over it,
// and a host page with an opener in a window.
class MediaOpenerTest : public test::SourceManagerTest {
 public:
  // The steps build on each other: the file is written and the source saved before the scan, and
  // the scan has to finish before scannedVersion can find a row.
  void SetUp() override {
    SourceManagerTest::SetUp();
    SourceManagerOptions options;
    auto log = sourceLog_;
    // The log is shared by pointer, so any provider the manager makes later reports to the same
    // counters.
    options.factory = [log](const SourceConfig& config, const QString& secret,
                            std::shared_ptr<CloudTokenSession> session, bool owns) -> SourceObject {
      return std::make_shared<OpenerGatedSource>(
          createSourceProvider(config, secret, std::move(session), owns), log);
    };
    sources_ = manager(false, options);
    LibraryService::OpenOptions open;
    open.directory = dir_.path();
    open.watchExternalChanges = false;
    library_ = test::run(LibraryService::open(open));
    scanner_ = std::make_unique<LibraryScanner>(*library_);
    test::run(sources_->load());
    scanner_->followSources(*sources_);
    writeFile("Harbour Lights (2021)/Harbour Lights (2021).mkv");
    config_ = local("lib");
    test::run(sources_->save(config_, {}));
    fileSource_ = test::run(scanner_->addFileSourceAsync("lib", "Films", std::nullopt));
    test::run(scanner_->scan(fileSource_, sources_.get()));
    version_ = scannedVersion();

    hostPage_ = new QWidget;
    hostPage_->setObjectName("opener-host");
    // The opener is a child of the host page and is deleted with it, so opener_ must not be used
    // once TearDown has deleted the page.
    opener_ = new MediaOpener(hostPage_, {.library = library_.get(),
                                          .sources = sources_.get(),
                                          .play = [this](SourceSelection selection) {
                                            return recordPlay(std::move(selection));
                                          }});
    window_.showPage(hostPage_);
  }

  // Teardown runs from users to services: streams are released while their source still exists,
  // then the page and its opener go, since the opener holds plain pointers to the library and the
  // source manager.
  void TearDown() override {
    for (auto& stream : played_) test::run(stream->release());
    played_.clear();
    delete hostPage_.data();
    // Carries out deletes that were only scheduled, so that no widget waiting for its deletion
    // outlives the services freed below.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    scanner_.reset();
    if (library_) library_->close();
    test::run(sources_->dispose());
    // Threads of both let go of their files before the folder goes.
    library_.reset();
    sources_.reset();
  }

  // A failed ASSERT leaves only this helper, not the test that called it. The file is closed on
  // return, so its 4096 bytes are there for the next scan.
  void writeFile(const QString& path) {
    const QString full = folder() + "/" + path;
    ASSERT_TRUE(QDir().mkpath(QFileInfo(full).path()));
    QFile file(full);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(4096, 'v'));
  }

  // Goes from the scanned resource to its media id and takes the first version listed for it. It
  // checks with EXPECT because ASSERT cannot be used in a function that returns a value; with no
  // versions it returns an empty MediaVersion.
  MediaVersion scannedVersion() {
    auto rows = library_->repository().library().prepare(
        "SELECT media_id FROM resources WHERE source='lib' ORDER BY id LIMIT 1");
    EXPECT_TRUE(rows.step()) << "the scan found no file";
    const QString mediaId = rows.textAt(0);
    const LibraryRows versions = library_->versions(mediaId);
    EXPECT_FALSE(versions.empty());
    return versions.empty() ? MediaVersion{} : MediaVersion::fromRow(versions.front());
  }

  // Stands in for the shell, which owns the stream from here. It keeps the stream unreleased until
  // TearDown, so releases counted during a test were not made by this operation.
  QCoro::Task<void> recordPlay(SourceSelection selection) {
    played_.append(selection.stream);
    co_return;
  }

  // A detail page of the test's own, pushed through the opener's route.
  void useTestDetailPage() {
    // The factory runs inside openDetail before its first suspension, so request_ and detailPage_
    // are set when that call returns. Each further openDetail overwrites both.
    opener_->setDetailPageFactory([this](MediaDetailRequest request) {
      auto* page = new QWidget;
      page->setObjectName("test-detail-page");
      request_ = std::move(request);
      detailPage_ = page;
      return page;
    });
  }

  // Starts a play of the version as the detail page asks for it, without waiting.
  std::shared_ptr<bool> startPlay(QWidget* asking) {
    // Shared rather than a local, because the callback may run after the caller has returned. The
    // play itself has already run up to its first suspension by the time this function returns.
    auto done = std::make_shared<bool>(false);
    QCoro::Task<void> playing = request_.play(asking, version_);
    QCoro::connect(std::move(playing), opener_, [done] { *done = true; });
    return done;
  }

  // Each call begins a session of its own. With completed set the label says "Finished" whatever
  // the position is.
  void progress(std::chrono::milliseconds position, bool completed) {
    const QString session = test::run(library_->beginSessionAsync(version_.id));
    test::run(library_->saveProgressAsync(version_.id, session, position, 600s, completed));
  }

  // Deferred deletes are not run by simply processing events at the level where they were posted,
  // so the wait loops call this in every round to get popped pages destroyed.
  static void pumpDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

  std::shared_ptr<OpenerSourceLog> sourceLog_ = std::make_shared<OpenerSourceLog>();
  std::unique_ptr<SourceManager> sources_;
  std::unique_ptr<LibraryService> library_;
  std::unique_ptr<LibraryScanner> scanner_;
  SourceConfig config_;
  QString fileSource_;
  MediaVersion version_;
  test::UiHost window_;
  // Becomes null if the window deletes the page first, which makes the delete in TearDown
  // harmless.
  QPointer<QWidget> hostPage_;
  MediaOpener* opener_ = nullptr;
  MediaDetailRequest request_;
  QPointer<QWidget> detailPage_;
  QList<std::shared_ptr<PlayableStream>> played_;
};

TEST_F(MediaOpenerTest, OpenDetailPushesTheDetailRouteAndCompletesWhenItIsClosed) {
  useTestDetailPage();
  bool closed = false;
  QObject::connect(opener_, &MediaOpener::detailClosed, [&] { closed = true; });
  bool returned = false;
  const Json row = {{"id", "m1"}, {"title", "Harbour Lights"}};
  QCoro::connect(opener_->openDetail(row), opener_, [&] { returned = true; });
  ASSERT_TRUE(detailPage_);
  ASSERT_TRUE(window_.navigator()->top());
  EXPECT_EQ(window_.navigator()->top()->name, "MediaDetailPage");
  EXPECT_EQ(window_.navigator()->top()->page, detailPage_);
  EXPECT_EQ(request_.row, row);
  EXPECT_EQ(request_.library, library_.get());
  EXPECT_EQ(request_.sources, sources_.get());
  EXPECT_EQ(request_.versionLabel(version_), opener_->resourceLabel(version_));
  // The page is still on the navigator, so openDetail must be waiting for its destruction.
  EXPECT_FALSE(returned);
  ASSERT_TRUE(window_.navigator()->maybePop());
  // Popping alone does not finish the task: the page has to be destroyed, and the coroutine then
  // resumes from the event loop, so the wait needs both.
  EXPECT_TRUE(test::waitUntil([&] {
    pumpDeletes();
    return returned;
  }));
  // detailClosed is emitted before the task completes, so it has been seen by the time returned is
  // set.
  EXPECT_TRUE(closed);

  // Without a factory of its own the opener uses the one registered last, even after it was made.
  MediaOpener::setDefaultDetailPageFactory([](MediaDetailRequest) { return new QWidget; });
  // Made while the first default is registered. The second registration below must win, which
  // shows that the default is read at openDetail and not in the constructor.
  auto* late = new MediaOpener(hostPage_, {.library = library_.get(), .sources = sources_.get()});
  MediaOpener::setDefaultDetailPageFactory([](MediaDetailRequest) {
    auto* page = new QWidget;
    page->setObjectName("registered-detail-page");
    return page;
  });
  QCoro::connect(late->openDetail(row), late, [] {});
  // openDetail has already copied the factory and pushed its page. The default is static and would
  // otherwise carry over into later tests in the process.
  MediaOpener::setDefaultDetailPageFactory({});
  ASSERT_TRUE(window_.navigator()->top());
  EXPECT_EQ(window_.navigator()->top()->page->objectName(), "registered-detail-page");
}

TEST_F(MediaOpenerTest, TwoQuickTapsOpenOneStream) {
  useTestDetailPage();
  QCoro::connect(opener_->openDetail({{"id", "m1"}}), opener_, [] {});
  sourceLog_->gate = std::make_shared<test::Gate>();
  auto first = startPlay(detailPage_);
  // opening is set before the first suspension, so it is already true while the resolve waits at
  // the gate.
  ASSERT_TRUE(opener_->opening());
  auto second = startPlay(detailPage_);
  EXPECT_TRUE(*second);  // the second tap returns at once
  sourceLog_->gate->open();
  ASSERT_TRUE(test::waitUntil([&] { return *first; }));
  EXPECT_FALSE(opener_->opening());
  // The second tap was turned away by the opening_ check and never reached the source.
  EXPECT_EQ(sourceLog_->resolves, 1);
  ASSERT_EQ(played_.size(), 1);
  EXPECT_EQ(played_.front()->uri().toLocalFile(),
            folder() + "/Harbour Lights (2021)/Harbour Lights (2021).mkv");
  EXPECT_EQ(sourceLog_->releases, 0);  // the shell owns it now
  // Once done, the next tap opens again.
  auto third = startPlay(detailPage_);
  ASSERT_TRUE(test::waitUntil([&] { return *third; }));
  EXPECT_EQ(played_.size(), 2);
}

TEST_F(MediaOpenerTest, ClosingThePageWhileTheStreamResolvesReleasesItAndPlaysNothing) {
  useTestDetailPage();
  QCoro::connect(opener_->openDetail({{"id", "m1"}}), opener_, [] {});
  sourceLog_->gate = std::make_shared<test::Gate>();
  auto done = startPlay(detailPage_);
  ASSERT_TRUE(opener_->opening());
  ASSERT_TRUE(window_.navigator()->maybePop());
  // Waits for the destruction and not just the pop, because the opener watches the asking view
  // through a QPointer and counts the stream as wanted until that is null.
  ASSERT_TRUE(test::waitUntil([&] {
    pumpDeletes();
    return !detailPage_;
  }));
  sourceLog_->gate->open();
  ASSERT_TRUE(test::waitUntil([&] { return *done; }));
  // The resolve ran to its end after the page had gone, and the stream it made was given back
  // exactly once.
  EXPECT_EQ(sourceLog_->resolves, 1);
  EXPECT_EQ(sourceLog_->releases, 1);
  EXPECT_TRUE(played_.isEmpty());
  // A page closed by the user is not a failure, so no message appears.
  EXPECT_TRUE(window_.toast().isEmpty());
  EXPECT_FALSE(opener_->opening());
}

TEST_F(MediaOpenerTest, AVersionThatCannotBeOpenedShowsTheErrorOnTheAskingPageOnly) {
  useTestDetailPage();
  QCoro::connect(opener_->openDetail({{"id", "m1"}}), opener_, [] {});
  sourceLog_->fail = true;
  auto done = startPlay(detailPage_);
  ASSERT_TRUE(test::waitUntil([&] { return *done; }));
  EXPECT_EQ(window_.toast(), "Could not open this version. Check its source or choose another.");
  EXPECT_TRUE(played_.isEmpty());
  EXPECT_FALSE(opener_->opening());

  // A page that closed before the failure came back gets no message.
  window_.toaster()->show({}, FeedbackKind::Info);
  // fail is still set, so this resolve throws once the gate opens. By then the page is destroyed,
  // and playResource finds no view to show the error on.
  sourceLog_->gate = std::make_shared<test::Gate>();
  auto later = startPlay(detailPage_);
  ASSERT_TRUE(window_.navigator()->maybePop());
  ASSERT_TRUE(test::waitUntil([&] {
    pumpDeletes();
    return !detailPage_;
  }));
  sourceLog_->gate->open();
  ASSERT_TRUE(test::waitUntil([&] { return *later; }));
  EXPECT_TRUE(window_.toast().isEmpty());
  // A missing local file fails the same way.
  useTestDetailPage();
  // The earlier page is gone, so this makes a new one and refreshes request_ and detailPage_.
  QCoro::connect(opener_->openDetail({{"id", "m1"}}), opener_, [] {});
  auto missing = std::make_shared<bool>(false);
  // This version was never registered with the library. The opener passes only its ref and name to
  // the launcher and uses the id for logging.
  MediaVersion gone{"gone", "Gone.mkv", {kLocalMediaInstance, folder() + "/Gone.mkv"}, {}};
  QCoro::connect(request_.play(detailPage_, gone), opener_, [missing] { *missing = true; });
  ASSERT_TRUE(test::waitUntil([&] { return *missing; }));
  EXPECT_EQ(window_.toast(), "Could not open this version. Check its source or choose another.");
}

TEST_F(MediaOpenerTest, VersionLabelsTellPlaceAvailabilityAndProgress) {
  const QString place = config_.displayName();
  EXPECT_EQ(opener_->resourceLabel(version_), place + " · Availability checked on playback");

  // To the nearest minute, never "0 min".
  for (const auto& [watched, shown] :
       {std::pair{48s, "1 min"}, std::pair{61s, "1 min"}, std::pair{150s, "3 min"}}) {
    // The label adds half a minute before dividing: 48 s gives 78000 / 60000 = 1, 61 s gives 91000
    // / 60000 = 1, and 150 s gives 180000 / 60000 = 3.
    progress(watched, false);
    EXPECT_EQ(opener_->resourceLabel(version_),
              place + " · Availability checked on playback · Watched " + shown);
  }
  // Goes back from 150 s, so the labels below read 1 min.
  progress(61s, false);

  // Gone from the folder: the next scan observes it unavailable.
  ASSERT_TRUE(QFile::remove(folder() + "/Harbour Lights (2021)/Harbour Lights (2021).mkv"));
  test::run(scanner_->scan(fileSource_, sources_.get()));
  ASSERT_TRUE(library_->observedMissing(version_.id));
  EXPECT_EQ(opener_->resourceLabel(version_),
            place + " · Not found in scan; may be unavailable · Watched 1 min");

  // 59 s would round to 1 min, but completed is checked before the position.
  progress(59s, true);
  EXPECT_EQ(opener_->resourceLabel(version_),
            place + " · Not found in scan; may be unavailable · Finished");

  // A disabled source, and one deleted: the source needs attention. (Watched past the resume
  // threshold again: a shorter glance would leave the file finished.)
  progress(61s, false);
  SourceConfig disabled = config_;
  disabled.enabled = false;
  // The edit carries the revision the manager holds now, as config_ was made before the first
  // save.
  for (const SourceConfig& saved : sources_->configs()) {
    if (saved.id == "lib") disabled.revision = saved.revision;
  }
  test::run(sources_->save(disabled, {}));
  // The source is looked up before the scan result, so this text replaces "Not found in scan"
  // although the file is still missing. The progress part is added either way.
  EXPECT_EQ(opener_->resourceLabel(version_), "Configure or enable the source · Watched 1 min");
  {
    test::ScopedLocale language("zh_Hant");
    EXPECT_EQ(opener_->resourceLabel(version_), QStringLiteral("需要設定或啟用來源 · 已看 1 分鐘"));
  }
  // No config matches this instance and no progress is stored under this id, so the place stands
  // alone.
  MediaVersion elsewhere = version_;
  elsewhere.ref.instance = "deleted-source";
  elsewhere.id = "no-such-resource";
  EXPECT_EQ(opener_->resourceLabel(elsewhere), "Configure or enable the source");

  // A file named by its path on this computer.
  const QString path = folder() + "/Loose.mkv";
  writeFile("Loose.mkv");
  SourceEntry loose;
  loose.ref = ResourceRef{kLocalMediaInstance, path};
  loose.name = "Loose.mkv";
  test::run(library_->registerAsync(loose, path));
  // The id given at registration is read back from the table, and source and item become the two
  // halves of the ref.
  auto rows = library_->repository().library().prepare(
      "SELECT id,name,source,item FROM resources WHERE source=?");
  rows.bind(1, kLocalMediaInstance);
  ASSERT_TRUE(rows.step());
  MediaVersion localVersion{rows.textAt(0), rows.textAt(1), {rows.textAt(2), rows.textAt(3)}, {}};
  // The local instance is recognised first, so neither the configured sources nor the scan result
  // is consulted.
  EXPECT_EQ(opener_->resourceLabel(localVersion), "Local file (access checked on playback)");
}

}  // namespace
}  // namespace cdl
