// Song smart playlists: the document's refusals, the rules, and the playlist over a library
// scanned from a folder of tiny audio files made by ffmpeg, played back by mpv.
#include "capabilities/playback/song_smart_playlist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include "capabilities/library/library_scanner.h"
#include "capabilities/playback/playback_launcher.h"
#include "capabilities/sources/source_manager.h"
#include "core/util/format_error.h"
#include "data/library/library_database.h"
#include "data/library/library_environment.h"
#include "data/library/library_service.h"
#include "tests/support/source_manager_fixture.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

// Folds the outcome of parse() into one string, so a table row can hold either a refusal message
// or "accepted". FormatError alone is caught: another exception type escapes and fails the test
// instead of passing for a refusal.
QString smartRefusal(const QString& text) {
  try {
    SongSmartPlaylist::parse(text);
  } catch (const FormatError& e) {
    return e.message();
  }
  return QStringLiteral("accepted");
}

// The body becomes the direct children of the root element, so each case spells out just the
// elements it is about. playlistFile() writes the same wrapper to disk.
QString smartDoc(const QString& body) {
  return "<?xml version=\"1.0\"?><smartplaylist type=\"songs\">" + body + "</smartplaylist>";
}

// The rules are identical, so their number is the one thing that can get the document refused: 32
// is kMaxRules and passes, 33 is one too many.
QString smartRules(int n) {
  QString rules;
  for (int i = 0; i < n; ++i)
    rules += "<rule field=\"title\" operator=\"contains\"><value>a</value></rule>";
  return rules;
}

TEST(SongSmartPlaylistParse, RefusesWhatThePlaylistCannotSay) {
  const QString rule = "<rule field=\"title\" operator=\"is\"><value>x</value></rule>";
  struct Case {
    QString text;
    QString answer;
  };
  // Several rows sit on an edge. 65537 spaces are one above kMaxBytes, and limit is refused at 0
  // and at 201. Spaces around "one" are accepted but "ONE" is not, so the word is trimmed and
  // still case-sensitive. The row with both a bad match and a group element expects the match
  // message, so that error wins over the later unknown element.
  const std::vector<Case> cases = {
      {smartDoc(""), "accepted"},
      {QString(65537, QLatin1Char(' ')), "Invalid smart playlist document"},
      {"<!DOCTYPE smartplaylist><smartplaylist type=\"songs\"/>",
       "Invalid smart playlist document"},
      {smartDoc("<!ENTITY x \"y\">"), "Invalid smart playlist document"},
      {"<smartplaylist type=\"videos\"/>", "Only song smart playlists are supported"},
      {"<playlist type=\"songs\"/>", "Only song smart playlists are supported"},
      {smartDoc("<match> one </match>"), "accepted"},
      {smartDoc("<match>ONE</match>"), "Unsupported smart playlist match"},
      {smartDoc("<match>any</match><group/>"), "Unsupported smart playlist match"},
      {smartDoc("<group/>"), "Unsupported smart playlist element"},
      {smartDoc("<name>Mine</name>" + rule), "accepted"},
      {smartDoc("<rule field=\"genre\" operator=\"is\"><value>x</value></rule>"),
       "Unsupported smart playlist rule"},
      {smartDoc("<rule operator=\"is\"><value>x</value></rule>"),
       "Unsupported smart playlist rule"},
      {smartDoc("<rule field=\"title\" operator=\"like\"><value>x</value></rule>"),
       "Unsupported smart playlist rule"},
      {smartDoc("<rule field=\"title\" operator=\"is\"><value>x</value><value>y</value></rule>"),
       "Unsupported smart playlist rule"},
      {smartDoc("<rule field=\"title\" operator=\"is\"/>"), "Unsupported smart playlist rule"},
      {smartDoc(smartRules(32)), "accepted"},
      {smartDoc(smartRules(33)), "Unsupported smart playlist rule"},
      {smartDoc("<order direction=\"descending\">filename</order><limit> 5 </limit>"), "accepted"},
      {smartDoc("<order>year</order>"), "Unsupported smart playlist ordering or limit"},
      {smartDoc("<order direction=\"down\">title</order>"),
       "Unsupported smart playlist ordering or limit"},
      {smartDoc("<limit>0</limit>"), "Unsupported smart playlist ordering or limit"},
      {smartDoc("<limit>201</limit>"), "Unsupported smart playlist ordering or limit"},
      {smartDoc("<limit>ten</limit>"), "Unsupported smart playlist ordering or limit"},
  };
  // The printed text is cut to 120 characters because the size row alone would put 65537 into the
  // failure output.
  for (const Case& c : cases)
    EXPECT_EQ(smartRefusal(c.text), c.answer) << c.text.left(120).toStdString();
  // Text that is not XML gets the reader's own error.
  EXPECT_NE(smartRefusal("<smartplaylist type=\"songs\">"), "accepted");

  // Sets each setting to something other than its default, so a value that parse() dropped would
  // show up as the default in the checks below. The nested b element tests that text is gathered
  // across child elements.
  const auto parsed = SongSmartPlaylist::parse(smartDoc(
      "<match> one </match><order direction=\"descending\">filename</order>"
      "<limit>5</limit><rule field=\"path\" operator=\"endswith\"><value> A<b>B</b></value>"
      "</rule>"));
  EXPECT_TRUE(parsed.matchOne);
  EXPECT_EQ(parsed.order, "filename");
  EXPECT_TRUE(parsed.descending);
  EXPECT_EQ(parsed.limit, 5);
  ASSERT_EQ(parsed.rules.size(), 1);
  EXPECT_EQ(parsed.rules[0].value, " ab");  // all the text inside, not trimmed, lowercased
}

TEST(SongSmartPlaylistParse, RulesMatchCaseBlindAndBySong) {
  // "is" compares the whole title, so one extra letter in "Blue Songs" is enough to fail, while a
  // difference in case is not.
  const auto is = SongSmartPlaylist::parse(
      smartDoc("<rule field=\"title\" operator=\"is\"><value>Blue Song</value></rule>"));
  EXPECT_TRUE(is.matches("BLUE song", "x.mp3", "/x.mp3"));
  EXPECT_FALSE(is.matches("Blue Songs", "x.mp3", "/x.mp3"));
  // The leading space belongs to the value: "blue song" does not start with " blue".
  const auto spaced = SongSmartPlaylist::parse(
      smartDoc("<rule field=\"title\" operator=\"startswith\"><value> blue</value></rule>"));
  EXPECT_FALSE(spaced.matches("Blue Song", "x.mp3", "/x.mp3"));
  // With match set to one, a single fitting rule is enough. The first call passes by its file name
  // alone, the second by its path alone ("/Live/" is compared in lowercase), and the third fits
  // neither rule. The path rule reads the third argument, the item id.
  const auto any = SongSmartPlaylist::parse(smartDoc(
      "<match>one</match><rule field=\"filename\" operator=\"endswith\"><value>.flac</value></rule>"
      "<rule field=\"path\" operator=\"contains\"><value>/live/</value></rule>"));
  EXPECT_TRUE(any.matches("t", "a.FLAC", "/studio/a.flac"));
  EXPECT_TRUE(any.matches("t", "a.mp3", "/Live/a.mp3"));
  EXPECT_FALSE(any.matches("t", "a.mp3", "/studio/a.mp3"));
  EXPECT_TRUE(isSongFileName("Song.MP3"));
  EXPECT_TRUE(isSongFileName("mp3"));
  EXPECT_FALSE(isSongFileName("Film.mkv"));
}

// A stream around another whose release is logged.
std::shared_ptr<PlayableStream> loggedSmartStream(std::shared_ptr<PlayableStream> inner,
                                                  QStringList* log, QString name,
                                                  std::optional<QUrl> uri = std::nullopt) {
  // Release is logged before it is passed on to the inner stream. The callback holds the inner
  // stream by shared pointer, which keeps it alive as long as the wrapper can still release it;
  // the log is a plain pointer and must outlive the wrapper.
  return PlayableStream::create(uri.value_or(inner->uri()), {},
                                [inner, log, name]() -> QCoro::Task<void> {
                                  *log << "release " + name;
                                  return inner->release();
                                });
}

class SongSmartPlaylistLibraryTest : public test::SourceManagerTest {
 protected:
  void SetUp() override {
    SourceManagerTest::SetUp();
    // The files are not made in alphabetical order, so a playlist sorted by file name cannot come
    // out right just by following creation order. There are five of them, one more than the limit
    // of 4 used below.
    for (const char* name : {"bravo.mp3", "alpha.flac", "charlie.ogg", "delta.wav", "echo.m4a"}) {
      ASSERT_EQ(test::runProgram("ffmpeg",
                                 {"-v", "error", "-f", "lavfi", "-i",
                                  "sine=frequency=440:duration=0.2", "-y", folder() + "/" + name}),
                0)
          << name;
    }
    // The film lies among the songs to show that the playlist leaves out a version whose extension
    // is not an audio one.
    ASSERT_EQ(test::runProgram("ffmpeg",
                               {"-v", "error", "-f", "lavfi", "-i", "color=size=32x32:duration=0.2",
                                "-c:v", "mpeg4", "-y", folder() + "/film.mkv"}),
              0);
    sources = manager(false);
    LibraryService::OpenOptions options;
    options.directory = dir_.path();
    options.watchExternalChanges = false;
    library = test::run(LibraryService::open(options));
    scanner = new LibraryScanner(*library);
    test::run(sources->load());
    scanner->followSources(*sources);
    test::run(sources->save(local("music"), QString()));
    // The id "music" is the one given to the source saved just before, and the scan needs the file
    // source id that this call returns.
    const QString fileSource =
        test::run(scanner->addFileSourceAsync("music", "Music", std::nullopt));
    test::run(scanner->scan(fileSource, sources.get()));
    QDir().mkpath(tempRoot());
  }
  void TearDown() override {
    library->close();
    test::run(sources->dispose());
  }
  // A root inside the fixture's own directory keeps playlists of other processes, which may lie in
  // the system's temporary directory, out of what folders() counts.
  QString tempRoot() const { return dir_.path() + "/tmp"; }
  // Each call overwrites the same songs.xsp. The QFile is destroyed on return, which flushes and
  // closes it, so the text is on disk before a caller opens the address.
  QUrl playlistFile(const QString& body) {
    const QString path = dir_.path() + "/songs.xsp";
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(smartDoc(body).toUtf8());
    return QUrl::fromLocalFile(path);
  }
  SongSmartPlaylistOptions options() {
    SongSmartPlaylistOptions o;
    o.tempRoot = tempRoot();
    return o;
  }
  // An empty list after a release or a failure means that no playlist folder was left behind.
  QStringList folders() const {
    return QDir(tempRoot()).entryList({"cdl-smart-playlist-*"}, QDir::Dirs);
  }

  // Members are destroyed in reverse order, so the library goes before the source manager.
  std::unique_ptr<SourceManager> sources;
  std::unique_ptr<LibraryService> library;
  LibraryScanner* scanner = nullptr;
};

TEST_F(SongSmartPlaylistLibraryTest, WritesAPrivateM3uThatMpvPlaysAndReleasesItOnce) {
  // Left by a process that has ended; one of a process that still runs stays.
  const QString stale = tempRoot() + "/cdl-smart-playlist-999999999-dead01";
  // The process id stands between the prefix and the last dash. The parent of the test process
  // serves as an owner that is still running and is not the test itself.
  const QString live =
      tempRoot() + "/cdl-smart-playlist-" + QString::number(::getppid()) + "-live01";
  QDir().mkpath(stale);
  QDir().mkpath(live);

  auto stream =
      test::run(openSongSmartPlaylist(playlistFile("<order>filename</order><limit>4</limit>"),
                                      library.get(), sources.get(), options()));
  EXPECT_FALSE(QFileInfo::exists(stale));
  EXPECT_TRUE(QFileInfo::exists(live));
  // Opening leaves this folder alone, so it is removed by hand; otherwise the last check, that no
  // folder remains, would fail.
  QDir(live).removeRecursively();

  ASSERT_TRUE(stream->uri().isLocalFile());
  const QString m3u = stream->uri().toLocalFile();
  EXPECT_EQ(QFileInfo(m3u).fileName(), "songs.m3u");
  const QString folder = QFileInfo(m3u).path();
  EXPECT_TRUE(QFileInfo(folder).fileName().startsWith("cdl-smart-playlist-"));
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
  // st_mode also holds the file type, so the mask keeps the permission bits alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(QFile::encodeName(m3u).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  QFile file(m3u);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // Splitting keeps the empty piece after the final newline, which makes six lines: the header,
  // four songs and one empty string.
  const QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
  // The film is no song; by file name, the first four.
  ASSERT_EQ(lines.size(), 6) << lines.join("|").toStdString();
  EXPECT_EQ(lines[0], "#EXTM3U");
  EXPECT_TRUE(lines[1].endsWith("/alpha.flac")) << lines[1].toStdString();
  EXPECT_TRUE(lines[2].endsWith("/bravo.mp3"));
  EXPECT_TRUE(lines[3].endsWith("/charlie.ogg"));
  EXPECT_TRUE(lines[4].endsWith("/delta.wav"));
  EXPECT_EQ(lines[5], "");

  // mpv takes it as a playlist of four entries.
  QProcess mpv;
  // Skipping the user's configuration and using null outputs lets mpv run the same way on a
  // machine without sound or display. The info level is needed for the "Playing: " lines counted
  // below.
  mpv.start("mpv", {"--no-config", "--ao=null", "--vo=null", "--msg-level=all=info", m3u});
  ASSERT_TRUE(mpv.waitForStarted());
  ASSERT_TRUE(test::waitUntil([&] { return mpv.state() == QProcess::NotRunning; }, 60000));
  const QString out = QString::fromUtf8(mpv.readAllStandardOutput() + mpv.readAllStandardError());
  EXPECT_EQ(mpv.exitCode(), 0) << out.toStdString();
  EXPECT_EQ(out.count("Playing: "), 4) << out.toStdString();
  EXPECT_TRUE(out.contains("alpha.flac")) << out.toStdString();

  test::run(stream->release());
  EXPECT_FALSE(QFileInfo::exists(folder));
  // A second release must go through quietly although the folder is already gone.
  test::run(stream->release());
  EXPECT_TRUE(folders().isEmpty());
}

TEST_F(SongSmartPlaylistLibraryTest, AFailingThirdSongReleasesTheOpenedOnesAndLeavesNoFolder) {
  // Two ways for the third song to fail: first its opening throws, then it opens but has an smb
  // address. The first run has two streams to release, the second has three.
  for (const bool protocol : {false, true}) {
    QStringList log;
    int opened = 0;
    auto o = options();
    SourceManager* manager = sources.get();
    o.open = [&log, &opened, manager, protocol](ResourceRef ref) {
      // The inner lambda is the coroutine and captures nothing. Its arguments are copied into the
      // coroutine frame, while captures would live in the lambda object, which can be gone when
      // the coroutine resumes.
      return [](SourceManager* m, ResourceRef r, QStringList* l, int n,
                bool smb) -> QCoro::Task<std::shared_ptr<PlayableStream>> {
        PlaybackLauncher launcher(*m);
        QCoro::Task<std::shared_ptr<PlayableStream>> opening = launcher.open(r);
        auto inner = co_await std::move(opening);
        // No wrapper exists yet for this stream, so nobody else would release it once the
        // exception is thrown.
        if (n == 3 && !smb) {
          QCoro::Task<void> releasing = inner->release();
          co_await std::move(releasing);
          throw std::runtime_error("the share went away");
        }
        std::optional<QUrl> uri;
        // Just the address is swapped; the stream behind it is real and is still released through
        // the wrapper as "release 3".
        if (n == 3) uri = QUrl("smb://nas/music/" + QFileInfo(r.id).fileName());
        // The count was passed by value at the call, so each log entry keeps the number of its own
        // song.
        co_return loggedSmartStream(inner, l, QString::number(n), uri);
      }(manager, ref, &log, ++opened, protocol);
    };
    try {
      test::run(openSongSmartPlaylist(playlistFile("<order>filename</order>"), library.get(),
                                      sources.get(), o));
      ADD_FAILURE() << "opened";
    } catch (const FormatError& e) {
      // The flag tells which run this is, so the exception that belongs to the other run fails
      // here.
      EXPECT_TRUE(protocol);
      EXPECT_EQ(e.message(), "Unsupported smart playlist media protocol");
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(protocol);
      EXPECT_STREQ(e.what(), "the share went away");
    }
    // Sorted because the order in which songs are released is not part of what is checked.
    log.sort();
    const QStringList expected = protocol ? QStringList{"release 1", "release 2", "release 3"}
                                          : QStringList{"release 1", "release 2"};
    EXPECT_EQ(log, expected) << protocol;
    // Five songs match, so a count of 3 shows that opening stops at the first failure and that an
    // address is checked before the next song is opened.
    EXPECT_EQ(opened, 3);
    EXPECT_TRUE(folders().isEmpty());
  }
}

TEST_F(SongSmartPlaylistLibraryTest, RefusesALibraryWithoutMatchingAudio) {
  try {
    // The document itself is valid; the refusal comes from no file name starting with "zulu".
    test::run(openSongSmartPlaylist(
        playlistFile("<rule field=\"filename\" operator=\"startswith\"><value>zulu</value></rule>"),
        library.get(), sources.get(), options()));
    ADD_FAILURE() << "opened";
  } catch (const FormatError& e) {
    EXPECT_EQ(e.message(), "Smart playlist has no matching library audio");
  }
  // Too large a file is refused before it is read as XML.
  const QString big = dir_.path() + "/big.xsp";
  QFile file(big);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(QByteArray(65537, ' '));
  // Closing flushes the bytes, so the size is right when the file is opened below.
  file.close();
  try {
    test::run(
        openSongSmartPlaylist(QUrl::fromLocalFile(big), library.get(), sources.get(), options()));
    ADD_FAILURE() << "opened";
  } catch (const FormatError& e) {
    // The message differs from the one parse() gives for 65537 characters, which shows that the
    // file's size is checked on its own first.
    EXPECT_EQ(e.message(), "Smart playlist is too large");
  }
  EXPECT_TRUE(folders().isEmpty());
}

}  // namespace
}  // namespace cdl

namespace cdl {
namespace {

// A library of `count` FLAC songs written straight into fresh databases.
std::unique_ptr<LibraryService> smartSongLibrary(const QString& folder, int count) {
  {
    // Both database handles live in this inner block, so they are destroyed before LibraryService
    // opens the same folder.
    auto library = LibraryDatabase::openPath(QDir(folder).filePath("library.sqlite3"));
    LibraryDatabase::initialize(library, false);
    auto configuration = openConfigurationIn(folder);
    ensureSyncStoreTables(configuration);
    configuration.exec(
        "INSERT INTO file_sources(id,source_id,root,name,enabled,created) VALUES "
        "('fs','conn',NULL,'Music',1,1)");
    library.exec("BEGIN");
    // Each statement reads the rows written by an earlier one, so their order matters. For k = 1
    // this gives the item m000001 titled "Song 1", the resource r000001 and the path
    // /music/m000001.flac. The evidence rows name the file source 'fs' inserted above.
    library.exec(
        QStringLiteral("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k+1 FROM n WHERE k<%1) "
                       "INSERT INTO media(id,title) SELECT printf('m%06d',k),'Song '||k FROM n;"
                       "INSERT INTO memberships(media_id,added_at) SELECT id,1000+rowid FROM media;"
                       "INSERT INTO resources(id,media_id,source,item,name) SELECT "
                       "'r'||substr(id,2),id,'conn','/music/'||id||'.flac',id||'.flac' FROM media;"
                       "INSERT INTO resource_locators(source,item,resource_id) SELECT "
                       "source,item,id FROM resources;"
                       "INSERT INTO evidence(file_source_id,resource_id,seen,available) SELECT "
                       "'fs',id,'b',1 FROM resources;")
            .arg(count)
            .toStdString());
    library.exec("COMMIT");
  }
  LibraryService::OpenOptions options;
  options.directory = folder;
  options.watchExternalChanges = false;
  return test::run(LibraryService::open(options));
}

TEST(SongSmartPlaylistWalk,
     ReadsNineteenThousandNineHundredNinetyNineItemsAndRefusesTwentyThousand) {
  // Without rules every song matches, so the size of the result equals the number of items walked.
  const auto playlist = SongSmartPlaylist::parse(smartDoc(""));
  QTemporaryDir full = test::makeTempDir();
  // Exactly 20000 items are already refused; the 19999 below are the most that can be read.
  auto twenty = smartSongLibrary(full.path(), 20000);
  try {
    test::run(collectSongSmartPlaylist(playlist, twenty.get()));
    ADD_FAILURE() << "read a library of 20000 items";
  } catch (const FormatError& e) {
    EXPECT_EQ(e.message(), "Smart playlist library query exceeds 20000 items");
  }
  twenty->close();
  QTemporaryDir less = test::makeTempDir();
  auto almost = smartSongLibrary(less.path(), 19999);
  const auto found = test::run(collectSongSmartPlaylist(playlist, almost.get()));
  // The playlist's default limit is 200, yet all 19999 songs come back: collecting does not apply
  // the limit.
  EXPECT_EQ(found.size(), 19999);
  // By title, compared as lowercased character codes.
  EXPECT_EQ(found.first().title, "Song 1");
  // "song 1" is a prefix of "song 10" and sorts right before it; "song 2" comes much later, since
  // digits are compared as characters and not as numbers.
  EXPECT_EQ(found[1].title, "Song 10");
  almost->close();
}

}  // namespace
}  // namespace cdl
