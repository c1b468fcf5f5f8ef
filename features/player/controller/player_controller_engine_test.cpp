// The player controller on real engines: headless libmpv (and libVLC where it matters) on a
// generated 2-minute clip, a real library, and a real samba share behind the stream gateway.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>

#include "capabilities/sources/source_manager.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/sources/config/source_configuration_service.h"
#include "features/player/controller/player_controller.h"
#include "packages/mpv_engine/mpv_backend.h"
#include "packages/vlc_engine/lib_vlc_backend.h"
#include "platform/secure_store/secure_storage.h"
#include "platform/vlc_player/vlc_player_plugin.h"
#include "tests/support/qt_printers.h"
#include "tests/support/samba_server.h"
#include "tests/support/source_fixtures.h"
#include "tests/support/test_support.h"

using namespace cdl;
using namespace cdl::player;
using namespace std::chrono_literals;
using playback::Micros;
using playback::PlaybackStatus;
using test::run;
using test::waitUntil;

namespace {

qint64 ms(Micros value) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(value).count();
}

// mpv without a window, writing down what the player asks of it.
class LoggedMpv : public media::MpvBackend {
 public:
  explicit LoggedMpv(QStringList* log) : MpvBackend(Options{"null", true}), log_(log) {}
  QCoro::Task<void> seek(Micros position) override {
    *log_ << QStringLiteral("seek %1").arg(ms(position));
    return MpvBackend::seek(position);
  }
  QCoro::Task<void> setSubtitleTrack(int id) override {
    *log_ << QStringLiteral("sub %1").arg(id);
    return MpvBackend::setSubtitleTrack(id);
  }
  QCoro::Task<void> disableSubtitle() override {
    *log_ << QStringLiteral("sub off");
    return MpvBackend::disableSubtitle();
  }
  QCoro::Task<void> addExternalSubtitle(QUrl uri) override {
    *log_ << QStringLiteral("add ") + uri.fileName();
    return MpvBackend::addExternalSubtitle(uri);
  }

 private:
  QStringList* log_;
};

// A signed-in space that answers one subtitle rule and records what is saved back.
struct RuleSpace : SpaceModel {
  std::optional<OrderedJson> rule;
  std::vector<OrderedJson> saved;
  bool enabled() const override { return true; }
  const std::optional<Json> begin(const QString&, const QString&) override { return std::nullopt; }
  void sample(const QString&, const QString&, qint64, qint64, std::optional<QString>,
              bool) override {}
  void end(const QString&, const QString&) override {}
  const std::optional<OrderedJson> subtitleRule(const QString&) override { return rule; }
  QCoro::Task<void> saveSubtitleRule(QString, OrderedJson value, bool) override {
    saved.push_back(value);
    co_return;
  }
};

class PlayerOnEnginesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media = new QTemporaryDir(test::makeTempDir().path() + "-player-media");
    QByteArray out;
    const int rc =
        test::runMediaScript(QStringLiteral(CDL_SOURCE_DIR "/tests/support/make_test_media.sh"),
                             media->path(), {QStringLiteral("player")}, &out);
    ASSERT_EQ(rc, 0) << out.toStdString();
  }
  static void TearDownTestSuite() {
    delete media;
    media = nullptr;
  }
  static QString clip() { return media->path() + "/subtitled.mkv"; }
  static QUrl file(const QString& name) { return QUrl::fromLocalFile(media->path() + "/" + name); }

  void SetUp() override {
    if (!media::MpvBackend::isSupported()) GTEST_SKIP() << "no libmpv here";
    LibraryService::OpenOptions options;
    options.directory = dir.path();
    options.watchExternalChanges = false;
    library = run(LibraryService::open(options));
    run(library->write([](LibraryWriteScope& scope) {
      scope.database().exec(
          "CREATE TABLE progress_log(position INTEGER);"
          "CREATE TRIGGER progress_logged AFTER UPDATE OF position ON account_progress "
          "BEGIN INSERT INTO progress_log VALUES (new.position); END;");
    }));
  }
  void TearDown() override {
    if (controller) controller->dispose();
    if (backend) backend->dispose();
    if (controller) run(controller->releaseStream());
    controller.reset();
    backend.reset();
    delete view;
    // The plugin destroys its native views when the engine's dispose arrives.
    if (plugin) waitUntil([&] { return plugin->viewCount() == 0; }, 3000);
    if (library) library->close();
  }

  // The router over logged mpv, or over VLC alone with its view mounted as the page would.
  void makePlayer(bool vlc = false) {
    QStringList* logged = &log;
    auto mpv = [logged]() -> std::unique_ptr<playback::PlayerBackend> {
      return std::make_unique<LoggedMpv>(logged);
    };
    platform::BinaryMessenger* channel = &messenger;
    auto libVlc = [channel]() -> std::unique_ptr<playback::PlayerBackend> {
      return std::make_unique<playback::LibVlcBackend>(QStringList{QStringLiteral("--aout=adummy")},
                                                       channel);
    };
    if (vlc) plugin = std::make_unique<platform::VlcPlayerPlugin>(&messenger);
    backend = std::make_unique<media::RoutedPlayerBackend>(
        media::EngineRouter(QList<playback::MediaEngine>{vlc ? playback::MediaEngine::vlc
                                                             : playback::MediaEngine::mpv}),
        mpv, libVlc);
    if (vlc) {
      QObject::connect(backend.get(), &media::RoutedPlayerBackend::activeBackendChanged,
                       [this](playback::PlayerBackend* engine) {
                         if (!engine) return;
                         delete view;
                         view = engine->buildVideo(nullptr);
                         view->resize(320, 240);
                         view->show();
                       });
    }
    PlayerController::Options options;
    options.backend = backend.get();
    options.library = library.get();
    options.sources = sources.get();
    options.space = space;
    options.screenAwake = &awake;
    options.analytics = [](const QString&, const OrderedJson&) {};
    options.reportError = [](std::exception_ptr, QString) {};
    options.systemLanguages = [this] { return systemLanguages; };
    if (clock) options.clock = clock;
    options.downloadsDir = [this] { return downloads; };
    options.documentsDir = [this] { return dir.path() + QStringLiteral("/Documents"); };
    controller = std::make_unique<PlayerController>(std::move(options));
  }

  QList<qint64> progressLog() {
    run(library->write([](LibraryWriteScope&) {}));
    QList<qint64> out;
    auto statement =
        library->repository().library().prepare("SELECT position FROM progress_log ORDER BY rowid");
    while (statement.step()) out << statement.int64At(0);
    return out;
  }

  playback::SnapshotPtr now() const { return backend->snapshot(); }
  bool playingWithDuration() const {
    const auto s = now();
    return s->status == PlaybackStatus::playing && s->canSeek && s->duration > 0us;
  }
  bool historyReady() const { return controller->history().session().sessionId.has_value(); }

  void playLocal(const QString& path) {
    controller->beginMedia(QFileInfo(path).fileName());
    run(controller->openLocal(
        player::LocalMedia{QUrl::fromLocalFile(path), QFileInfo(path).fileName()}));
    ASSERT_FALSE(controller->state().error);
    ASSERT_TRUE(waitUntil([&] { return playingWithDuration() && historyReady(); }));
  }

  void stop() {
    controller->setClosing(true);
    run(controller->stopMedia());
    controller->endMedia();
    controller->setClosing(false);
  }

  static inline QTemporaryDir* media = nullptr;
  QTemporaryDir dir = test::makeTempDir();
  QStringList log;
  platform::BinaryMessenger messenger;
  std::unique_ptr<platform::VlcPlayerPlugin> plugin;
  std::unique_ptr<LibraryService> library;
  std::unique_ptr<SourceManager> sources;
  std::shared_ptr<SpaceModel> space;
  ScreenAwakeCoordinator awake{[](bool) -> QCoro::Task<void> { co_return; }};
  QStringList systemLanguages{QStringLiteral("en")};
  std::function<QDateTime()> clock;  // the wall clock when unset
  QString downloads = dir.path() + QStringLiteral("/Downloads");
  std::unique_ptr<media::RoutedPlayerBackend> backend;
  std::unique_ptr<PlayerController> controller;
  QWidget* view = nullptr;
};

}  // namespace

TEST_F(PlayerOnEnginesTest, AGatewayStreamResumesOnceAndEveryStreamIsReleased) {
  QString whyNot;
  test::SambaServer* server = test::sharedSambaServer(&whyNot);
  if (!server) GTEST_SKIP() << whyNot.toStdString();
  const QString folder = server->sharePath() + "/player";
  QDir().mkpath(folder);
  for (const char* name : {"resume.mkv", "done.mkv", "zero.mkv"}) {
    QFile::remove(folder + "/" + name);
    ASSERT_TRUE(QFile::copy(clip(), folder + "/" + name));
  }
  SourceManagerOptions managerOptions;
  const QString path = dir.path();
  managerOptions.openConfiguration = [path]() {
    return std::make_unique<SourceConfigurationService>(ConfigurationDatabase::openAt(path));
  };
  managerOptions.openLibrary = [path]() { return LibraryDatabase::openIn(path); };
  managerOptions.secureStorage = std::make_shared<platform::MemorySecureStorage>();
  managerOptions.capture = [](QString, OrderedJson) {};
  sources = std::make_unique<SourceManager>(managerOptions);
  SourceConfig smb = test::loopbackSambaConfig();
  run(sources->save(smb, test::SambaServer::kPassword));
  makePlayer();

  const auto openStreams = [&] {
    auto runtime = sources->liveRuntime("nas");
    return runtime ? runtime->openStreams : 0;
  };
  const auto open = [&](const QString& name) {
    const ResourceRef ref{QStringLiteral("nas"), "/media/player/" + name};
    SourceSelection chosen;
    chosen.ref = ref;
    chosen.name = name;
    chosen.stream = run(sources->resolve(ref));
    ASSERT_TRUE(chosen.stream->uri().scheme().startsWith("http"))
        << chosen.stream->uri().toString().toStdString();
    controller->beginMedia(name);
    run(controller->openSelection(chosen));
    ASSERT_FALSE(controller->state().error);
    ASSERT_TRUE(waitUntil([&] { return playingWithDuration() && historyReady(); }));
  };
  // The engine moved to `target` (paused, so it stays there).
  const auto pauseAt = [&](Micros target) {
    run(controller->command(backend->pause()));
    ASSERT_TRUE(waitUntil([&] { return now()->status == PlaybackStatus::paused; }));
    run(controller->tools().seekAbsolute(target));
    ASSERT_TRUE(waitUntil([&] { return std::chrono::abs(now()->position - target) < 200ms; }));
  };

  // Played to 40 s and stopped: the stop's checkpoint stores where it was.
  open("resume.mkv");
  pauseAt(40s);
  stop();
  EXPECT_EQ(openStreams(), 0);
  const QList<qint64> first = progressLog();
  ASSERT_FALSE(first.isEmpty());
  const qint64 stored = first.last();
  EXPECT_NEAR(stored, 40000, 200);

  // Reopened: one resume seek to there, and nothing is written before it.
  log.clear();
  open("resume.mkv");
  ASSERT_TRUE(waitUntil([&] { return now()->position >= Micros((stored - 500) * 1000); }));
  EXPECT_EQ(log.filter("seek"), QStringList{QStringLiteral("seek %1").arg(stored)});
  EXPECT_FALSE(controller->history().pendingResume());
  for (qint64 position : progressLog().mid(first.size())) EXPECT_GE(position, stored - 500);

  // Another item replaces it without a stop: only the new stream stays open.
  open("done.mkv");
  EXPECT_EQ(openStreams(), 1);
  run(controller->tools().seekAbsolute(118s));
  ASSERT_TRUE(waitUntil([&] { return now()->status == PlaybackStatus::ended; }));
  stop();
  EXPECT_EQ(openStreams(), 0);
  open("zero.mkv");
  pauseAt(0s);
  ASSERT_TRUE(waitUntil([&] { return now()->position == 0us; }));  // the seek itself, not before it
  stop();
  EXPECT_EQ(openStreams(), 0);

  // A completed row and a position of 0 start where the media starts.
  for (const char* name : {"done.mkv", "zero.mkv"}) {
    SCOPED_TRACE(name);
    log.clear();
    open(QString::fromUtf8(name));
    EXPECT_FALSE(controller->history().pendingResume());
    ASSERT_TRUE(waitUntil([&] { return now()->position > 500ms; }));
    EXPECT_TRUE(log.filter("seek").isEmpty()) << log.join(", ").toStdString();
    EXPECT_LT(now()->position, 30s);
    if (QString::fromUtf8(name) == "done.mkv") stop();
  }

  // The page's end: controller, then backend, then the stream.
  EXPECT_EQ(openStreams(), 1);
  controller->dispose();
  backend->dispose();
  run(controller->releaseStream());
  EXPECT_EQ(openStreams(), 0);
  run(sources->dispose());
}

TEST_F(PlayerOnEnginesTest, RestoreFollowsTheSystemLanguagesAndTheSpaceRule) {
  // No saved choice: [zh, en] picks "chi" over the "eng" listed before it, and saves nothing.
  systemLanguages = {QStringLiteral("zh"), QStringLiteral("en")};
  makePlayer();
  playLocal(clip());
  auto& subtitles = controller->subtitles();
  ASSERT_TRUE(waitUntil(
      [&] { return std::holds_alternative<SubtitleChosen>(subtitles.state().selection); }));
  const SubtitleOption* chosen = subtitles.state().selected();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->language, QStringLiteral("chi"));
  EXPECT_EQ(log.filter("sub"), QStringList{QStringLiteral("sub %1").arg(*chosen->playerId)});
  EXPECT_FALSE(controller->history().loadSubtitleChoice());
  stop();
  controller.reset();
  backend->dispose();
  backend.reset();

  // A space rule that turns subtitles off does so, and is not saved back.
  auto rules = std::make_shared<RuleSpace>();
  rules->rule = OrderedJson{{"enabled", false}};
  space = rules;
  log.clear();
  makePlayer();
  playLocal(clip());
  ASSERT_TRUE(waitUntil([&] {
    return std::holds_alternative<SubtitleOff>(controller->subtitles().state().selection);
  }));
  EXPECT_EQ(log.filter("sub"), QStringList{"sub off"});
  EXPECT_TRUE(rules->saved.empty());
}

TEST_F(PlayerOnEnginesTest, AnAddedFileTakesTheNewTrackAndQueuedChoicesCollapse) {
  makePlayer();
  playLocal(clip());
  auto& subtitles = controller->subtitles();
  // The restore of the media ("en": the "eng" track) has had its turn.
  ASSERT_TRUE(waitUntil(
      [&] { return std::holds_alternative<SubtitleChosen>(subtitles.state().selection); }));
  ASSERT_EQ(subtitles.state().embedded().size(), 2);
  QList<int> before;
  for (const auto& option : subtitles.state().embedded()) before << *option.playerId;

  // The attach, then two choices while it runs: the middle one never reaches the engine.
  const QString externalKey = SubtitleOption::externalKey(file("external.srt"));
  const QString firstKey = subtitles.state().embedded()[0].key;
  const QString secondKey = subtitles.state().embedded()[1].key;
  log.clear();
  QCoro::Task<bool> adding = subtitles.addFile(file("external.srt"));
  QCoro::Task<bool> skipped = subtitles.choose(firstKey);
  QCoro::Task<bool> last = subtitles.choose(secondKey);
  EXPECT_TRUE(run(std::move(adding)));
  EXPECT_FALSE(run(std::move(skipped)));
  EXPECT_TRUE(run(std::move(last)));
  EXPECT_EQ(log,
            (QStringList{"add external.srt", "sub " + secondKey.mid(secondKey.indexOf(':') + 1)}));
  EXPECT_EQ(subtitles.state().selection, SubtitleSelection{SubtitleChosen{secondKey}});

  const SubtitleOption* added = subtitles.state().option(externalKey);
  ASSERT_TRUE(added);
  ASSERT_TRUE(added->playerId.has_value());
  EXPECT_FALSE(added->pending);
  EXPECT_FALSE(before.contains(*added->playerId));
  QList<int> after;
  for (const auto& option : subtitles.state().embedded()) after << *option.playerId;
  EXPECT_EQ(after, before);  // the file's track is not listed as embedded

  // The file's option selects the track the engine gave it (a copy: choosing replaces the state
  // that `added` points into).
  const int addedId = *added->playerId;
  log.clear();
  EXPECT_TRUE(run(subtitles.choose(externalKey)));
  EXPECT_EQ(log, QStringList{QStringLiteral("sub %1").arg(addedId)});
}

// mpv reads film.srt beside film.mkv by itself and lists it with its unset flags; with no rule
// that says otherwise it is the one shown, not switched off with the unflagged embedded tracks.
TEST_F(PlayerOnEnginesTest, ASidecarBesideTheFilmIsChosenUnlessARuleSaysOtherwise) {
  const QString film = dir.path() + QStringLiteral("/film.mkv");
  ASSERT_TRUE(QFile::copy(clip(), film));
  QFile sidecar(dir.path() + QStringLiteral("/film.srt"));
  ASSERT_TRUE(sidecar.open(QIODevice::WriteOnly));
  sidecar.write("1\n00:00:00,000 --> 00:02:00,000\nBeside the film\n");
  sidecar.close();
  struct Case {
    QStringList languages;
    QString preferred;
    std::optional<QString> shown;  // the chosen option's name; none: switched off
  };
  const std::vector<Case> cases = {
      {{QStringLiteral("fr")}, QStringLiteral("system"), QStringLiteral("film.srt")},
      {{QStringLiteral("en")}, QStringLiteral("system"), QStringLiteral("English")},
      {{QStringLiteral("fr")}, QStringLiteral("off"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.languages.join(",").toStdString() + " " + c.preferred.toStdString());
    systemLanguages = c.languages;
    makePlayer();
    controller->subtitles().preferredLanguage = c.preferred;
    playLocal(film);
    auto& subtitles = controller->subtitles();
    ASSERT_TRUE(waitUntil([&] {
      return !std::holds_alternative<SubtitleDefault>(subtitles.state().selection);
    }));
    EXPECT_EQ(subtitles.state().embedded().size(), 3);
    const SubtitleOption* chosen = subtitles.state().selected();
    EXPECT_EQ(chosen ? std::optional<QString>(chosen->name) : std::nullopt, c.shown);
    stop();
    controller.reset();
    backend->dispose();
    backend.reset();
  }
}

TEST_F(PlayerOnEnginesTest, VlcWithoutTrackFlagsKeepsItsOwnDefault) {
  systemLanguages = {QStringLiteral("fr")};
  makePlayer(true);
  // VLC refuses commands until its view has attached, and the first open is what makes the view:
  // the router plays the clip once by itself so the controller finds the engine attached.
  run(backend->open(QUrl::fromLocalFile(clip())));
  ASSERT_TRUE(waitUntil([&] { return now()->status == PlaybackStatus::playing; }));
  playLocal(clip());
  auto& subtitles = controller->subtitles();
  ASSERT_TRUE(waitUntil([&] { return subtitles.state().embedded().size() == 2; }));
  for (const auto& option : subtitles.state().embedded()) {
    EXPECT_FALSE(option.isDefault.has_value());
    EXPECT_FALSE(option.forced.has_value());
  }
  // Restore has run once the history was ready and the media played; nothing matched "fr".
  EXPECT_FALSE(run(subtitles.restore()));
  EXPECT_EQ(subtitles.state().selection, SubtitleSelection{SubtitleDefault{}});
  stop();
}

TEST_F(PlayerOnEnginesTest, AnABLoopJumpsBackOnceAndSnapshotsKeepTheirNames) {
  clock = [] { return QDateTime(QDate(2026, 12, 14), QTime(0, 31, 15)); };
  makePlayer();
  playLocal(clip());
  auto& tools = controller->tools();
  const auto pauseAt = [&](Micros target) {
    run(controller->command(backend->pause()));
    ASSERT_TRUE(waitUntil([&] { return now()->status == PlaybackStatus::paused; }));
    run(tools.seekAbsolute(target));
    ASSERT_TRUE(waitUntil([&] { return std::chrono::abs(now()->position - target) < 200ms; }));
  };
  pauseAt(5s);
  tools.advanceAb();
  pauseAt(10s);
  EXPECT_EQ(tools.advanceAb().phase(), AbPhase::looping);
  pauseAt(8s);
  log.clear();
  run(controller->command(backend->play()));
  // Past B: one jump back to A, and it plays on from there (B is 5 s of playing away).
  ASSERT_TRUE(waitUntil([&] { return !log.filter("seek").isEmpty(); }));
  ASSERT_TRUE(waitUntil([&] { return now()->position > 5500ms && now()->position < 9s; }));
  EXPECT_EQ(log.filter("seek"), QStringList{"seek 5000"});
  tools.clearAb();

  // Two snapshots of "Movie.2024.mkv" in one second: both kept, the second numbered.
  run(controller->command(backend->pause()));
  ASSERT_TRUE(waitUntil([&] { return now()->status == PlaybackStatus::paused; }));
  const QString first = run(tools.saveSnapshot(false, "Movie.2024.mkv"));
  const QString second = run(tools.saveSnapshot(false, "Movie.2024.mkv"));
  EXPECT_EQ(first, downloads + "/Movie.2024-2026-12-14T00-31-15.png");
  EXPECT_EQ(second, downloads + "/Movie.2024-2026-12-14T00-31-15-2.png");
  for (const QString& path : {first, second}) {
    QImage image;
    EXPECT_TRUE(image.load(path, "PNG")) << path.toStdString();
    EXPECT_EQ(image.size(), QSize(160, 120));
  }
  // Without a downloads folder the picture goes to the documents folder.
  downloads.clear();
  EXPECT_EQ(run(tools.saveSnapshot(false, "Movie.2024.mkv")),
            dir.path() + "/Documents/Movie.2024-2026-12-14T00-31-15.png");
  stop();
}
