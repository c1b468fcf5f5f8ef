/*
 * Runs runRemoteWrite against an in-memory server and checks the placed path, the recorded calls
 * and the files left behind. MemorySteps plays the protocol: its flags make the upload fail, make
 * exists() blind to taken names or set the cancellation in mid-write. write() goes through the
 * RemotePaths overload with its path checks, while writeUnder() supplies a base and a request of
 * the test's choosing. Both feed the three bytes "abc" from OneChunk, so a request needs length 3
 * to match.
 */
#include "data/sources/common/remote_write_flow.h"

#include <gtest/gtest.h>

#include <QSet>
#include <QStringList>

#include "tests/support/plugin_errors.h"
#include "tests/support/test_support.h"

namespace cdl::sources {
namespace {

// The bytes given, in one chunk.
class OneChunk : public SourceByteStream {
 public:
  explicit OneChunk(QByteArray bytes) : bytes_(std::move(bytes)) {}
  QCoro::Task<std::optional<QByteArray>> next() override {
    // An empty optional marks the end of the stream; the chunk is handed out just once.
    if (done_) co_return std::nullopt;
    done_ = true;
    co_return bytes_;
  }

 private:
  QByteArray bytes_;
  bool done_ = false;
};

// A server in memory; records the calls the flow makes.
class MemorySteps : public RemoteWriteSteps {
 public:
  QSet<QString> files;
  QStringList calls;
  bool failUpload = false;
  // With this set, only the refusal in renameNoReplace() keeps the flow from claiming a taken
  // name.
  bool existsAnswersFalse = false;  // like a protocol whose rename alone refuses
  int first = 1;                    // what firstCandidate answers
  std::shared_ptr<SourceWriteCancellation> cancelAfterUpload;  // set just before the upload fails

  QCoro::Task<void> makeFolder(QString path) override {
    calls << "mkdir " + path;
    co_return;
  }
  QCoro::Task<void> upload(QString temporary, std::shared_ptr<CheckedWriteStream> input) override {
    calls << QStringLiteral("upload");
    // The name exists before any byte is read, so a failing upload leaves a file that the flow has
    // to remove.
    files.insert(temporary);
    // Drains the input through the checked stream, which hands on the bytes of OneChunk until it
    // reports the end.
    for (;;) {
      auto reading = input->next();  // g++ 12: see docs/ARCHITECTURE.md
      if (!co_await std::move(reading)) break;
    }
    // Cancelled only after the input is drained, so the error that leaves this step is the network
    // failure below, not a cancellation noticed while reading.
    if (cancelAfterUpload) cancelAfterUpload->cancel();
    if (failUpload)
      throw PluginException(ErrorCode::networkUnavailable, QStringLiteral("dropped"), true);
  }
  QCoro::Task<int> firstCandidate(QString, QString) override { co_return first; }
  QCoro::Task<bool> exists(QString path) override {
    co_return !existsAnswersFalse && files.contains(path);
  }
  QCoro::Task<bool> renameNoReplace(QString from, QString to) override {
    // A taken name leaves the temporary file where it is, ready for the next candidate.
    if (files.contains(to)) co_return false;
    files.remove(from);
    files.insert(to);
    co_return true;
  }
  QCoro::Task<void> remove(QString temporary) override {
    calls << QStringLiteral("remove");
    files.remove(temporary);
    co_return;
  }
};

SourceConfig rootedAt(const QString& address) {
  SourceConfig config;
  config.id = "dav-1";
  config.kind = SourceKind::webdav;
  config.address = address;
  return config;
}

QCoro::Task<QString> write(MemorySteps& steps, const RemotePaths& paths, QString name,
                           std::optional<QString> folder = std::nullopt) {
  // 3 is the length of "abc" and 24 the number of temporary digits. A missing folder means the
  // default Cinderlux/Downloads, whereas an empty QString means the base itself.
  RemoteWriteRequest request{std::move(name), std::move(folder), 3, 24};
  auto stream = std::make_shared<OneChunk>("abc");
  auto writing = runRemoteWrite(steps, paths, std::move(request), stream, nullptr);
  co_return co_await std::move(writing);
}

// A write with the protocol's own choices, below a base that is not the root.
QCoro::Task<QString> writeUnder(MemorySteps& steps, QString base, RemoteWriteRequest request,
                                std::shared_ptr<SourceWriteCancellation> cancellation) {
  // Admits every path unchanged, so tests that use this helper do not exercise the path checks.
  RemoteWritePlace place{std::move(base), [](const QString& path, bool) { return path; }};
  auto stream = std::make_shared<OneChunk>("abc");
  auto writing =
      runRemoteWrite(steps, std::move(place), std::move(request), stream, std::move(cancellation));
  co_return co_await std::move(writing);
}

// With taken = 3, clip.mkv, clip (2).mkv and clip (3).mkv exist, so candidates 1 to 3 are passed
// over and 4 is claimed. The third case gets the same result from three refused renames instead of
// exists(). With 98 taken, the last permitted number, 99, is still used.
TEST(RemoteWriteFlow, MakesTheFoldersBelowTheRootAndClaimsTheFirstFreeNumberedName) {
  const RemotePaths paths(rootedAt("https://dav.example/media"));
  const struct {
    int taken;  // the name and its forms up to this number exist
    bool existsAnswersFalse;
    const char* placed;
  } cases[] = {
      {0, false, "/media/Cinderlux/Downloads/clip.mkv"},
      {3, false, "/media/Cinderlux/Downloads/clip (4).mkv"},
      {3, true, "/media/Cinderlux/Downloads/clip (4).mkv"},
      {98, false, "/media/Cinderlux/Downloads/clip (99).mkv"},
  };
  for (const auto& c : cases) {
    MemorySteps steps;
    steps.existsAnswersFalse = c.existsAnswersFalse;
    for (int n = 1; n <= c.taken; ++n)
      steps.files.insert("/media/Cinderlux/Downloads/" + numberedWriteName("clip.mkv", n));
    EXPECT_EQ(test::run(write(steps, paths, "clip.mkv")), QString::fromUtf8(c.placed)) << c.taken;
    // The base /media is never created, and a successful write makes no remove call.
    EXPECT_EQ(steps.calls, QStringList({"mkdir /media/Cinderlux",
                                        "mkdir /media/Cinderlux/Downloads", "upload"}));
    // The files there before plus the placed one: the rename turned the temporary name into the
    // final one.
    EXPECT_EQ(steps.files.size(), c.taken + 1);  // no temporary left
  }
}

TEST(RemoteWriteFlow, RemovesTheTemporaryFileWhenTheWriteFails) {
  const RemotePaths paths(rootedAt("https://dav.example/"));
  MemorySteps full;
  // Takes every name the flow may try, so its loop runs out and ends in a conflict.
  for (int n = 1; n <= kMaxWriteNameNumber; ++n)
    full.files.insert("/" + numberedWriteName("a.txt", n));
  const PluginException tooMany = test::pluginError(write(full, paths, "a.txt", QString()));
  EXPECT_EQ(tooMany.code(), "conflict");
  EXPECT_EQ(tooMany.message(), "Too many files with the same name.");
  // The count is unchanged because the uploaded temporary file was removed after the conflict.
  EXPECT_EQ(full.files.size(), kMaxWriteNameNumber);

  MemorySteps dropping;
  dropping.failUpload = true;
  EXPECT_EQ(test::pluginError(write(dropping, paths, "a.txt", QString())).code(),
            "networkUnavailable");
  // No mkdir is recorded: the empty folder makes the target the root itself, which leaves no
  // segment to create.
  EXPECT_EQ(dropping.calls, QStringList({"upload", "remove"}));
  EXPECT_TRUE(dropping.files.isEmpty());
}

TEST(RemoteWriteFlow, TakesTheProtocolsStartingNumberTextsAndCancellationRule) {
  // Names are tried from the protocol's starting number; past 99 its own text is given.
  MemorySteps looked;
  // Nothing is stored yet, so a.txt is free; the result is a (3).txt only because the search
  // starts at 3.
  looked.first = 3;
  RemoteWriteRequest request{.fileName = "a.txt", .folder = QString("x"), .length = 3};
  EXPECT_EQ(test::run(writeUnder(looked, "/share", request, nullptr)), "/share/x/a (3).txt");
  EXPECT_EQ(looked.calls.first(), "mkdir /share/x");

  MemorySteps full;
  // Starting at the last number leaves a single candidate, and the next line takes it.
  full.first = kMaxWriteNameNumber;
  full.files.insert("/share/x/" + numberedWriteName("a.txt", kMaxWriteNameNumber));
  request.tooManySameName = WriteText::SmbTooManySameName;
  EXPECT_EQ(test::pluginError(writeUnder(full, "/share", request, nullptr)).message(),
            writeText(WriteText::SmbTooManySameName));

  // A failure after the cancellation was set: cancelled only where the protocol asks for it.
  for (const bool cancelledWins : {false, true}) {
    MemorySteps dropping;
    dropping.failUpload = true;
    dropping.cancelAfterUpload = std::make_shared<SourceWriteCancellation>();
    request.cancelledWins = cancelledWins;
    // The same object is the flow's cancellation and the one upload() sets, so the flow sees it
    // cancelled when it handles the network failure.
    EXPECT_EQ(test::pluginError(writeUnder(dropping, "/share", request, dropping.cancelAfterUpload))
                  .code(),
              cancelledWins ? "cancelled" : "networkUnavailable");
    // The clean-up runs under either rule, since cancelledWins only changes which error is
    // reported.
    EXPECT_TRUE(dropping.calls.contains("remove"));
  }
}

// The first two cases fail on the name, the other two on a folder that climbs out of the base or
// is absolute. The empty call list shows that no folder was made and nothing uploaded.
TEST(RemoteWriteFlow, RefusesABadNameOrFolderBeforeTouchingTheServer) {
  const RemotePaths paths(rootedAt("https://dav.example/media"));
  const struct {
    const char* name;
    std::optional<QString> folder;
  } cases[] = {{".hidden", std::nullopt},
               {"a/b", std::nullopt},
               {"ok.txt", QString("../up")},
               {"ok.txt", QString("/abs")}};
  for (const auto& c : cases) {
    MemorySteps steps;
    EXPECT_EQ(test::pluginError(write(steps, paths, c.name, c.folder)).code(), "invalidInput")
        << c.name;
    EXPECT_TRUE(steps.calls.isEmpty());
  }
}

}  // namespace
}  // namespace cdl::sources
