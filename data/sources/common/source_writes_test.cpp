/*
 * Checks the helpers that put a new file on a source: names, folders and tokens, a stream wrapper
 * that enforces a byte count, and the step from a local file to a stream write. Calls that should
 * fail run inside pluginError, which hands back the error so that its code can be compared. The
 * stream tests send fixed chunks from a ChunkStream through the wrapper and collect the output
 * with drain. The last test replaces the stream write with a recorder, so no server is needed.
 */
#include "data/sources/common/source_writes.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "data/sources/common/remote_file_plugin.h"
#include "tests/support/chunk_stream.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/qt_printers.h"
#include "tests/support/test_support.h"

namespace cdl::sources {
namespace {

using test::ChunkStream;
using test::pluginError;

// Pulls chunks until next() answers nullopt. When next() throws, the exception leaves through
// co_await and seen keeps what came before, which lets the tests count the chunks that passed.
// seen is a bare pointer, so the list must outlive the task.
QCoro::Task<void> drain(std::shared_ptr<SourceByteStream> stream, QList<QByteArray>* seen) {
  for (;;) {
    std::optional<QByteArray> chunk = co_await stream->next();
    if (!chunk) break;
    seen->append(*chunk);
  }
}

TEST(WriteNames, DestinationNamesAreChecked) {
  // The length limit lies between 180 and 181: 181 characters are refused here and 180 pass below.
  // Blanks at the ends are refused too, including a trailing no-break space (C2 A0 in UTF-8).
  const QString refused[] = {
      "",
      QString(181, 'a'),
      ".hidden",
      " lead.mkv",
      "trail.mkv ",
      "a:b.mkv",
      "a/b.mkv",
      "a\\b.mkv",
      "tab\there",
      "q?.mkv",
      "star*.mkv",
      "pipe|.mkv",
      "lt<.mkv",
      "gt>.mkv",
      "quote\".mkv",
      QString(QChar(0xFEFF)) + "bom.mkv",
      QString::fromUtf8("nbsp\xC2\xA0"),
      QString(QChar(0x1F)) + "x",
  };
  for (const QString& name : refused) {
    const auto error = pluginError([&] { validateWriteName(name); });
    EXPECT_EQ(error.code(), "invalidInput") << name.toStdString();
    EXPECT_EQ(error.message(), "Invalid destination filename.") << name.toStdString();
  }
  for (const QString& name :
       {QString(180, 'a'), QString("a b (1).mkv"), QString::fromUtf8("电影 ü.mkv"), QString("x")}) {
    EXPECT_NO_THROW(validateWriteName(name)) << name.toStdString();
  }
}

TEST(WriteNames, FoldersNumberedNamesAndTokens) {
  // With no folder given a default is used. A given one is appended to the root without its empty
  // segments, so x//y/ under /share becomes /share/x/y.
  EXPECT_EQ(writeFolder("/", std::nullopt), "/Cinderlux/Downloads");
  EXPECT_EQ(writeFolder("/share", QString("x//y/")), "/share/x/y");
  EXPECT_EQ(writeFolder("/share", QString("")), "/share");
  EXPECT_EQ(writeFolder("/", QString("a")), "/a");
  // Dot segments are refused even where the result would stay below the root: a/../b amounts to b
  // and still fails.
  for (const char* folder : {"/abs", "a\\b", "a/../b", "./a", "a/.", "a/b\x01"}) {
    const auto error = pluginError([&] { writeFolder("/share", QString::fromUtf8(folder)); });
    EXPECT_EQ(error.code(), "invalidInput") << folder;
    EXPECT_EQ(error.message(), "Folder must be relative to the source root.") << folder;
  }

  // The number goes before the last extension, and 1 leaves the name as it is. A leading dot
  // starts no extension, so .env with 2 becomes .env (2).
  EXPECT_EQ(numberedWriteName("archive.tar.gz", 3), "archive.tar (3).gz");
  EXPECT_EQ(numberedWriteName(".env", 2), ".env (2)");
  EXPECT_EQ(numberedWriteName("movie.mkv", 1), "movie.mkv");
  EXPECT_EQ(numberedWriteName("movie.mkv", 99), "movie (99).mkv");
  EXPECT_EQ(numberedWriteName("README", 2), "README (2)");

  const QString token = writeToken();
  EXPECT_EQ(token.size(), 24);
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{24}$").match(token).hasMatch()) << token.toStdString();
  EXPECT_NE(writeToken(), token);
  EXPECT_TRUE(
      QRegularExpression("^\\.cinderlux-[0-9a-f]{12}\\.part$").match(writeTempName(12)).hasMatch());

  EXPECT_EQ(RemotePaths::join("/", "a.mkv"), "/a.mkv");
  EXPECT_EQ(RemotePaths::join("/dav/x", "a.mkv"), "/dav/x/a.mkv");

  // The expected values fit 30 seconds plus one for each whole MiB: 1048575 bytes is one short of
  // a MiB and adds nothing, while 2621440 bytes is 2.5 MiB and adds 2.
  EXPECT_EQ(writeTimeLimit(0), std::chrono::seconds(30));
  EXPECT_EQ(writeTimeLimit(1048575), std::chrono::seconds(30));
  EXPECT_EQ(writeTimeLimit(1048576 * 5 / 2), std::chrono::seconds(32));
}

TEST(CheckedWriteStream, PassesExactLengthAndRefusesOtherLengths) {
  {  // 12 bytes for 10: the first chunk passes, the second fails and stops the input
    auto input = std::make_shared<ChunkStream>(QList<QByteArray>{"aaaaaa", "bbbbbb"});
    auto checked = checkedWriteStream(input, 10, nullptr);
    QList<QByteArray> seen;
    const auto error = pluginError([&] { test::run(drain(checked, &seen)); });
    EXPECT_EQ(error.code(), "lengthMismatch");
    EXPECT_EQ(error.message(), "File is larger than expected.");
    // The second chunk is held back whole, not cut to the 4 bytes that would still fit.
    EXPECT_EQ(seen, QList<QByteArray>{"aaaaaa"});
    EXPECT_TRUE(input->cancelled);
  }
  {  // 8 bytes for 10 fail at the end
    auto checked = checkedWriteStream(
        std::make_shared<ChunkStream>(QList<QByteArray>{"aaaa", "bbbb"}), 10, nullptr);
    QList<QByteArray> seen;
    // That 4 + 4 is too short shows only when the input ends, so both chunks have reached the
    // reader by then.
    const auto error = pluginError([&] { test::run(drain(checked, &seen)); });
    EXPECT_EQ(error.code(), "lengthMismatch");
    EXPECT_EQ(error.message(), "File transfer was incomplete.");
    EXPECT_EQ(seen.size(), 2);
  }
  {  // nothing for 0 passes; exact lengths pass
    QList<QByteArray> seen;
    test::run(drain(
        checkedWriteStream(std::make_shared<ChunkStream>(QList<QByteArray>{}), 0, nullptr), &seen));
    EXPECT_TRUE(seen.isEmpty());
    // The empty chunk in the middle is not passed on, so seen gets two chunks and consumed() is 5
    // + 5.
    auto checked = checkedWriteStream(
        std::make_shared<ChunkStream>(QList<QByteArray>{"12345", "", "67890"}), 10, nullptr);
    test::run(drain(checked, &seen));
    EXPECT_EQ(seen, (QList<QByteArray>{"12345", "67890"}));
    EXPECT_EQ(checked->consumed(), 10);
  }
}

TEST(CheckedWriteStream, CancellationStopsBeforeTheFirstAndBetweenChunks) {
  auto cancellation = std::make_shared<SourceWriteCancellation>();
  cancellation->cancel();
  auto before =
      checkedWriteStream(std::make_shared<ChunkStream>(QList<QByteArray>{"a"}), 1, cancellation);
  QList<QByteArray> seen;
  auto error = pluginError([&] { test::run(drain(before, &seen)); });
  EXPECT_EQ(error.code(), "cancelled");
  EXPECT_EQ(error.message(), "Transfer cancelled.");
  EXPECT_FALSE(before->started() && before->consumed() > 0);

  auto later = std::make_shared<SourceWriteCancellation>();
  auto checked =
      checkedWriteStream(std::make_shared<ChunkStream>(QList<QByteArray>{"aa", "bb"}), 4, later);
  // Reading by hand instead of through drain puts the cancel between two chunks: 2 of the 4 bytes
  // are out when the next call throws.
  EXPECT_EQ(test::run(checked->next()), QByteArray("aa"));
  later->cancel();
  error = pluginError([&] { test::run(checked->next()); });
  EXPECT_EQ(error.code(), "cancelled");
}

TEST(RemoteWriteFiles, HandsTheLocalFileToTheKindsStreamWrite) {
  // Takes the place of a concrete kind: the base's writeNewFile ends in this override, which
  // records what it was given.
  struct Recorder : RemoteWriteFiles {
    Recorder() : RemoteWriteFiles("dav") {}
    QCoro::Task<SourceEntry> writeNewStream(std::shared_ptr<SourceByteStream> stream, qint64 length,
                                            QString fileName, CallContext,
                                            std::shared_ptr<SourceWriteCancellation>,
                                            std::optional<QString> folder) override {
      QList<QByteArray> seen;
      co_await drain(stream, &seen);
      bytes = seen.isEmpty() ? QByteArray() : seen.join();
      // The parameters hide the members of the same name, hence this->.
      this->length = length;
      this->folder = folder;
      SourceEntry entry;
      entry.name = fileName;
      co_return entry;
    }
    QByteArray bytes;
    // No real length is -1, so a call that never arrived cannot pass for an empty file.
    qint64 length = -1;
    std::optional<QString> folder;
  };
  QTemporaryDir dir = test::makeTempDir();
  const QString path = dir.path() + "/in.bin";
  // 614403 bytes, which does not divide evenly into blocks of 2 KiB, 64 KiB or the like, so a
  // short last block is covered too.
  QByteArray content(600 * 1024 + 3, 'z');
  {
    // Leaving the block closes the QFile and flushes it, so the writer below finds the full
    // content on disk.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
  }
  Recorder writer;
  const SourceEntry entry = test::run(writer.writeNewFile(
      {"dav", "/ignored"}, "out.bin", path, CallContext::forInstance("dav"), QString("x")));
  EXPECT_EQ(entry.name, "out.bin");
  EXPECT_EQ(writer.length, content.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing both large buffers.
  EXPECT_TRUE(writer.bytes == content);
  EXPECT_EQ(writer.folder, QString("x"));

  // The local file exists and the context is for dav, so the refusal comes from the target naming
  // another instance than the writer's.
  auto error = pluginError([&] {
    test::run(
        writer.writeNewFile({"other", "/x"}, "out.bin", path, CallContext::forInstance("dav")));
  });
  EXPECT_EQ(error.code(), "permissionDenied");
  error = pluginError([&] {
    test::run(writer.writeNewFile({"dav", "/x"}, "out.bin", dir.path() + "/missing",
                                  CallContext::forInstance("dav")));
  });
  EXPECT_EQ(error.code(), "notFound");
}

}  // namespace
}  // namespace cdl::sources
