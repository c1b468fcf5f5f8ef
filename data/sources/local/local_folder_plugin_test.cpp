/*
 * Tests the local folder plugin on a real temporary tree with links, pipes and disc layouts, and
 * the paging classes on made-up entries. The fixture builds the tree afresh for each test, list()
 * drives browse(), and expectError() checks a refusal's code and text. Plugins made with
 * background true do the same work on worker threads and are disposed of at the end. Several tests
 * change files between two pages to tell a kept listing from a fresh one, so the order of writes
 * and listings in them matters.
 */
#include "data/sources/local/local_folder_plugin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QTemporaryDir>

#include "data/sources/common/directory_worker.h"
#include "data/sources/common/file_source_texts.h"
#include "data/sources/local/local_file_system.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/qt_printers.h"
#include "tests/support/test_support.h"

namespace cdl::sources {
namespace {

// Makes missing parent folders and replaces an existing file. ASSERT returns from this helper
// alone, so after a failed open the calling test is marked failed but runs on.
void writeLocalFile(const QString& path, const QByteArray& bytes = "x") {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
  f.write(bytes);
}

void makeDir(const QString& path) { ASSERT_TRUE(QDir().mkpath(path)); }

// Exactly the five members discDirectoryUri() asks for. Taking one away makes the folder an
// ordinary one, which Partial relies on.
void makeBluray(const QString& movie) {
  writeLocalFile(movie + "/BDMV/index.bdmv");
  writeLocalFile(movie + "/BDMV/MovieObject.bdmv");
  makeDir(movie + "/BDMV/PLAYLIST");
  makeDir(movie + "/BDMV/CLIPINF");
  makeDir(movie + "/BDMV/STREAM");
}

// The four files that mark a DVD, all directly in VIDEO_TS; their content is not looked at, so one
// byte each will do.
void makeDvd(const QString& movie) {
  for (const char* name : {"VIDEO_TS.IFO", "VIDEO_TS.BUP", "VTS_01_0.IFO", "VTS_01_1.VOB"}) {
    writeLocalFile(movie + "/VIDEO_TS/" + name);
  }
}

// For refusals that come as a PluginException. The text is compared through fileText(), so a
// change of wording does not break the tests, and none of these refusals may be marked as worth
// retrying. Failures of the file system itself come as FileSystemError and are checked with
// EXPECT_THROW instead.
void expectError(const std::function<void()>& fn, const char* code, FileText text) {
  const PluginException e = test::pluginError(fn);
  EXPECT_EQ(e.code().toStdString(), code);
  EXPECT_EQ(e.message(), fileText(text));
  EXPECT_FALSE(e.retryable());
}

// The root holds one example of each case a listing has to decide. Of its 16 children 12 are
// listed, and tests below count on that number, so a file added to the root here changes their
// expected results.
class LocalFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    root = tmp.path() + "/root";
    outside = tmp.path() + "/outside";
    writeLocalFile(outside + "/secret.nfo", "outside");
    writeLocalFile(root + "/b.mkv", "12345");
    writeLocalFile(root + "/A.mkv", "1");
    writeLocalFile(root + "/c.nfo", "<movie/>");
    writeLocalFile(root + "/poster.JPG", QByteArray(1000, 'p'));
    writeLocalFile(root + "/.hidden.mkv");
    writeLocalFile(root + "/zeta/inner.mkv");
    writeLocalFile(root + "/Films/x.mkv");
    writeLocalFile(root + "/Extras/e.mkv");
    makeBluray(root + "/Movie");
    makeDvd(root + "/Dvd");
    // The layout is complete, so this is taken for a disc, but the link put into STREAM makes
    // disc() refuse it. The listing then leaves the folder out altogether instead of showing it as
    // a plain folder.
    makeBluray(root + "/BrokenDisc");
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(),
                        QFile::encodeName(root + "/BrokenDisc/BDMV/STREAM/out").constData()),
              0);
    makeBluray(root + "/Partial");
    // One of the five members is gone, so Partial must list as an ordinary folder.
    QDir(root + "/Partial/BDMV/STREAM").removeRecursively();
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(),
                        QFile::encodeName(root + "/link_out").constData()),
              0);
    // A relative target counts from the link's own folder, so this leads to Films inside the root.
    ASSERT_EQ(::symlink("Films", QFile::encodeName(root + "/link_in").constData()), 0);
    // A control character is still valid UTF-8: the name survives the round trip in takeChild and
    // has to be listed.
    writeLocalFile(root + QString::fromUtf8("/ctl\x01name.mkv"));
    // A name whose bytes are not UTF-8.
    const QByteArray bad = QFile::encodeName(root) + "/bad\xff\xfe.mkv";
    // Opened by its raw bytes, since no QString encodes to this name.
    FILE* f = std::fopen(bad.constData(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    config.id = "local-1";
    config.kind = SourceKind::local;
    config.address = root;
  }

  // Unlinked by raw bytes as well: a clean-up that goes by QString names could not name this file
  // and might leave it and its folders behind.
  void TearDown() override { ::unlink((QFile::encodeName(root) + "/bad\xff\xfe.mkv").constData()); }

  // Without a parent the request is for the root. The call goes through browse(), so a background
  // plugin lists on its workers.
  BrowseResult list(LocalFolderPlugin& plugin, std::optional<QString> parent = {}, int offset = 0,
                    int limit = 200) {
    BrowseRequest request;
    if (parent) request.parent = ResourceRef{config.id, *parent};
    request.offset = offset;
    request.limit = limit;
    return test::run(plugin.browse(request, CallContext::forInstance(config.id)));
  }

  QStringList names(const BrowseResult& result) {
    QStringList out;
    for (const auto& e : result.entries) out << e.name;
    return out;
  }

  QTemporaryDir tmp = test::makeTempDir();
  QString root, outside;
  SourceConfig config;
};

// Four children of the root are missing from the expected names: link_in, link_out, the name that
// is not UTF-8, and BrokenDisc.
TEST_F(LocalFolderTest, ListsFoldersFirstByLowerCaseNameWithoutLinksAndWithDiscsAsOneEntry) {
  LocalFolderPlugin plugin(config, false);
  const BrowseResult result = list(plugin);
  // Disc entries are no folders, so they sort among the files.
  EXPECT_EQ(
      names(result),
      (QStringList{"Extras", "Films", "Partial", "zeta", ".hidden.mkv", "A.mkv", "b.mkv", "c.nfo",
                   QString::fromUtf8("ctl\x01name.mkv"), "Dvd", "Movie", "poster.JPG"}));
  // Twelve entries fit into the default limit of 200, so no page follows.
  EXPECT_FALSE(result.nextOffset.has_value());
  for (const auto& e : result.entries) {
    EXPECT_EQ(e.ref.instance, "local-1");
    // Ids are built on the resolved root, so this holds as long as no link lies on the way to the
    // temporary folder.
    EXPECT_EQ(e.ref.id, root + "/" + e.name);
    if (e.name == "Movie" || e.name == "Dvd") {
      EXPECT_TRUE(e.isDisc) << e.name.toStdString();
      EXPECT_FALSE(e.isFolder);
    } else if (e.name == "b.mkv") {
      // The length of "12345". browseHere() lists without asking for sizes, so where readdir tells
      // the type, this one was read for the returned page.
      EXPECT_EQ(e.size, 5);
    } else if (e.name == "Partial" || e.name == "Films") {
      EXPECT_TRUE(e.isFolder);
      EXPECT_FALSE(e.isDisc);
      EXPECT_FALSE(e.size.has_value());
    }
  }
  EXPECT_EQ(test::run(plugin.resolveAddress({config.id, root + "/Movie"},
                                            CallContext::forInstance(config.id))),
            QUrl::fromLocalFile(root + "/Movie").toString().replace(0, 4, "bluray"));
  // The BDMV folder itself carries the movie folder's address.
  EXPECT_EQ(discDirectoryUri(root + "/Movie/BDMV"), discDirectoryUri(root + "/Movie"));
  EXPECT_EQ(*discDirectoryUri(root + "/Dvd"),
            QUrl::fromLocalFile(root + "/Dvd").toString().replace(0, 4, "dvd"));
  EXPECT_FALSE(discDirectoryUri(root + "/Partial").has_value());
}

// A link that leads outside the folder is refused for playback as for listing and reading, on
// both paths of resolving; one that stays inside plays from its real target.
TEST_F(LocalFolderTest, PlayingALinkFollowsTheListingsRule) {
  writeLocalFile(outside + "/film.mkv", "outside");
  ASSERT_EQ(::symlink(QFile::encodeName(outside + "/film.mkv").constData(),
                      QFile::encodeName(root + "/film_out.mkv").constData()),
            0);
  // The link sits in Films, so the first ".." leads to the root and the second to the folder that
  // holds both root and outside.
  ASSERT_EQ(
      ::symlink("../../outside/film.mkv", QFile::encodeName(root + "/Films/rel.mkv").constData()),
      0);
  ASSERT_EQ(::symlink("b.mkv", QFile::encodeName(root + "/film_in.mkv").constData()), 0);
  // The worker must give the same codes and texts as the calling thread, so an error has to cross
  // over with both intact.
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "on the worker" : "here");
    auto plugin = std::make_shared<LocalFolderPlugin>(config, background);
    const CallContext ctx = CallContext::forInstance(config.id);
    EXPECT_FALSE(names(list(*plugin)).contains("film_out.mkv"));
    // Three ways out of the root: a link with an absolute target, one with a relative target, and
    // a link in the middle of the path with a plain file behind it.
    for (const QString& id :
         {root + "/film_out.mkv", root + "/Films/rel.mkv", root + "/link_out/film.mkv"}) {
      SCOPED_TRACE(id.toStdString());
      expectError([&] { test::run(plugin->resolveAddress({config.id, id}, ctx)); },
                  "permissionDenied", FileText::OutsideFolder);
      // resolve() gets its address from resolveAddress(), so the refusal must come through
      // unchanged and no stream is made.
      expectError([&] { test::run(plugin->resolve({{config.id, id}}, ctx)); }, "permissionDenied",
                  FileText::OutsideFolder);
    }
    // The address names b.mkv and not the link, because admit() hands back the resolved path.
    EXPECT_EQ(test::run(plugin->resolveAddress({config.id, root + "/film_in.mkv"}, ctx)),
              QUrl::fromLocalFile(root + "/b.mkv").toString(QUrl::FullyEncoded));
    // The same holds for a link in the middle of the path: link_in/x.mkv plays as Films/x.mkv.
    EXPECT_EQ(test::run(plugin->resolveAddress({config.id, root + "/link_in/x.mkv"}, ctx)),
              QUrl::fromLocalFile(root + "/Films/x.mkv").toString(QUrl::FullyEncoded));
    test::run(plugin->dispose());
  }
}

TEST_F(LocalFolderTest, RefusesWhatLiesOutsideTheRootOrTheScopes) {
  LocalFolderPlugin plugin(config, false);
  const CallContext ctx = CallContext::forInstance(config.id);
  auto read = [&](const QString& id) {
    return test::run(plugin.readAttachment({config.id, id}, ctx, 1 << 20));
  };
  expectError([&] { read(outside + "/secret.nfo"); }, "permissionDenied", FileText::OutsideFolder);
  expectError([&] { read(root + "/link_out/secret.nfo"); }, "permissionDenied",
              FileText::OutsideFolder);
  // This path begins with the root's own text, so comparing prefixes alone would let it pass.
  // admit() resolves the ".." first and then checks where the path really lies.
  expectError([&] { read(root + "/../outside/secret.nfo"); }, "permissionDenied",
              FileText::OutsideFolder);
  // The single call that opens a folder refuses the link without saying why, so browseHere() goes
  // on to admit(), which finds the target outside the root.
  expectError([&] { list(plugin, root + "/link_out"); }, "permissionDenied",
              FileText::OutsideFolder);
  expectError([&] { read(root + "/missing.nfo"); }, "notFound", FileText::DoesNotExist);
  // Cut at the NUL, the path would be the root, which exists. typeOf() answers Missing before the
  // file system is asked.
  expectError([&] { read(root + QString(QChar(0)) + "/c.nfo"); }, "notFound",
              FileText::DoesNotExist);
  // A name of 5000 characters is over the file system's limit. ENAMETOOLONG counts as missing, so
  // this is a plain notFound and no FileSystemError.
  expectError([&] { read(root + "/" + QString(5000, 'a') + ".nfo"); }, "notFound",
              FileText::DoesNotExist);
  // The file exists and may be read; it is the reference's instance that does not match the
  // plugin's.
  expectError(
      [&] {
        test::run(plugin.readAttachment({"other", root + "/c.nfo"}, ctx, 100));
      },
      "permissionDenied", FileText::NotThisSource);
  // Here the request names no folder, so the refusal rests on the call context's instance alone.
  expectError([&] { test::run(plugin.browse({}, CallContext::forInstance("other"))); },
              "permissionDenied", FileText::NotThisSource);

  SourceConfig scoped = config;
  // One scope is a folder directly below the root, the other lies a level deeper, so that Movie is
  // merely on the way to a scope.
  scoped.allowedPaths = {"Films", "Movie/BDMV"};
  LocalFolderPlugin scopedPlugin(scoped, false);
  // Movie stays reachable as the folder above a scope but is not a disc any more: a member of it
  // (the BDMV folder is fine, but nothing else may be outside) - here all members are in scope.
  EXPECT_EQ(names(list(scopedPlugin)), (QStringList{"Films", "Movie"}));
  EXPECT_TRUE(list(scopedPlugin).entries[1].isDisc);
  // This file is in Movie but not in Movie/BDMV, so the walk in disc() now meets a member outside
  // the scopes. browseHere() catches that refusal and drops Movie from the listing. The same
  // plugin sees the change because a first page is listed afresh.
  writeLocalFile(root + "/Movie/notes.txt");
  EXPECT_EQ(names(list(scopedPlugin)), (QStringList{"Films"}));
  // Inside the root but in no scope. The root is checked before the scopes, so OutsideScope shows
  // that the first check was passed.
  expectError(
      [&] {
        test::run(scopedPlugin.readAttachment({config.id, root + "/c.nfo"}, ctx, 100));
      },
      "permissionDenied", FileText::OutsideScope);
}

// A folder asked for in another form than a listing gives (a step of ".", "..", a trailing
// separator, a link inside the root) lists as its resolved form; one that leads out is refused.
TEST_F(LocalFolderTest, FoldersAskedForInAnotherFormListAsTheyResolve) {
  ASSERT_EQ(::symlink("Movie", QFile::encodeName(root + "/disc_link").constData()), 0);
  LocalFolderPlugin plugin(config, false);
  const BrowseResult plain = list(plugin, root + "/Films");
  ASSERT_EQ(plain.entries.size(), 1);
  // The first four forms are turned down by plainBelowRoot() for an empty, "." or ".." step. The
  // last one looks plain but does not open, as it is a link. All five end up in admit(), which
  // resolves them to Films.
  for (const QString& asked : {root + "/./Films", root + "/Films/", root + "/Films//",
                               root + "/Films/../Films", root + "/link_in"}) {
    SCOPED_TRACE(asked.toStdString());
    const BrowseResult result = list(plugin, asked);
    ASSERT_EQ(names(result), QStringList{"x.mkv"});
    // The id is built on the resolved folder, so the same file has one id whichever form was asked
    // for.
    EXPECT_EQ(result.entries[0].ref.id, root + "/Films/x.mkv");
    EXPECT_EQ(result.entries[0].size, plain.entries[0].size);
  }
  // A disc folder reached through a link lists its structure's folder, as its real path does.
  EXPECT_EQ(names(list(plugin, root + "/disc_link")), QStringList{"BDMV"});
  // discDirectoryUri() takes a folder named BDMV for the structure itself, so Movie's one child is
  // a disc in its own right.
  EXPECT_TRUE(list(plugin, root + "/disc_link").entries[0].isDisc);
  // Climbing out with "..", following a link, and naming the outside folder directly must all give
  // the same refusal.
  for (const QString& asked : {root + "/Films/../../outside", root + "/link_out", outside}) {
    SCOPED_TRACE(asked.toStdString());
    expectError([&] { list(plugin, asked); }, "permissionDenied", FileText::OutsideFolder);
  }
  // The file exists inside the root, so admit() lets it through, and the type check after it gives
  // this error.
  expectError([&] { list(plugin, root + "/b.mkv"); }, "invalidInput", FileText::ChooseFolder);
  expectError([&] { list(plugin, root + "/missing"); }, "notFound", FileText::DoesNotExist);
}

TEST_F(LocalFolderTest, ReadsSideFilesUnderTheLimit) {
  LocalFolderPlugin plugin(config, false);
  const CallContext ctx = CallContext::forInstance(config.id);
  EXPECT_EQ(test::run(plugin.readAttachment({config.id, root + "/c.nfo"}, ctx, 1 << 20)),
            "<movie/>");
  // The limit is inclusive: the poster's 1000 bytes pass at 1000 and are refused at 999 just
  // below.
  EXPECT_EQ(test::run(plugin.readAttachment({config.id, root + "/poster.JPG"}, ctx, 1000)).size(),
            1000);
  expectError(
      [&] {
        test::run(plugin.readAttachment({config.id, root + "/poster.JPG"}, ctx, 999));
      },
      "quotaExceeded", FileText::AttachmentTooLarge);
  // Limits out of range are refused themselves, one at each end: zero, and one byte above the
  // highest allowed. c.nfo would be readable under a proper limit.
  for (qint64 limit : {qint64(0), kMaxAttachmentBytes + 1}) {
    expectError(
        [&] {
          test::run(plugin.readAttachment({config.id, root + "/c.nfo"}, ctx, limit));
        },
        "invalidInput", FileText::UnsupportedAttachment);
  }
  // Five bytes would fit easily into 100; the refusal comes from the check of the name, since a
  // film is no side file.
  expectError(
      [&] {
        test::run(plugin.readAttachment({config.id, root + "/b.mkv"}, ctx, 100));
      },
      "invalidInput", FileText::UnsupportedAttachment);
  // Over 20 MiB on disk: refused even at the highest limit (a sparse file).
  {
    QFile big(root + "/big.nfo");
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    ASSERT_TRUE(big.resize(kMaxAttachmentBytes + 1));
  }
  // The size is compared before reading starts, so refusing the file costs no reading of its 20
  // MiB.
  expectError(
      [&] {
        test::run(plugin.readAttachment({config.id, root + "/big.nfo"}, ctx, kMaxAttachmentBytes));
      },
      "quotaExceeded", FileText::AttachmentTooLarge);
  // A folder or a pipe named like a side file is not read (a pipe would block the reader).
  makeDir(root + "/folder.nfo");
  ASSERT_EQ(::mkfifo(QFile::encodeName(root + "/pipe.nfo").constData(), 0600), 0);
  // The name passes and admit() accepts both paths, so what stops them is the test for a regular
  // file ahead of open(). It throws FileSystemError, which is why no error code is compared.
  EXPECT_THROW(test::run(plugin.readAttachment({config.id, root + "/folder.nfo"}, ctx, 100)),
               FileSystemError);
  EXPECT_THROW(test::run(plugin.readAttachment({config.id, root + "/pipe.nfo"}, ctx, 100)),
               FileSystemError);
  // A side file that is a link is refused, wherever it points (here: the film itself).
  ASSERT_EQ(::symlink("b.mkv", QFile::encodeName(root + "/linked.jpg").constData()), 0);
  // The link has to be noticed on the id as it was asked for: after admit() the path is b.mkv, an
  // ordinary file inside the root.
  EXPECT_THROW(test::run(plugin.readAttachment({config.id, root + "/linked.jpg"}, ctx, 100)),
               FileSystemError);
  ASSERT_EQ(::symlink(QFile::encodeName(outside + "/secret.nfo").constData(),
                      QFile::encodeName(root + "/secret.nfo").constData()),
            0);
  // Two rules refuse this one, being a link and leading outside, and the test does not fix which
  // of them answers.
  EXPECT_ANY_THROW(test::run(plugin.readAttachment({config.id, root + "/secret.nfo"}, ctx, 100)));
}

TEST_F(LocalFolderTest, PagesOfTwoHundredFromOneSortedList) {
  // Together with x.mkv from the fixture Films then holds 451 files. Three digits keep the order
  // of names the same as that of numbers, and x.mkv sorts last.
  for (int i = 0; i < 450; ++i)
    writeLocalFile(root + QString("/Films/f%1.mkv").arg(i, 3, 10, QChar('0')));
  LocalFolderPlugin plugin(config, false);
  const BrowseResult first = list(plugin, root + "/Films", 0, 200);
  ASSERT_EQ(first.entries.size(), 200);
  EXPECT_EQ(first.nextOffset, 200);
  // The name sorts before all others. Were the folder listed again for the second page, offset 200
  // would be f199.mkv and not f200.mkv.
  writeLocalFile(root + "/Films/a-new.mkv");  // later pages come from the cached list
  // ... also after another folder was listed meanwhile (as a scan lists the next folders).
  writeLocalFile(root + "/Other/o.mkv");
  ASSERT_EQ(list(plugin, root + "/Other").entries.size(), 1);
  // Sizes are read when a page is built: a file grown since the listing shows its new size, one
  // removed since is left out.
  ASSERT_TRUE(QFile(root + "/Films/f201.mkv").resize(77));
  ASSERT_TRUE(QFile::remove(root + "/Films/f250.mkv"));
  const BrowseResult second = list(plugin, root + "/Films", 200, 200);
  EXPECT_EQ(second.entries.first().name, "f200.mkv");
  // Offsets 200 to 399 stand for f200 to f399. The removed f250 drops out while the page is built
  // and nothing moves up to fill it, which leaves 199.
  ASSERT_EQ(second.entries.size(), 199);
  EXPECT_EQ(second.entries[1].name, "f201.mkv");
  EXPECT_EQ(second.entries[1].size, 77);
  for (const SourceEntry& entry : second.entries) EXPECT_NE(entry.name, "f250.mkv");
  const BrowseResult last = list(plugin, root + "/Films", 400, 200);
  // Offsets still count the listing as it was made: f400 to f449 are 50 entries, and x.mkv makes
  // 51.
  EXPECT_EQ(last.entries.size(), 51);
  EXPECT_FALSE(last.nextOffset.has_value());
  EXPECT_EQ(list(plugin, root + "/Films", 0, 200).entries.first().name,
            "a-new.mkv");  // first page re-reads
  // An offset beyond the end gives an empty page and no error.
  EXPECT_TRUE(list(plugin, root + "/Films", 1000, 200).entries.isEmpty());
  expectError([&] { list(plugin, root + "/b.mkv"); }, "invalidInput", FileText::ChooseFolder);
}

// Listed on two workers at once, each folder's later pages come from the listing made for it.
TEST_F(LocalFolderTest, LaterPagesOfFoldersListedAtOnceComeFromTheirOwnListings) {
  for (const char* folder : {"/A", "/B"}) {
    // With 100 to a page, 150 files make a full first page and a second one of 50.
    for (int i = 0; i < 150; ++i)
      writeLocalFile(root + folder + QString("/f%1.mkv").arg(i, 3, 10, QChar('0')));
  }
  LocalFolderPlugin plugin(config, true);
  const CallContext context = CallContext::forInstance(config.id);
  auto request = [this](const QString& folder, int offset) {
    return BrowseRequest{ResourceRef{config.id, root + folder}, std::nullopt, offset, 100};
  };
  // QCoro tasks start when they are called, so both requests are under way before the first result
  // is waited for.
  QCoro::Task<BrowseResult> a = plugin.browse(request("/A", 0), context);
  QCoro::Task<BrowseResult> b = plugin.browse(request("/B", 0), context);
  EXPECT_EQ(test::run(std::move(a)).nextOffset, 100);
  EXPECT_EQ(test::run(std::move(b)).nextOffset, 100);
  // Written after both first pages. A fresh listing would start the second page at f099.mkv and
  // give it 51 entries.
  writeLocalFile(root + "/A/a-new.mkv");
  writeLocalFile(root + "/B/a-new.mkv");
  for (const char* folder : {"/A", "/B"}) {
    // The workers have plugins, and so listing caches, of their own. This passes only if the later
    // page is asked of the worker that made the folder's listing.
    const BrowseResult later = test::run(plugin.browse(request(folder, 100), context));
    ASSERT_EQ(later.entries.size(), 50) << folder;
    EXPECT_EQ(later.entries.first().name, "f100.mkv") << folder;
  }
  test::run(plugin.dispose());
}

// Listed ahead in one call, here and on the workers, each folder gets the page browse() gives and
// its later pages from its own listing; a folder that fails gets nothing (browse() tells why).
TEST_F(LocalFolderTest, FoldersListedAheadGetTheirPagesOrNothing) {
  for (const char* folder : {"/A", "/B", "/C"}) {
    for (int i = 0; i < 150; ++i)
      writeLocalFile(root + folder + QString("/f%1.mkv").arg(i, 3, 10, QChar('0')));
  }
  const CallContext context = CallContext::forInstance(config.id);
  auto request = [this](const QString& folder, int offset) {
    return BrowseRequest{ResourceRef{config.id, root + folder}, std::nullopt, offset, 100};
  };
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "on the workers" : "here");
    LocalFolderPlugin plugin(config, background);
    // Folders that fail stand between folders that list, so a result put in the wrong place shows.
    // Position 1 is missing, 3 is a file and 4 leads outside the root.
    const QList<BrowseRequest> requests{request("/A", 0),        request("/missing", 0),
                                        request("/B", 0),        request("/b.mkv", 0),
                                        request("/link_out", 0), request("/C", 0)};
    const QList<std::optional<BrowseResult>> pages =
        test::run(plugin.browseAhead(requests, context));
    // A failed folder still takes its place in the list, so that result i belongs to request i.
    ASSERT_EQ(pages.size(), requests.size());
    for (const qsizetype failed : {1, 3, 4}) EXPECT_FALSE(pages[failed].has_value()) << failed;
    for (const qsizetype listed : {0, 2, 5}) {
      ASSERT_TRUE(pages[listed].has_value()) << listed;
      EXPECT_EQ(pages[listed]->nextOffset, 100);
      ASSERT_EQ(pages[listed]->entries.size(), 100);
      EXPECT_EQ(pages[listed]->entries.first().name, "f000.mkv");
      // The id is checked against the request at the same position, since all three folders hold
      // files of the same names.
      EXPECT_EQ(pages[listed]->entries.first().ref.id, requests[listed].parent->id + "/f000.mkv");
    }
    writeLocalFile(root + "/A/a-new.mkv");
    writeLocalFile(root + "/C/a-new.mkv");
    // Three folders on at most two workers mean that one worker holds several listings and must
    // keep them apart.
    for (const char* folder : {"/A", "/B", "/C"}) {
      const BrowseResult later = test::run(plugin.browse(request(folder, 100), context));
      ASSERT_EQ(later.entries.size(), 50) << folder;
      EXPECT_EQ(later.entries.first().name, "f100.mkv") << folder;
    }
    // The next round lists the same folders with a new plugin and expects f000.mkv first, so the
    // extra files have to go.
    QFile::remove(root + "/A/a-new.mkv");
    QFile::remove(root + "/C/a-new.mkv");
    // A foreign context fails the whole call: ownership is checked once up front, outside the part
    // that turns a folder's failure into nothing.
    EXPECT_THROW(test::run(plugin.browseAhead(requests, CallContext::forInstance("other"))),
                 PluginException);
    test::run(plugin.dispose());
  }
}

TEST(DirectoryPages, LaterPagesReuseTheListForTwoMinutes) {
  // The clock counts milliseconds and moves only when the test sets it, so no time has to pass.
  qint64 now = 0;
  DirectoryPages pages([&now] { return now; });
  QList<SourceEntry> entries;
  // Ids run from 0 to 4 while names run from 4 to 0. The entry with i == 3 is the one folder and
  // is named "1", so the sorted order is 1, 0, 2, 3, 4.
  for (int i = 0; i < 5; ++i) {
    SourceEntry entry;
    entry.ref = {"i", QString::number(i)};
    entry.name = QString::number(4 - i);
    entry.isFolder = i == 3;
    entries.append(entry);
  }
  BrowseRequest first{std::nullopt, std::nullopt, 0, 2};
  const BrowseResult page = pages.store("/p", entries, first);
  EXPECT_EQ(page.entries.first().name, "1");  // the folder first
  EXPECT_EQ(page.nextOffset, 2);
  BrowseRequest later{std::nullopt, std::nullopt, 3, 2};
  now = 120'000;
  // A listing exactly two minutes old is still used.
  ASSERT_TRUE(pages.cached("/p", later));
  EXPECT_EQ(pages.cached("/p", later)->entries.size(), 2);
  EXPECT_FALSE(pages.cached("/p", later)->nextOffset.has_value());  // offset + limit == count
  // Offset 0 is not answered from the kept list, so opening a folder anew shows its present state.
  EXPECT_FALSE(pages.cached("/p", first));
  EXPECT_FALSE(pages.cached("/other", later));
  now = 121'000;
  // The uses at 120'000 did not renew the listing: its age counts from when it was stored.
  EXPECT_FALSE(pages.cached("/p", later));

  // The last four folders are kept.
  for (const char* path : {"/1", "/2", "/3", "/4"}) pages.store(path, entries, first);
  // Using "/1" here does not save it from being dropped next; the folder stored first goes first.
  EXPECT_TRUE(pages.cached("/1", later));
  pages.store("/5", entries, first);
  EXPECT_FALSE(pages.cached("/1", later));
  EXPECT_TRUE(pages.cached("/2", later));
}

// A page selected without sorting the whole listing equals the same page of the fully sorted one,
// with names that tie once lowered, folders first and a short last page.
TEST(LocalListing, SelectedPagesEqualTheFullySortedListing) {
  struct Child {
    QString name;
    LocalListing::Kind kind;
  };
  std::vector<Child> children;
  for (int i = 0; i < 300; ++i) {
    // 37 and 100 share no factor, so each run of 100 gives every number from 0 to 99 once, in
    // scrambled order. Each number thus comes three times, in three spellings.
    const QString n = QString::number((i * 37) % 100);
    // "Bn.mkv", "bn.mkv" and "BN.MKV" all lower to "bn.mkv".
    const QString name = i < 100 ? "B" + n + ".mkv" : i < 200 ? "b" + n + ".mkv" : "B" + n + ".MKV";
    children.push_back({name, LocalListing::Kind::file});
  }
  // "Alpha" and "alpha" tie once lowered, so the folders test the tie-break too.
  for (const char* folder : {"zeta", "Alpha", "alpha"})
    children.push_back({folder, LocalListing::Kind::folder});
  // A disc is no folder to the sort and takes its place among the files. It brings the total to
  // 304 children.
  children.push_back({"Disc", LocalListing::Kind::disc});
  std::vector<Child> sorted = children;
  std::sort(sorted.begin(), sorted.end(), [](const Child& a, const Child& b) {
    const bool fa = a.kind == LocalListing::Kind::folder;
    const bool fb = b.kind == LocalListing::Kind::folder;
    if (fa != fb) return fa;
    if (const int c = a.name.toLower().compare(b.name.toLower())) return c < 0;
    // Names that tie once lowered are ordered by their own characters, capitals first: B0.MKV,
    // B0.mkv, b0.mkv. Without this step their order, and so the page they fall on, would be left
    // open.
    return a.name < b.name;
  });
  const auto fill = [&children] {
    LocalListing listing("i", "/f");
    // These children are not on disk, so they get a size of 1 and not the -1 that stands for a
    // size still to be read.
    for (const Child& c : children) listing.add(c.name, c.kind, 1);
    return listing;
  };
  struct Window {
    qint64 offset, limit;
  };
  // The windows cover first pages, one in the middle, one that runs past the end, one larger than
  // the listing, and one that starts exactly at its end.
  for (const Window w : {Window{0, 10}, Window{0, 75}, Window{40, 20}, Window{290, 50},
                         Window{0, 1000}, Window{304, 10}}) {
    SCOPED_TRACE(QString("offset %1 limit %2").arg(w.offset).arg(w.limit).toStdString());
    // A new listing for each window, so that sorting done for one page cannot help the next.
    LocalListing fresh = fill();
    const BrowseResult page =
        fresh.page(BrowseRequest{std::nullopt, std::nullopt, w.offset, w.limit});
    // For offset 290 and limit 50 this is min(340, 304) = 304, which leaves 14 names. For offset
    // 304 start and end meet, and the page is empty.
    const qint64 end = std::min<qint64>(w.offset + w.limit, qint64(sorted.size()));
    QStringList expected;
    for (qint64 i = std::min<qint64>(w.offset, end); i < end; ++i)
      expected << sorted[size_t(i)].name;
    QStringList got;
    for (const SourceEntry& e : page.entries) got << e.name;
    EXPECT_EQ(got, expected);
    // A next offset is due only when children remain: 75 for the window of 0 and 75, none once the
    // end is 304.
    EXPECT_EQ(page.nextOffset,
              end < qint64(sorted.size()) ? std::optional<qint64>(end) : std::nullopt);
    // The same listing asked again (as the cache does) keeps the order.
    const BrowseResult again =
        fresh.page(BrowseRequest{std::nullopt, std::nullopt, w.offset, w.limit});
    QStringList gotAgain;
    for (const SourceEntry& e : again.entries) gotAgain << e.name;
    EXPECT_EQ(gotAgain, expected);
  }
  LocalListing listing = fill();
  const BrowseResult first = listing.page(BrowseRequest{std::nullopt, std::nullopt, 0, 4});
  ASSERT_EQ(first.entries.size(), 4);
  EXPECT_EQ(first.entries[0].name, "Alpha");
  EXPECT_TRUE(first.entries[0].isFolder);
  EXPECT_EQ(first.entries[0].ref.id, "/f/Alpha");
  // Fourth because the three folders Alpha, alpha and zeta come first; of the files that lower to
  // "b0.mkv" the one with most capitals leads.
  EXPECT_EQ(first.entries[3].name, "B0.MKV");
  EXPECT_EQ(first.entries[3].size, 1);
}

// Folders listed whole in their first page are not held: however many of them a scan lists
// ahead, the listing whose later pages are still to come stays for them.
TEST(LocalListing, CacheHoldsOnlyListingsWithPagesToCome) {
  // Time stands still here, so a listing can be lost through lack of room but not through age.
  LocalListingCache cache([] { return qint64(0); });
  const auto listing = [](const QString& folder, int children) {
    LocalListing made("i", folder);
    for (int i = 0; i < children; ++i)
      made.add(QString("e%1.mkv").arg(i), LocalListing::Kind::file, 1);
    return made;
  };
  const BrowseRequest first{std::nullopt, std::nullopt, 0, 2};
  const BrowseRequest second{std::nullopt, std::nullopt, 2, 2};
  // Three children at two to a page leave one for later, so this listing has to be held.
  EXPECT_EQ(cache.store("/big", listing("/big", 3), first).nextOffset, 2);
  // Twice as many folders as the cache holds: if listings that fit into one page were kept, "/big"
  // would be pushed out.
  for (int i = 0; i < 2 * LocalListingCache::kMaxCachedFolders; ++i) {
    const QString folder = QString("/small%1").arg(i);
    EXPECT_FALSE(cache.store(folder, listing(folder, 2), first).nextOffset.has_value());
  }
  const std::optional<BrowseResult> later = cache.cached("/big", second);
  ASSERT_TRUE(later.has_value());
  ASSERT_EQ(later->entries.size(), 1);
  // The third of e0, e1 and e2, the one the first page left over.
  EXPECT_EQ(later->entries[0].ref.id, "/big/e2.mkv");
  // This listing was complete in its first page, so there is nothing to answer from.
  EXPECT_FALSE(cache.cached("/small0", second).has_value());
}

TEST_F(LocalFolderTest, BackgroundListingRunsOnTheDirectoryWorker) {
  LocalFolderPlugin plugin(config, true);
  const BrowseResult result = list(plugin);
  // The same 12 entries as when listing on the calling thread.
  EXPECT_EQ(result.entries.size(), 12);
  // The worker's refusal arrives with its code and text, not as a general worker failure.
  expectError([&] { list(plugin, root + "/missing"); }, "notFound", FileText::DoesNotExist);
  EXPECT_EQ(test::run(plugin.readAttachment({config.id, root + "/c.nfo"},
                                            CallContext::forInstance(config.id), 100)),
            "<movie/>");
  test::run(plugin.dispose());
}

TEST_F(LocalFolderTest, DirectoryWorkerStartsOnceClosesAndTimesOut) {
  {
    // Closing a worker that was never asked for anything must not start its thread just to end it.
    DirectoryWorker worker(config, {});
    test::run(worker.close());
    EXPECT_FALSE(worker.started());
    try {
      // A request after close() must fail and not bring up a thread; ADD_FAILURE below is reached
      // if nothing is thrown.
      test::run(worker.browse({}));
      ADD_FAILURE();
    } catch (const DirectoryWorkerError& e) {
      EXPECT_STREQ(e.what(), "Directory worker closed");
    }
  }
  // The short timeout lets the busy thread further down run into it quickly.
  DirectoryWorker worker(config, {}, std::chrono::milliseconds(300));
  // Two listings before the thread said hello share one start.
  auto a = worker.browse(BrowseRequest{std::nullopt, std::nullopt, 0, 5});
  // The root lists 12 entries, so both windows, 0 to 4 and 5 to 9, are full.
  auto b = worker.browse(BrowseRequest{std::nullopt, std::nullopt, 5, 5});
  EXPECT_EQ(test::run(std::move(a)).entries.size(), 5);
  EXPECT_EQ(test::run(std::move(b)).entries.size(), 5);
  // The thread stays busy until the test lets it go (the bound only keeps a failing run finite).
  QSemaphore release;
  // The semaphore is captured by reference, so the thread has to be done with it before the test
  // ends; release() and close() below see to that.
  worker.occupy([&release] { release.tryAcquire(1, 60000); });
  EXPECT_THROW(test::run(worker.browse(BrowseRequest{std::nullopt, std::nullopt, 0, 5})),
               DirectoryWorkerTimeout);
  release.release();
  // A timeout does not spoil the worker: once the thread is free, the next listing is answered as
  // usual.
  EXPECT_EQ(
      test::run(worker.browse(BrowseRequest{std::nullopt, std::nullopt, 0, 5})).entries.size(), 5);
  test::run(worker.close());
}

}  // namespace
}  // namespace cdl::sources
