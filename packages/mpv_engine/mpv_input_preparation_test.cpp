/*
 * Checks how a media address becomes the target libmpv opens and the properties set for it. The
 * tests write small files into a temporary directory, wait for the answer through run, then
 * compare the target and single properties. The files hold only the bytes a decision depends on,
 * not playable media. The recurring question is whether FFmpeg may use its file protocol, which
 * allowsLocalFiles reads from the property list.
 */
#include "packages/mpv_engine/mpv_input_preparation.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "packages/mpv_engine/mpv_names.h"
#include "packages/playback/media_input_error.h"
#include "tests/support/test_support.h"

using namespace cdl::media;
using cdl::test::run;

namespace {

namespace property = mpv::property;

// Returns the first entry with this name, compared as text. The recorded failure is what tells an
// absent property from an empty one, since the string returned for it also compares equal to "".
QString valueOf(const QList<std::pair<QByteArray, QString>>& properties, const char* name) {
  for (const auto& [key, value] : properties) {
    if (key == name) return value;
  }
  ADD_FAILURE() << "no " << name;
  return {};
}

// Looks for "file" as a whole element of the whitelist: [file,http] gives true, [http,tcp] gives
// false. Without a whitelist the expectation fails and the empty capture gives false.
bool allowsLocalFiles(const QList<std::pair<QByteArray, QString>>& properties) {
  // The brackets keep the commas inside the list apart from those that separate options in
  // libmpv's key=value lists.
  static const QRegularExpression list(QStringLiteral("protocol_whitelist=\\[([^\\]]*)\\]"));
  const auto m = list.match(valueOf(properties, property::kDemuxerLavfOptions));
  EXPECT_TRUE(m.hasMatch());
  return m.captured(1).split(',').contains("file");
}

// QFile does not create directories, so the parents are made first. ASSERT_TRUE needs a void
// function and leaves only this one; the calling test goes on. The file is closed, and so flushed,
// on return.
void writeInput(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

}  // namespace

TEST(MpvInputProperties, ChosenByExtensionInTheOrderTheyAreSet) {
  struct Case {
    const char* extension;
    bool local;
    const char* format;
    const char* probe;
    const char* hrSeek;
    const char* unsafePlaylists;
    // True unless a row says otherwise, so only the rows for playlists served by a source name it.
    bool localPlaylist = true;
  };
  // An empty format leaves detection to FFmpeg. Unsafe playlist loading follows localPlaylist and
  // not local: m3u with local false still gets "yes" in the first of its two rows and "no" in the
  // second.
  const Case cases[] = {
      {"mkv", true, "", "auto", "default", "no"},
      {"nsf", true, "libgme", "auto", "default", "no"},
      {"dtshd", true, "dts", "auto", "default", "no"},
      {"thd", false, "truehd", "auto", "default", "no"},
      {"mp4", false, "", "yes", "default", "no"},
      {"ape", true, "", "auto", "yes", "no"},
      {"m3u", false, "", "auto", "default", "yes"},
      {"pls", true, "", "auto", "default", "yes"},
      // Served by a source through the gateway: its entries must not reach local files.
      {"m3u", false, "", "auto", "default", "no", false},
      {"pls", false, "", "auto", "default", "no", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension);
    const auto properties =
        mpvInputProperties(c.extension, c.local, MpvInputTuning{}, c.localPlaylist);
    // The names are compared as one list, so a missing, additional or reordered property fails
    // here before the values are looked at.
    QList<QByteArray> names;
    for (const auto& entry : properties) names << entry.first;
    EXPECT_EQ(names,
              (QList<QByteArray>{property::kDemuxerLavfFormat, property::kDemuxerLavfProbeInfo,
                                 property::kHrSeek, property::kHrSeekDemuxerOffset,
                                 property::kLoadUnsafePlaylists, property::kDemuxerLavfOptions}));
    EXPECT_EQ(valueOf(properties, property::kDemuxerLavfFormat), c.format);
    EXPECT_EQ(valueOf(properties, property::kDemuxerLavfProbeInfo), c.probe);
    EXPECT_EQ(valueOf(properties, property::kHrSeek), c.hrSeek);
    EXPECT_EQ(valueOf(properties, property::kHrSeekDemuxerOffset), "0");
    EXPECT_EQ(valueOf(properties, property::kLoadUnsafePlaylists), c.unsafePlaylists);
    EXPECT_EQ(allowsLocalFiles(properties), c.local);
  }
  // A value given in the tuning wins over the one chosen by extension: mp4 would get probe info
  // "yes" and offset "0", but gets "no" and "2".
  const auto tuned = mpvInputProperties(
      "mp4", true, MpvInputTuning{QStringLiteral("no"), QStringLiteral("2")}, true);
  EXPECT_EQ(valueOf(tuned, property::kDemuxerLavfProbeInfo), "no");
  EXPECT_EQ(valueOf(tuned, property::kHrSeekDemuxerOffset), "2");
}

TEST(MpvInputPreparation, TargetsForPlainInputsDiscsAndSplitVolumes) {
  const QTemporaryDir dir = cdl::test::makeTempDir();
  const QString root = dir.path();
  writeInput(root + "/film.mkv", "x");
  writeInput(root + "/Disc/VIDEO_TS/VTS_01_0.IFO", "x");
  // The disc marker begins at byte 40000, so a look at the first bytes alone would miss it. The
  // extension does not decide: data.iso below has no marker and stays a plain path.
  writeInput(root + "/dvd.iso", QByteArray(40000, '\0') + "VIDEO_TS" + QByteArray(100, '\0'));
  writeInput(root + "/data.iso", QByteArray(4096, 'z'));
  // A first volume without a second beside it is played as an ordinary file; split.mkv has both
  // volumes and is joined.
  writeInput(root + "/lone.mkv.001", "x");
  writeInput(root + "/split.mkv.001", "ab");
  writeInput(root + "/split.mkv.002", "cd");

  struct Case {
    QUrl uri;
    QString target;
    bool local;
  };
  const Case cases[] = {
      {QUrl::fromLocalFile(root + "/film.mkv"), root + "/film.mkv", true},
      {QUrl("https://example.test/film.mkv"), "https://example.test/film.mkv", false},
      {QUrl("bluray://" + root + "/Disc"), "bluray://longest/" + root + "/Disc", true},
      {QUrl::fromLocalFile(root + "/Disc/VIDEO_TS/VTS_01_0.IFO"), "dvd://longest/" + root + "/Disc",
       true},
      {QUrl::fromLocalFile(root + "/dvd.iso"), "dvd://longest/" + root + "/dvd.iso", true},
      {QUrl::fromLocalFile(root + "/data.iso"), root + "/data.iso", true},
      {QUrl::fromLocalFile(root + "/lone.mkv.001"), root + "/lone.mkv.001", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri.toString().toStdString());
    const MpvInput input = run(prepareMpvInput(c.uri, MpvInputTuning{}));
    EXPECT_EQ(input.target, c.target);
    EXPECT_EQ(allowsLocalFiles(input.properties), c.local);
    EXPECT_FALSE(input.server);
    EXPECT_FALSE(input.convertedAudio);
  }

  // Served over loopback: FFmpeg may not open local files for it.
  MpvInput split =
      run(prepareMpvInput(QUrl::fromLocalFile(root + "/split.mkv.001"), MpvInputTuning{}));
  // An assertion, because the next lines dereference the server.
  ASSERT_TRUE(split.server);
  EXPECT_EQ(split.target, split.server->address().toString());
  EXPECT_TRUE(split.target.startsWith("http://127.0.0.1:")) << split.target.toStdString();
  EXPECT_FALSE(allowsLocalFiles(split.properties));
  // Closed while the volumes still exist: the temporary directory is removed only when the test
  // returns.
  run(split.server->close());
}

TEST(MpvInputPreparation, PointerFilesAreFollowedAndProtectedAudiobooksRefused) {
  const QTemporaryDir dir = cdl::test::makeTempDir();
  const QString root = dir.path();
  // The address is found behind a byte order mark, a comment, a blank line, surrounding spaces and
  // CRLF line ends.
  writeInput(root + "/remote.strm",
             "\xEF\xBB\xBF# comment\r\n\r\n  https://example.test/film.mkv  \r\n");
  // The entity is decoded and the relative reference is resolved against the pointer's own folder,
  // giving sub/a&b.mkv there. That file is never created, so its existence is not required.
  writeInput(root + "/list.asx", "<asx><entry><ref href=\"sub/a&amp;b.mkv\"/></entry></asx>");
  // The byte FF cannot occur in UTF-8, so the readable address after it is not used either.
  writeInput(root + "/broken.strm", "\xFF\xFE https://example.test/x.mkv");
  writeInput(root + "/empty.strm", "# nothing\n");
  // An ftyp atom with the "aaxc" brand marks a protected audiobook; "M4A " does not.
  writeInput(root + "/locked.aax",
             QByteArray::fromHex("00000010") + "ftypaaxc" + QByteArray(4, '\0'));
  writeInput(root + "/open.aax",
             QByteArray::fromHex("00000010") + "ftypM4A " + QByteArray(4, '\0'));

  const auto local = [&](const QString& name) { return QUrl::fromLocalFile(root + "/" + name); };
  EXPECT_EQ(run(resolveMpvInput(local("remote.strm"))), QUrl("https://example.test/film.mkv"));
  EXPECT_EQ(run(resolveMpvInput(local("list.asx"))), local("sub/a&b.mkv"));
  // Not UTF-8, no address in it, or unreadable: the pointer itself goes to the player.
  for (const char* name : {"broken.strm", "empty.strm", "missing.strm", "open.aax"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run(resolveMpvInput(local(name))), local(name));
  }
  // A remote pointer is not fetched here.
  EXPECT_EQ(run(resolveMpvInput(QUrl("https://example.test/list.strm"))),
            QUrl("https://example.test/list.strm"));

  // The exception is caught by hand because its problem is checked as well as its type.
  try {
    run(resolveMpvInput(local("locked.aax")));
    ADD_FAILURE() << "the protected audiobook was not refused";
  } catch (const cdl::playback::MediaInputUnsupported& e) {
    EXPECT_EQ(e.problem(), cdl::playback::MediaInputProblem::protectedAudio);
  }
}

// A local playlist is judged by what it points at: one remote entry and FFmpeg may not open local
// files for any of them.
TEST(MpvInputPreparation, LocalPlaylistsAllowLocalFilesOnlyWhenEveryEntryIsLocal) {
  const QTemporaryDir dir = cdl::test::makeTempDir();
  const QString root = dir.path();
  struct Case {
    const char* name;
    QByteArray text;
    bool local;
  };
  // One remote entry decides for the whole list, and the scheme counts in capitals too. In a pls
  // file only the File entries count, not an address in a title. In keyed.m3u8 the address inside
  // the key tag is enough, although the segment is local.
  const Case cases[] = {
      {"live.m3u", "#EXTM3U\n#EXTINF:-1,Live\nhttps://example.test/live.m3u8\n", false},
      {"mixed.m3u", "film.mkv\r\n/media/other.mkv\r\nHTTP://example.test/x.ts\r\n", false},
      {"files.m3u", "#EXTM3U\nfilm.mkv\n/media/other.mkv\nfile:///media/third.mkv\n", true},
      {"radio.pls", "[playlist]\nFile1=https://example.test/stream\nTitle1=x\n", false},
      {"local.pls", "[playlist]\nFile1=/media/film.mkv\nTitle1=https://not.an/entry\n", true},
      {"keyed.m3u8", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"https://example.test/k\"\na.ts\n",
       false},
      {"segments.m3u8", "#EXTM3U\n#EXTINF:10,\na.ts\n#EXTINF:10,\nb.ts\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeInput(root + "/" + c.name, c.text);
    const MpvInput input =
        run(prepareMpvInput(QUrl::fromLocalFile(root + "/" + c.name), MpvInputTuning{}));
    // The playlist itself is still handed over by its path; what its entries change is the
    // whitelist.
    EXPECT_EQ(input.target, root + "/" + c.name);
    EXPECT_EQ(allowsLocalFiles(input.properties), c.local);
  }
  // What cannot be read is not trusted with local files.
  EXPECT_FALSE(allowsLocalFiles(
      run(prepareMpvInput(QUrl::fromLocalFile(root + "/missing.m3u"), MpvInputTuning{}))
          .properties));
}

// A playlist that a source serves through a loopback server is the peer's text: its entries get
// neither unsafe playlist loading nor FFmpeg's file protocol, whatever they name.
TEST(MpvInputPreparation, PlaylistsFromSourcesNeverReachLocalFiles) {
  // The first two addresses are on this machine, yet count as remote like the third. The test
  // starts no server for them.
  for (const char* address :
       {"http://127.0.0.1:40000/0123abcd/list.m3u", "http://127.0.0.1:40000/0123abcd/radio.pls",
        "https://example.test/list.m3u"}) {
    SCOPED_TRACE(address);
    const MpvInput input = run(prepareMpvInput(QUrl(address), MpvInputTuning{}));
    EXPECT_EQ(valueOf(input.properties, property::kLoadUnsafePlaylists), "no");
    EXPECT_FALSE(allowsLocalFiles(input.properties));
  }
}
