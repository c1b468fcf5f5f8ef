/*
 * Uploads into a real Samba share through SmbPlugin and checks the result directly in the folder
 * that the server shares from the local disk. Each test has a folder of its own, emptied first.
 * ChunkStream supplies the input and runs a hook at a chosen chunk, which is how tests cancel an
 * upload or stop, restart or tamper with the server in the middle of one. Failures are compared by
 * code, text and whether a retry is offered, and the folders are searched for temporary files left
 * behind. One test goes below the plugin and renames on an SmbConnection itself.
 */
#include "data/sources/smb/smb_write.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QRandomGenerator>

#include "data/sources/smb/smb_plugin.h"
#include "tests/support/chunk_stream.h"
#include "tests/support/log_capture.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/qt_printers.h"
#include "tests/support/samba_server.h"
#include "tests/support/test_support.h"

namespace cdl::sources {
namespace {

using test::ChunkStream;
using test::pluginError;

constexpr qint64 kMiB = 1024 * 1024;

QByteArray randomBytes(qint64 size) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (qint64 i = 0; i + 4 <= size; i += 4) {
    const quint32 v = QRandomGenerator::global()->generate();
    memcpy(bytes.data() + i, &v, 4);
  }
  return bytes;
}

// Returns void because ASSERT_TRUE leaves the function with a plain return. A failure therefore
// ends this helper, not the test that called it.
void writeLocal(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// A missing file and an empty one both give an empty array, so a test that expects an empty file
// has to check for its existence separately.
QByteArray readLocal(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Hidden files are listed so that a leftover ".cinderlux-" file counts too. Folders are left out.
QStringList filesIn(const QString& folder) {
  return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

class SmbWriteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    QString why;
    server = test::sharedSambaServer(&why);
    if (!server) return;
    test::startLogCapture({QStringLiteral("DIAG smb write")});
    QLoggingCategory::setFilterRules(QStringLiteral("cinderlux.smb.debug=true"));
  }
  static void TearDownTestSuite() { test::stopLogCapture(); }

  void SetUp() override {
    QString why = test::SambaServer::unavailableReason();
    if (!why.isEmpty()) GTEST_SKIP() << "samba tests skipped: " << why.toStdString();
    ASSERT_NE(server, nullptr) << "samba did not start";
    // Each test writes below a folder of its own.
    folder = QStringLiteral("writes-") +
             QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The server is shared and its folder may hold files from an earlier run. They would shift the
    // numbered names: a leftover "movie (3).mkv" would turn the expected 3 into 4.
    QDir(server->sharePath() + "/" + folder).removeRecursively();
    QDir().mkpath(server->sharePath() + "/" + folder);
    // Lines logged by an earlier test would spoil the count of resumed uploads.
    test::takeLogLines();
  }

  // The address is a parameter because the tests need both a source bound to the share "media" and
  // one that names only the server.
  SourceConfig config(const QString& address) const {
    SourceConfig c;
    c.id = "smb-w";
    c.kind = SourceKind::smb;
    c.address = address;
    c.username = test::SambaServer::kUser;
    c.requestTimeoutSeconds = 10;
    return c;
  }
  std::unique_ptr<SmbPlugin> plugin(const QString& address, SmbAccessOptions options = {}) const {
    // Shortens the default pause of two seconds between attempts to 300 ms. Other values stay,
    // such as the 20 ms of the lost-share test; an explicit 2'000 cannot be told from the default.
    if (options.writeRetryDelayMs == 2'000) options.writeRetryDelayMs = 300;
    return std::make_unique<SmbPlugin>(config(address), test::SambaServer::kPassword, false,
                                       options);
  }
  QString local(const QString& relative) const {
    return server->sharePath() + "/" + folder + "/" + relative;
  }
  SourceEntry writeStream(SmbPlugin& p, std::shared_ptr<SourceByteStream> stream, qint64 length,
                          const QString& name, std::optional<QString> sub = std::nullopt,
                          std::shared_ptr<SourceWriteCancellation> cancel = nullptr) {
    // The target is always at or below the test's folder: without a sub it is the folder itself,
    // with "plain/sub" it is that path beneath it. Tests that need another base or caller call the
    // plugin directly.
    return test::run(p.writeNewStream(std::move(stream), length, name,
                                      CallContext::forInstance("smb-w"), std::move(cancel),
                                      sub ? std::optional<QString>(folder + "/" + *sub) : folder));
  }
  // No temporary upload file is left anywhere below the test's folder.
  void expectNoTemporaryFiles() const {
    QStringList found;
    // A std::function, since the lambda has to call itself by name. NoDotAndDotDot keeps it from
    // walking into "." and ".." without end.
    std::function<void(const QString&)> walk = [&](const QString& dir) {
      for (const QFileInfo& info :
           QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
        if (info.isDir())
          walk(info.filePath());
        else if (info.fileName().startsWith(".cinderlux-"))
          found << info.filePath();
      }
    };
    walk(server->sharePath() + "/" + folder);
    EXPECT_TRUE(found.isEmpty()) << found.join(", ").toStdString();
  }

  static inline test::SambaServer* server = nullptr;
  QString folder;
};

TEST_F(SmbWriteTest, NewFilesTakeTheFirstFreeNumberedNameAndArriveByteForByte) {
  writeLocal(local("movie.mkv"), "old");
  writeLocal(local("movie (2).mkv"), "old2");
  auto p = plugin("smb://127.0.0.1/media");
  // In 256 KiB chunks this is twelve full ones and a last one of 123 bytes; the upload writes each
  // full chunk in four pieces of 64 KiB.
  const QByteArray bytes = randomBytes(3 * kMiB + 123);
  const SourceEntry entry =
      writeStream(*p, std::make_shared<ChunkStream>(bytes, 256 * 1024), bytes.size(), "movie.mkv");
  // The bare name counts as number 1 and "(2)" is taken as well, so the lookup stops at 3.
  EXPECT_EQ(entry.name, "movie (3).mkv");
  EXPECT_EQ(entry.ref.instance, "smb-w");
  EXPECT_EQ(entry.ref.id, "/media/" + folder + "/movie (3).mkv");
  EXPECT_FALSE(entry.isFolder);
  // The upload fills in only the reference and the name of the entry.
  EXPECT_FALSE(entry.size.has_value());
  EXPECT_TRUE(readLocal(local("movie (3).mkv")) == bytes);
  EXPECT_EQ(readLocal(local("movie.mkv")), "old");
  EXPECT_EQ(readLocal(local("movie (2).mkv")), "old2");

  // Folders on the way are made ("a//b/" is a, then a/b); an empty file is a file too.
  const SourceEntry empty = writeStream(*p, std::make_shared<ChunkStream>(QByteArray(), 1), 0,
                                        "README", QString("a//b/"));
  // With no bytes to write, the file still exists because the temporary file is created before the
  // first chunk is asked for. Its size of 0 matches the announced length, and it is renamed like
  // any other.
  EXPECT_EQ(empty.ref.id, "/media/" + folder + "/a/b/README");
  EXPECT_TRUE(QFileInfo(local("a/b/README")).isFile());
  expectNoTemporaryFiles();

  // A copied local file lands in "Cinderlux" of the target's share when the address names only the
  // server.
  QTemporaryDir dir = test::makeTempDir();
  writeLocal(dir.path() + "/clip.mp4", "clip-bytes");
  auto serverWide = plugin("smb://127.0.0.1/");
  const SourceEntry copied = test::run(serverWide->writeNewFile(
      {"smb-w", "/media/" + folder + "/movie.mkv"}, "clip.mp4", dir.path() + "/clip.mp4",
      CallContext::forInstance("smb-w"), folder + "/Cinderlux"));
  // The share comes from the target's path and the folder counts from the share, not from the
  // target's own folder; otherwise the test folder's name would appear twice.
  EXPECT_EQ(copied.ref.id, "/media/" + folder + "/Cinderlux/clip.mp4");
  EXPECT_EQ(readLocal(local("Cinderlux/clip.mp4")), "clip-bytes");
  expectNoTemporaryFiles();
}

TEST_F(SmbWriteTest, RefusalsBeforeAnythingIsUploaded) {
  // Number 1 is the plain "movie.mkv", so together these are all the names an upload may try; the
  // search gives up on going past 99.
  for (int n = 1; n <= 99; ++n) writeLocal(local(numberedWriteName("movie.mkv", n)), "x");
  writeLocal(local("plain"), "a file where a folder should be");
  auto p = plugin("smb://127.0.0.1/media");
  auto serverWide = plugin("smb://127.0.0.1/");
  const CallContext ctx = CallContext::forInstance("smb-w");
  // Makes a new stream for every case, since a stream that has been read from cannot serve a
  // second upload.
  auto stream = [] { return std::make_shared<ChunkStream>(QByteArray("abc"), 3); };
  const struct {
    const char* what;
    std::function<void()> call;
    const char* code;
    QString message;
  } cases[] = {
      {"99 numbered names taken", [&] { writeStream(*p, stream(), 3, "movie.mkv"); }, "conflict",
       "Too many files with the same name. Tidy up the Cinderlux folder first."},
      {"folder on the way is a file",
       [&] { writeStream(*p, stream(), 3, "x.mkv", QString("plain/sub")); }, "conflict",
       "Target folder is a file."},
      {"name with a colon", [&] { writeStream(*p, stream(), 3, "a:b.mkv"); }, "invalidInput",
       "Invalid destination filename."},
      {"hidden name", [&] { writeStream(*p, stream(), 3, ".hidden"); }, "invalidInput",
       "Invalid destination filename."},
      {"folder climbing out",
       [&] {
         // Calls the plugin directly: writeStream would put the test's folder in front, and the
         // path would then no longer climb out of the source's root.
         test::run(p->writeNewStream(stream(), 3, "x.mkv", ctx, nullptr, QString("a/../..")));
       },
       "invalidInput", "Folder must be relative to the source root."},
      {"server root as base",
       [&] { test::run(serverWide->writeNewStream(stream(), 3, "x.mkv", ctx)); }, "invalidInput",
       "Configure a target SMB share."},
      {"target without share",
       [&] {
         test::run(serverWide->writeNewFile({"smb-w", "/"}, "x.mkv", "/etc/hostname", ctx));
       },
       "invalidInput", "Select an SMB share first."},
      {"another instance",
       [&] {
         // writeStream always calls as "smb-w", so the foreign caller has to be given here.
         test::run(p->writeNewStream(stream(), 3, "x.mkv", CallContext::forInstance("other")));
       },
       "permissionDenied", "The resource does not belong to this media source."},
  };
  for (const auto& c : cases) {
    const auto error = pluginError(c.call);
    EXPECT_EQ(error.code(), c.code) << c.what;
    EXPECT_EQ(error.message(), c.message) << c.what;
    // None of these refusals would end differently with the same input, so no retry may be
    // offered.
    EXPECT_FALSE(error.retryable()) << c.what;
  }
  // The 99 movies and "plain". Hidden files count too, so a forgotten temporary file would make it
  // 101.
  EXPECT_EQ(filesIn(local("")).size(), 100);
  EXPECT_FALSE(QFileInfo::exists(local("plain/sub")));
  expectNoTemporaryFiles();
}

TEST_F(SmbWriteTest, WrongLengthAndCancellationLeaveNoFile) {
  auto p = plugin("smb://127.0.0.1/media");
  const QByteArray bytes = randomBytes(2 * kMiB);
  // More bytes than announced: refused at the chunk that passes the length.
  auto error = pluginError([&] {
    // 1048581 bytes are announced. Four chunks make 1048576 and still fit; the fifth goes past the
    // length.
    writeStream(*p, std::make_shared<ChunkStream>(bytes, 256 * 1024), kMiB + 5, "long.bin");
  });
  EXPECT_EQ(error.code(), "lengthMismatch");
  EXPECT_EQ(error.message(), "File is larger than expected.");
  // Fewer bytes than announced.
  error = pluginError([&] {
    // One byte too few can only be noticed when the stream ends, after all its chunks have been
    // accepted.
    writeStream(*p, std::make_shared<ChunkStream>(bytes, 256 * 1024), bytes.size() + 1,
                "short.bin");
  });
  EXPECT_EQ(error.code(), "lengthMismatch");
  EXPECT_EQ(error.message(), "File transfer was incomplete.");

  // Cancelled half-way through the upload.
  auto cancellation = std::make_shared<SourceWriteCancellation>();
  auto cancelling = std::make_shared<ChunkStream>(bytes, 256 * 1024, [cancellation](int i) {
    // The 2 MiB come in eight chunks, so part of the file is already on the share when the
    // cancellation arrives.
    if (i == 4) cancellation->cancel();
  });
  error = pluginError([&] {
    writeStream(*p, cancelling, bytes.size(), "cancelled.bin", std::nullopt, cancellation);
  });
  EXPECT_EQ(error.code(), "cancelled");
  EXPECT_EQ(error.message(), "Transfer cancelled.");
  // Covers all three uploads: neither a target name nor a temporary file may remain from any of
  // them.
  EXPECT_TRUE(filesIn(local("")).isEmpty()) << filesIn(local("")).join(", ").toStdString();
  expectNoTemporaryFiles();
}

TEST_F(SmbWriteTest, ADroppedConnectionResumesWhereTheShareStopped) {
  auto p = plugin("smb://127.0.0.1/media");
  const QByteArray bytes = randomBytes(10 * kMiB);
  // The restart happens while the upload waits for its next chunk. The write after it fails, and
  // the upload reconnects and asks the share how long the temporary file is. With 3145728 bytes
  // confirmed and a file of 3211264, it would go on 65536 bytes into the current chunk.
  auto cutting = std::make_shared<ChunkStream>(bytes, kMiB, [](int i) {
    if (i == 3) {
      ASSERT_TRUE(server->restart()) << server->error().toStdString();
    }
  });
  const SourceEntry entry = writeStream(*p, cutting, bytes.size(), "resumed.bin");
  EXPECT_EQ(entry.name, "resumed.bin");
  // Compared inside EXPECT_TRUE so that a failure prints the size and not 10 MiB of bytes.
  EXPECT_TRUE(readLocal(local("resumed.bin")) == bytes) << QFileInfo(local("resumed.bin")).size();
  const QStringList diag = test::takeLogLines();
  // Each successful resume logs one line, so more than one would mean that the connection was lost
  // again.
  EXPECT_EQ(diag.filter("DIAG smb write resumed at ").size(), 1) << diag.join("\n").toStdString();
  expectNoTemporaryFiles();
}

TEST_F(SmbWriteTest, APartialFileThatShrankWhileDisconnectedIsAConflict) {
  auto p = plugin("smb://127.0.0.1/media");
  const QByteArray bytes = randomBytes(6 * kMiB);
  const QString dir = server->sharePath() + "/" + folder;
  auto shrinking = std::make_shared<ChunkStream>(bytes, kMiB, [dir](int i) {
    if (i != 3) return;
    // The server has to go first: the size of the temporary file is compared only when an upload
    // resumes on a new connection.
    server->stop();
    for (const QString& name :
         QDir(dir).entryList({".cinderlux-*.part"}, QDir::Files | QDir::Hidden)) {
      // Cuts the file below what the upload knows to be written. Going on from there would leave a
      // gap, so any size under the sum of the finished chunks is refused.
      QFile(dir + "/" + name).resize(kMiB);
    }
    ASSERT_TRUE(server->start()) << server->error().toStdString();
  });
  const auto error = pluginError([&] { writeStream(*p, shrinking, bytes.size(), "shrunk.bin"); });
  // The conflict is thrown as a PluginException, which the retry loops pass on at once and which
  // keeps its code instead of becoming writeFailed.
  EXPECT_EQ(error.code(), "resumeConflict");
  EXPECT_EQ(error.message(), "Partial destination changed.");
  EXPECT_FALSE(error.retryable());
  // The shrunken temporary file is removed as well, over the connection to the restarted server.
  EXPECT_TRUE(filesIn(dir).isEmpty()) << filesIn(dir).join(", ").toStdString();
}

TEST_F(SmbWriteTest, ALostShareFailsAsRetryableOnlyWhenTheBytesCanBeReadAgain) {
  // A handful of quick attempts instead of thirty two-second ones.
  auto p = plugin("smb://127.0.0.1/media",
                  SmbAccessOptions{.writeRetryDelayMs = 20, .writeMaxRetries = 3});
  const QByteArray bytes = randomBytes(3 * kMiB);
  auto stopping = [](int i) {
    // Stops the server once the stream is in use and leaves it down, so every attempt to reconnect
    // fails until the three retries are used up.
    if (i == 1) server->stop();
  };
  auto error = pluginError([&] {
    writeStream(*p, std::make_shared<ChunkStream>(bytes, kMiB, stopping), bytes.size(), "lost.bin");
  });
  EXPECT_EQ(error.code(), "writeFailed");
  EXPECT_EQ(error.message(),
            "Writing to SMB failed. Make sure the account can write to this share.");
  EXPECT_FALSE(
      error.retryable());  // the stream was partly consumed: a retry would send its rest only
  // The server is shared with other tests and must run again before the next one.
  ASSERT_TRUE(server->start()) << server->error().toStdString();

  QTemporaryDir dir = test::makeTempDir();
  writeLocal(dir.path() + "/lost.bin", bytes);
  auto copying = plugin("smb://127.0.0.1/media",
                        SmbAccessOptions{.writeRetryDelayMs = 20, .writeMaxRetries = 3});
  // The local file is read anew on a retry, so the same failure may be retried.
  std::shared_ptr<SourceWriteCancellation> none;
  // Stopped before the call and not half-way through, so nothing has been uploaded when the
  // failure comes.
  server->stop();
  error = pluginError([&] {
    test::run(copying->writeNewFile({"smb-w", "/media/x"}, "lost.bin", dir.path() + "/lost.bin",
                                    CallContext::forInstance("smb-w"), folder, none));
  });
  EXPECT_EQ(error.code(), "writeFailed");
  EXPECT_TRUE(error.retryable());
  ASSERT_TRUE(server->start()) << server->error().toStdString();
}

// Uploads depend on this refusal. A name found free before the upload may be taken by the time of
// the rename, and EEXIST is what tells the upload so; a rename that replaced silently would
// destroy the other file.
TEST_F(SmbWriteTest, RenameNeverReplacesAnExistingFile) {
  writeLocal(local("from.bin"), "new");
  writeLocal(local("to.bin"), "kept");
  SmbConnection conn("127.0.0.1",
                     SmbCredentials{{}, test::SambaServer::kUser, test::SambaServer::kPassword},
                     10'000);
  const QString base = "/media/" + folder;
  try {
    conn.renameNoReplace(base + "/from.bin", base + "/to.bin");
    // Reached only when the rename did not throw.
    ADD_FAILURE() << "renamed onto an existing file";
  } catch (const SmbError& e) {
    EXPECT_EQ(e.error(), EEXIST);
  }
  EXPECT_EQ(readLocal(local("to.bin")), "kept");
  // The same source again: this works only if the refused rename left the file in place and the
  // connection usable.
  conn.renameNoReplace(base + "/from.bin", base + "/moved.bin");
  EXPECT_EQ(readLocal(local("moved.bin")), "new");
  EXPECT_FALSE(QFileInfo::exists(local("from.bin")));
}

TEST_F(SmbWriteTest, AnUploadKeepsOffTheSourcesOwnConnection) {
  writeLocal(local("listed.nfo"), "n");
  auto p = plugin("smb://127.0.0.1/media");
  BrowseRequest request;
  request.parent = ResourceRef{"smb-w", "/media/" + folder};
  request.limit = 10;
  // Opens the connection of the listings, the single one that the counts below allow.
  EXPECT_EQ(test::run(p->browse(request, CallContext::forInstance("smb-w"))).entries.size(), 1);
  auto cancellation = std::make_shared<SourceWriteCancellation>();
  auto cancelling =
      std::make_shared<ChunkStream>(randomBytes(kMiB), 128 * 1024, [cancellation](int i) {
        if (i == 2) cancellation->cancel();
      });
  EXPECT_EQ(pluginError([&] {
              writeStream(*p, cancelling, kMiB, "c.bin", std::nullopt, cancellation);
            }).code(),
            "cancelled");
  // One upload cancelled and one completed, since both ways of ending close the upload's own
  // connection.
  writeStream(*p, std::make_shared<ChunkStream>(QByteArray("abc"), 3), 3, "ok.bin");
  // The listing connection was neither used nor closed by the uploads.
  EXPECT_EQ(p->access().connectionsOpened(), 1);
  EXPECT_TRUE(p->access().transportOpen());
  request.offset = 0;
  // "listed.nfo" and "ok.bin"; the cancelled "c.bin" has left no entry.
  EXPECT_EQ(test::run(p->browse(request, CallContext::forInstance("smb-w"))).entries.size(), 2);
  // Still one after listing again: the first connection was used once more, not replaced by a new
  // one.
  EXPECT_EQ(p->access().connectionsOpened(), 1);
}

}  // namespace
}  // namespace cdl::sources
