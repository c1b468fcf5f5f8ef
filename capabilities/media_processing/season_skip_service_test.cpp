/*
 * Exercises the segment store against real files in a temporary folder. The fixture builds a
 * processing service over that folder and takes its store; test::run drives each coroutine to its
 * result. Some tests plant or read the raw file to pin down the format, others go through the
 * store and check the list and the changed signals. The later ones open a second store over the
 * same folder, standing for a player window, and wait for its watcher to notice writes made
 * through the first.
 */
#include "capabilities/media_processing/season_skip_service.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include "capabilities/media_processing/media_processing_service.h"
#include "capabilities/playback/playback_launcher.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

// A coroutine with a parameter of its own, so the root outlives the lambda call that passes it.
QCoro::Task<std::optional<QString>> skipRootIs(QString root) { co_return root; }

// Members are destroyed in reverse order, so the service goes before the folder it works in. store
// is a child object of the service and must not be deleted here.
class SeasonSkipStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const QString root = dir.path();
    service = std::make_unique<MediaProcessingService>(
        sql::Database(), [root] { return skipRootIs(root); }, nullptr, nullptr, nullptr);
    store = SeasonSkipService::of(*service);
  }
  QString fileOf(const ResourceRef& ref) const {
    return QDir(dir.path()).filePath("skip_segments/" + SeasonSkipService::key(ref) + ".json");
  }
  // Bypasses the store to plant any bytes, replacing earlier content. The file is closed on
  // return, so a following read sees all of it.
  void writeFile(const ResourceRef& ref, const QByteArray& text) {
    QDir().mkpath(QDir(dir.path()).filePath("skip_segments"));
    QFile file(fileOf(ref));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
  }
  QByteArray readFile(const ResourceRef& ref) {
    QFile file(fileOf(ref));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  QList<SkipSegment> read(const ResourceRef& ref) { return test::run(store->segments(ref)); }

  QTemporaryDir dir = test::makeTempDir();
  std::unique_ptr<MediaProcessingService> service;
  SeasonSkipService* store = nullptr;
  ResourceRef ref{"conn", "/tv/show/s01e01.mkv"};
};

TEST_F(SeasonSkipStoreTest, TheKeyIsTheDigestOfTheCompactPairAndStaysTheSame) {
  EXPECT_EQ(SeasonSkipService::compactPair("a\"b\\", "\t\x01\n"),
            QByteArray(R"(["a\"b\\","\t\u0001\n"])"));
  EXPECT_EQ(SeasonSkipService::compactPair(QString(QChar(0xd800)), "é"),
            QByteArray("[\"\\ud800\",\"\xc3\xa9\"]"));
  // sha256 of ["conn","item"], as printed by: printf '["conn","item"]' | sha256sum
  EXPECT_EQ(
      SeasonSkipService::key({"conn", "item"}),
      QString::fromLatin1(
          QCryptographicHash::hash(R"(["conn","item"])", QCryptographicHash::Sha256).toHex()));
  EXPECT_EQ(SeasonSkipService::key(ref).size(), 64);
  EXPECT_EQ(SeasonSkipService::of(*service), store);
}

TEST_F(SeasonSkipStoreTest, ReadingKeepsValidSegmentsAndReadsEveryProblemAsNone) {
  EXPECT_TRUE(read(ref).isEmpty());  // no file
  struct Case {
    const char* name;
    QByteArray text;
    QList<SkipSegment> expected;
  };
  // In the second case 5..5 fails start < end and -1 fails start >= 0, so only the outro stays;
  // its integer confidence is accepted and its text flag reads as false. In the third, 12.5 is no
  // integer, and that one bad segment costs the valid outro too.
  const std::vector<Case> cases = {
      {"revision 2",
       R"({"revision":2,"source_version":null,"segments":[{"kind":"intro","start_ms":0,"end_ms":5,"confidence":1.0,"corrected":true}]})",
       {}},
      {"empty and negative intervals dropped",
       R"({"revision":1,"source_version":null,"segments":[{"kind":"intro","start_ms":5,"end_ms":5,"confidence":0.5},{"kind":"intro","start_ms":-1,"end_ms":5,"confidence":0.5},{"kind":"outro","start_ms":100,"end_ms":200,"confidence":1,"corrected":"yes"}]})",
       {{"outro", 100, 200, 1.0, false}}},
      {"a real start",
       R"({"revision":1,"source_version":null,"segments":[{"kind":"intro","start_ms":12.5,"end_ms":20,"confidence":1.0},{"kind":"outro","start_ms":100,"end_ms":200,"confidence":1.0}]})",
       {}},
      {"not JSON", "{revision", {}},
      {"not an object", "[1]", {}},
  };
  for (const Case& c : cases) {
    writeFile(ref, c.text);
    EXPECT_EQ(read(ref), c.expected) << c.name;
  }
}

// The second intro replaces the first and the outro keeps its place. The confidences passed in,
// 0.3 and 0.4, must come out as 1.0, and each of the three writes must be announced once.
TEST_F(SeasonSkipStoreTest, CorrectionsReplaceTheirKindAndAreWrittenInTheOneForm) {
  QSignalSpy changes(store, &SeasonSkipService::changed);
  test::run(store->correct(ref, {"outro", 80000, 90000, 0.3, false}));
  test::run(store->correct(ref, {"intro", 1000, 2000, 0.4, false}));
  test::run(store->correct(ref, {"intro", 3000, 4000, 0.4, false}));
  const QList<SkipSegment> expected = {{"outro", 80000, 90000, 1.0, true},
                                       {"intro", 3000, 4000, 1.0, true}};
  EXPECT_EQ(read(ref), expected);
  EXPECT_EQ(
      readFile(ref),
      QByteArray(
          R"({"revision":1,"source_version":null,"segments":[{"kind":"outro","start_ms":80000,"end_ms":90000,"confidence":1.0,"corrected":true},{"kind":"intro","start_ms":3000,"end_ms":4000,"confidence":1.0,"corrected":true}]})"));
  ASSERT_EQ(changes.size(), 3);
  EXPECT_EQ(changes.at(0).at(0).value<ResourceRef>().id, ref.id);
  EXPECT_FALSE(QFile::exists(fileOf(ref) + ".part"));

  // Refused at once, the file untouched.
  for (const SkipSegment& bad :
       {SkipSegment{"credits", 1, 2, 1, false}, SkipSegment{"intro", 5000, 5000, 1, false},
        SkipSegment{"intro", -1, 5000, 1, false}}) {
    // The first has a good interval but an unknown kind; the others have a known kind with an
    // empty and a negative interval.
    try {
      test::run(store->correct(ref, bad));
      ADD_FAILURE() << "accepted " << bad.kind.toStdString();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid skip interval");
    }
  }
  EXPECT_EQ(read(ref), expected);
  EXPECT_EQ(changes.size(), 3);
}

// Both coroutines exist before either is waited for. Without the queue per key both could read the
// missing file as empty, and the later write would erase the earlier one; the expected order is
// the order of the calls.
TEST_F(SeasonSkipStoreTest, CorrectionsStartedTogetherBothLand) {
  auto intro = store->correct(ref, {"intro", 0, 1000, 1, false});
  auto outro = store->correct(ref, {"outro", 5000, 6000, 1, false});
  test::run(std::move(intro));
  test::run(std::move(outro));
  const QList<SkipSegment> expected = {{"intro", 0, 1000, 1.0, true},
                                       {"outro", 5000, 6000, 1.0, true}};
  EXPECT_EQ(read(ref), expected);
}

TEST_F(SeasonSkipStoreTest, ALocalFileChangedSinceItsSegmentsHasNone) {
  const QString media = QDir(dir.path()).filePath("clip.mkv");
  {
    QFile file(media);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("1234");
  }
  const ResourceRef local{kLocalMediaInstance, media};
  test::run(store->correct(local, {"intro", 0, 1000, 1, false}));
  test::run(store->correct(local, {"outro", 5000, 6000, 1, false}));
  EXPECT_EQ(read(local).size(), 2);
  // The version starts with the size, four bytes here. Appending one byte makes it 5, so the
  // versions differ even if the modification time does not.
  EXPECT_TRUE(readFile(local).contains("\"source_version\":\"4:"));
  {
    QFile file(media);
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("5");
  }
  EXPECT_TRUE(read(local).isEmpty());
  // The update starts from an empty list, so the outdated outro must not return beside the new
  // intro.
  test::run(store->correct(local, {"intro", 10, 20, 1, false}));
  EXPECT_EQ(read(local), (QList<SkipSegment>{{"intro", 10, 20, 1.0, true}}));
}

// The same missing root is swallowed by a read and passed on by a correction, so a user's change
// is not lost silently.
TEST_F(SeasonSkipStoreTest, WithoutAStorageRootNothingReadsAndCorrectionsFail) {
  MediaProcessingService none(
      sql::Database(), []() -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; },
      nullptr, nullptr, nullptr);
  auto* empty = SeasonSkipService::of(none);
  EXPECT_TRUE(test::run(empty->segments(ref)).isEmpty());
  EXPECT_THROW(test::run(empty->correct(ref, {"intro", 0, 10, 1, false})), MediaException);
}

TEST_F(SeasonSkipStoreTest, AStoreOverTheRootAloneSharesTheFilesButRunsNoBatch) {
  std::unique_ptr<SeasonSkipService> window = SeasonSkipService::overRoot(dir.path());
  QSignalSpy changes(window.get(), &SeasonSkipService::changed);
  test::run(window->correct(ref, {"intro", 1000, 2000, 0.5, false}));
  EXPECT_EQ(changes.size(), 1);
  const QList<SkipSegment> expected = {{"intro", 1000, 2000, 1.0, true}};
  EXPECT_EQ(read(ref), expected);  // the service's own store sees the window's correction
  // The save goes through the service's store, yet must keep the intro corrected through the
  // window's store, because it reads the file afresh.
  test::run(store->save(ref, {{"outro", 5000, 6000, 0.8, false}}));
  EXPECT_EQ(
      test::run(window->segments(ref)),
      (QList<SkipSegment>{{"intro", 1000, 2000, 1.0, true}, {"outro", 5000, 6000, 0.8, false}}));

  // Two distinct episodes are an acceptable number, so the refusal has to come from the missing
  // service.
  const QList<std::pair<ResourceRef, QString>> two = {{ref, "one"}, {{"conn", "other"}, "two"}};
  try {
    test::run(window->start(two));
    ADD_FAILURE() << "a store over a root started a batch";
  } catch (const MediaException& e) {
    EXPECT_EQ(e.code(), MediaErrorCode::unavailable);
  }
  EXPECT_FALSE(window->task("skip-1-0").has_value());
  EXPECT_FALSE(test::run(window->cancel("skip-1-0")).has_value());
}

// A player window's store hears of a file the main window's process writes for a resource it
// read, not of resources it never asked for.
TEST_F(SeasonSkipStoreTest, AStoreOverTheRootAloneHearsOfWritesOfAnotherProcess) {
  std::unique_ptr<SeasonSkipService> window = SeasonSkipService::overRoot(dir.path());
  QStringList announced;
  QObject::connect(window.get(), &SeasonSkipService::changed,
                   [&announced](const ResourceRef& changed) { announced << changed.id; });
  // This read of a missing file is what makes the window follow ref, with an empty stamp; other is
  // never read and so not followed.
  EXPECT_TRUE(test::run(window->segments(ref)).isEmpty());
  const ResourceRef other{"conn", "/tv/show/s01e02.mkv"};
  test::run(store->save(other, {{"intro", 0, 9000, 0.8, false}}));
  test::run(store->save(ref, {{"intro", 1000, 9000, 0.8, false}}));
  // Waits, because the news passes through the watcher's thread and a look on the pool.
  ASSERT_TRUE(test::waitUntil([&] { return announced.contains(ref.id); }));
  EXPECT_FALSE(announced.contains(other.id));
  EXPECT_EQ(test::run(window->segments(ref)),
            (QList<SkipSegment>{{"intro", 1000, 9000, 0.8, false}}));

  // Replaced again, and then deleted: each is heard.
  announced.clear();
  test::run(store->correct(ref, {"intro", 2000, 9000, 1, false}));
  ASSERT_TRUE(test::waitUntil([&] { return announced.contains(ref.id); }));
  announced.clear();
  // Deletion turns the remembered stamp into an empty one, which counts as a change.
  ASSERT_TRUE(QFile::remove(fileOf(ref)));
  ASSERT_TRUE(test::waitUntil([&] { return announced.contains(ref.id); }));
  EXPECT_TRUE(test::run(window->segments(ref)).isEmpty());
}

// A window closed while its store's watch is still starting (on the watch's own thread) takes
// nothing down with it: the next window's store follows the folder as before.
TEST_F(SeasonSkipStoreTest, AStoreGoneWhileItsWatchStartsLeavesTheNextOneFollowing) {
  // Each store is destroyed right after its first read started the watch. Depending on how far
  // that got, either watchFolder() or the destructor has to delete the watcher, and the shared
  // thread must keep working.
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<SeasonSkipService> closing = SeasonSkipService::overRoot(dir.path());
    EXPECT_TRUE(test::run(closing->segments(ref)).isEmpty());
  }
  std::unique_ptr<SeasonSkipService> window = SeasonSkipService::overRoot(dir.path());
  QStringList announced;
  QObject::connect(window.get(), &SeasonSkipService::changed,
                   [&announced](const ResourceRef& changed) { announced << changed.id; });
  EXPECT_TRUE(test::run(window->segments(ref)).isEmpty());
  // May land before the watch has begun; the look that watchFolder() takes at its end covers that
  // case.
  test::run(store->save(ref, {{"intro", 1000, 9000, 0.8, false}}));
  ASSERT_TRUE(test::waitUntil([&] { return announced.contains(ref.id); }));
}

}  // namespace
}  // namespace cdl
