// The speech model store over a small injected catalogue and a fake HTTPS origin.
#include "capabilities/speech/asr_model_store.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "capabilities/speech/speech_test_catalogue.h"

namespace cdl {
namespace {

// Exercises the model store end to end: a temporary directory holds the installed files, a local
// HTTPS server plays the download origin, and an injected catalogue ties the two together by
// naming the server's port. Imports and downloads go through the store's coroutines, which
// test::run drives to their result or exception. The tests then compare what the store reports
// with what is on disk. The catalogue test does without the fixture, because it checks the
// built-in list of models.
const QString kModelId = QStringLiteral("whisper-tiny-multilingual");

// Takes the resident size from the VmRSS line, which the kernel gives in kB: "VmRSS:   12345 kB"
// loses its six-character label, is trimmed and split at the space, and 12345 * 1024 gives
// 12641280 bytes. The result is 0 when the status file cannot be opened or has no such line.
qint64 residentBytes() {
  QFile status("/proc/self/status");
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmRSS:"))
      return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
  return 0;
}

// Gives each test its own directory, server and catalogue. Members are destroyed in reverse order,
// so the catalogue goes before the server and the directory it was built from.
class AsrModelStoreTest : public ::testing::Test {
 protected:
  // The server has to listen before the catalogue is built, since the origin URL contains the port
  // it was given. root_ is only a path here; the directory is not created, so tests also cover a
  // store whose directory does not exist yet.
  void SetUp() override {
    ASSERT_TRUE(test::speechTestCa().error().isEmpty());
    ASSERT_TRUE(server_.listen(0));
    model_ = test::speechModelPath(test::SpeechModelKind::multilingual);
    bytes_ = [&] {
      QFile f(model_);
      f.open(QIODevice::ReadOnly);
      return f.readAll();
    }();
    catalogue_ = std::make_unique<test::SpeechTestCatalogue>(
        dir_.path(), QString("https://127.0.0.1:%1").arg(server_.port()),
        std::vector<test::CatalogueModel>{
            {kModelId, "ggml-tiny.bin", model_},
            {"whisper-english", "ggml-english.bin",
             test::speechModelPath(test::SpeechModelKind::englishOnly)}});
    root_ = dir_.filePath("asr_models");
    // Reads model_, served_ and bytes_ at each request, so a test can change them after SetUp. The
    // expected path always carries the digest of the genuine file, even when served_ replaces the
    // body; that way a wrong body still reaches the store's own checks instead of ending as a 404.
    server_.setHandler([this](const test::FakeRequest& r) {
      const QByteArray expected =
          "/models/whisper/" + AsrModelStore::sha256File(model_).toLatin1() + "/ggml-tiny.bin";
      if (r.path != expected) return test::FakeResponse::json("{}", 404);
      test::FakeResponse answer;
      answer.body = served_ ? *served_ : bytes_;
      return answer;
    });
  }

  // Runs one download to its end and compares the exception text with failure; nullptr stands for
  // an expected success. Whatever the outcome, no ".part" file may remain.
  void download(AsrModelStore& store, const char* failure) {
    std::shared_ptr<AsrModelDownload> d = store.download(kModelId);
    try {
      test::run(d->done());
      EXPECT_EQ(failure, nullptr);
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), failure ? failure : "");
    }
    EXPECT_FALSE(QFile::exists(root_ + "/ggml-tiny.bin.part"));
  }

  QTemporaryDir dir_{test::makeTempDir().path() + "-models"};
  test::FakeHttpsServer server_{test::speechTestCa()};
  std::unique_ptr<test::SpeechTestCatalogue> catalogue_;
  QString model_;
  QByteArray bytes_;
  // Body to send in place of bytes_; while it is unset, the genuine file is served.
  std::optional<QByteArray> served_;
  QString root_;
};

TEST_F(AsrModelStoreTest, ImportChecksSizeAndDigestAndWritesTheManifest) {
  AsrModelStore store(root_);
  EXPECT_TRUE(test::run(store.installed()).isEmpty());
  QDir().mkpath(root_);
  QFile::copy(model_, root_ + "/ggml-tiny.bin");  // a file alone is not installed
  EXPECT_TRUE(test::run(store.installed()).isEmpty());

  // The two bad files fail at different checks. 1000 bytes match no catalogue size, so the file is
  // not recognised at all; the second has the right size and a single flipped bit, so only the
  // digest can tell it apart.
  const QString small = dir_.filePath("small.bin");
  test::writeFile(small, QByteArray(1000, 'x'));
  QByteArray changed = bytes_;
  changed[changed.size() / 2] = char(changed[changed.size() / 2] ^ 1);
  const QString other = dir_.filePath("other.bin");
  test::writeFile(other, changed);
  for (const auto& [file, failure] :
       {std::pair{small, "unknown_model"}, {other, "checksum_mismatch"}}) {
    try {
      test::run(store.import(file));
      ADD_FAILURE() << "imported " << failure;
    } catch (const AsrModelFormatError& e) {
      EXPECT_STREQ(e.what(), failure);
    }
  }

  EXPECT_EQ(test::run(store.import(model_)).id, kModelId);
  EXPECT_EQ(test::run(store.installed()), QSet<QString>{kModelId});
  EXPECT_EQ(test::run(store.path(kModelId)), root_ + "/ggml-tiny.bin");
  QFile manifest(root_ + "/models.json");
  ASSERT_TRUE(manifest.open(QIODevice::ReadOnly));
  const QByteArray text = manifest.readAll();
  // ordered_json keeps the keys in file order, which both the comparison of the dump and the key
  // list below depend on; plain json would sort them.
  const auto doc = nlohmann::ordered_json::parse(text.toStdString());
  EXPECT_EQ(doc.dump(), text.toStdString());  // compact
  const auto& entry = doc[kModelId.toStdString()];
  std::vector<std::string> keys;
  for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"file", "sha256", "bytes", "license", "verified_at"}));
  EXPECT_EQ(entry["file"], "ggml-tiny.bin");
  EXPECT_EQ(entry["bytes"], bytes_.size());
  EXPECT_EQ(entry["license"], "MIT (OpenAI Whisper weights)");
  EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$")
                  .match(QString::fromStdString(entry["verified_at"]))
                  .hasMatch());

  // A file damaged or replaced at its place is not installed: cut short, or of the same size
  // with other bytes (checked once it changed); the right bytes back make it installed again.
  const QString installedFile = root_ + "/ggml-tiny.bin";
  // Sets the modification time explicitly, a different minute for each call, so that a rewrite of
  // the same size still shows as a change however quickly the writes follow each other.
  auto replace = [&](const QByteArray& bytes, int minute) {
    ASSERT_TRUE(test::writeFile(installedFile, bytes));
    QFile f(installedFile);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(QDateTime(QDate(2026, 1, 1), QTime(0, minute)),
                              QFileDevice::FileModificationTime));
  };
  QByteArray damaged = bytes_;
  damaged[damaged.size() / 2] = char(damaged[damaged.size() / 2] ^ 0x55);
  replace(bytes_.left(100), 1);
  EXPECT_TRUE(test::run(store.installed()).isEmpty());
  replace(damaged, 2);
  EXPECT_TRUE(test::run(store.installed()).isEmpty());
  EXPECT_EQ(test::run(store.path(kModelId)), std::nullopt);
  replace(bytes_, 3);
  EXPECT_EQ(test::run(store.installed()), QSet<QString>{kModelId});

  // A file deleted by hand is no longer installed, though the manifest lists it.
  QFile::remove(root_ + "/ggml-tiny.bin");
  EXPECT_TRUE(test::run(store.installed()).isEmpty());
  EXPECT_EQ(test::run(store.path(kModelId)), std::nullopt);
  // Reads the manifest itself, because the model file is already gone: installed() is empty with
  // or without the entry and could not show that remove() dropped it.
  auto manifestKeys = [&] {
    QFile m(root_ + "/models.json");
    m.open(QIODevice::ReadOnly);
    QStringList ids;
    const nlohmann::json doc = nlohmann::json::parse(m.readAll().toStdString());
    for (auto it = doc.begin(); it != doc.end(); ++it) ids << QString::fromStdString(it.key());
    return ids;
  };
  test::run(store.remove("whisper-english"));  // not installed: rewrites the manifest all the same
  EXPECT_EQ(manifestKeys(), QStringList{kModelId});
  test::run(store.remove(kModelId));
  EXPECT_TRUE(manifestKeys().isEmpty());
}

TEST_F(AsrModelStoreTest, DownloadInstallsAndIsOneObjectForTheWholeProcess) {
  AsrModelStore store(root_);
  AsrModelStore settingsPage(root_);
  std::vector<qint64> progress;
  std::shared_ptr<AsrModelDownload> d = store.download(kModelId);
  QObject::connect(d.get(), &AsrModelDownload::progress, [&](qint64 n) { progress.push_back(n); });
  EXPECT_EQ(store.download(kModelId), d);
  EXPECT_EQ(settingsPage.download(kModelId), d);  // not a second transfer into the same ".part"
  EXPECT_EQ(settingsPage.activeDownload(kModelId), d);
  test::run(d->done());
  // Stops here when no progress came, as back() on an empty vector is undefined. The values are
  // running totals, not increments: they never fall, and the last equals the file size.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), bytes_.size());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(test::run(settingsPage.installed()), QSet<QString>{kModelId});
  EXPECT_EQ(store.activeDownload(kModelId), nullptr);
  // Three download() calls on two stores led to a single request.
  EXPECT_EQ(server_.count("/models/whisper/" + AsrModelStore::sha256File(model_).toLatin1() +
                          "/ggml-tiny.bin"),
            1);
  // An unknown id throws from download() itself, not later through done().
  EXPECT_THROW(store.download("whisper-nothing"), std::invalid_argument);
}

TEST_F(AsrModelStoreTest, DownloadFailuresLeaveNoPartFile) {
  AsrModelStore store(root_);
  // One byte too many, one byte too few, then the right length with one flipped bit: each body
  // gets past the checks of the others and fails with its own text. The same store serves all the
  // cases, so a failed download must also leave the model free to be downloaded again.
  served_ = bytes_ + "x";
  download(store, "size");
  served_ = bytes_.left(bytes_.size() - 1);
  download(store, "size_mismatch");
  served_ = bytes_;
  (*served_)[10] = char((*served_)[10] ^ 1);
  download(store, "checksum_mismatch");
  served_.reset();
  server_.setHandler([](const test::FakeRequest&) { return test::FakeResponse::json("{}", 404); });
  download(store, "status 404");
  EXPECT_TRUE(test::run(store.installed()).isEmpty());
}

TEST_F(AsrModelStoreTest, CancelBeforeTheAnswerAndMidBody) {
  AsrModelStore store(root_);
  std::shared_ptr<AsrModelDownload> early = store.download(kModelId);
  early->cancel();
  EXPECT_THROW(test::run(early->done()), AsrModelCancelled);

  std::shared_ptr<AsrModelDownload> mid = store.download(kModelId);
  bool cancelled = false;
  // The flag limits this to one cancel() and proves afterwards that progress had arrived, so the
  // cancel really came mid-body. Capturing mid by reference keeps the connection from holding a
  // share of the object it belongs to.
  QObject::connect(mid.get(), &AsrModelDownload::progress, [&](qint64) {
    if (!cancelled) mid->cancel();
    cancelled = true;
  });
  EXPECT_THROW(test::run(mid->done()), AsrModelCancelled);
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(QFile::exists(root_ + "/ggml-tiny.bin.part"));
  EXPECT_TRUE(test::run(store.installed()).isEmpty());
}

TEST_F(AsrModelStoreTest, WithoutADirectoryNothingIsInstalled) {
  // std::nullopt means that there is no model directory. Queries then answer with nothing, while
  // an import throws, even though model_ is a file the catalogue knows.
  AsrModelStore store(std::nullopt);
  EXPECT_TRUE(test::run(store.installed()).isEmpty());
  EXPECT_EQ(test::run(store.path(kModelId)), std::nullopt);
  try {
    test::run(store.import(model_));
    ADD_FAILURE() << "imported without a directory";
  } catch (const AsrModelFileError& e) {
    EXPECT_STREQ(e.what(), "unavailable");
  }
}

TEST(AsrModelCatalogue, ThePublishedModelsAndNoOriginByDefault) {
  // With another catalogue named in the environment, the sizes and digests below would not apply.
  ASSERT_FALSE(qEnvironmentVariableIsSet("CDL_TEST_ASR_MODEL_CATALOGUE"));
  const std::vector<AsrModelSpec> specs = asrModelCatalogue();
  // Must be an ASSERT: the loop below indexes sizes by the length of specs, so a longer catalogue
  // would read past the array.
  ASSERT_EQ(specs.size(), 5u);
  const std::pair<const char*, qint64> sizes[] = {{"whisper-tiny-multilingual", 77691713},
                                                  {"whisper-base-multilingual", 147951465},
                                                  {"whisper-base-multilingual-q5_1", 59707625},
                                                  {"whisper-small-multilingual", 487601967},
                                                  {"whisper-small-multilingual-q5_1", 190085487}};
  for (size_t i = 0; i < specs.size(); ++i) {
    EXPECT_EQ(specs[i].id, sizes[i].first);
    EXPECT_EQ(specs[i].bytes, sizes[i].second);
    // A SHA-256 digest has 256 bits, which is 64 hexadecimal digits.
    EXPECT_EQ(specs[i].sha256.size(), 64);
  }
  EXPECT_EQ(asrModelSpec("whisper-base-multilingual")->revision(), "60ed5bc3dd14");
  EXPECT_EQ(asrModelSpec("whisper-base-multilingual")->file, "ggml-base.bin");
  EXPECT_FALSE(asrModelSpec("whisper-large"));

  // The build names no download origin: a download fails at once, as a failed one does.
  QTemporaryDir dir(test::makeTempDir().path() + "-origin");
  AsrModelStore store(dir.filePath("asr_models"));
  EXPECT_TRUE(asrModelSpec("whisper-tiny-multilingual")->url().isEmpty());
  std::shared_ptr<AsrModelDownload> d = store.download("whisper-tiny-multilingual");
  // The failure arrives through done(), so callers handle a missing origin in the same place as a
  // failed transfer.
  EXPECT_THROW(test::run(d->done()), AsrModelHttpError);
  EXPECT_EQ(store.activeDownload("whisper-tiny-multilingual"), nullptr);
}

TEST_F(AsrModelStoreTest, MemoryStaysFlatWhileALargeModelStreams) {
  const QString tiny = test::speechModelPath(test::SpeechModelKind::tiny);
  // Destroys the old catalogue before the new one is built; assignment alone would construct the
  // new one first and run the old destructor after it.
  catalogue_.reset();
  catalogue_ = std::make_unique<test::SpeechTestCatalogue>(
      dir_.path(), QString("https://127.0.0.1:%1").arg(server_.port()),
      std::vector<test::CatalogueModel>{{kModelId, "ggml-tiny.bin", tiny}});
  // The handler derives the path it answers from model_, so this has to follow the catalogue's new
  // file.
  model_ = tiny;
  QFile f(tiny);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  bytes_ = f.readAll();  // the server's copy, made before measuring
  // The body must be well above the 40,000,000 bytes of growth allowed below, otherwise a store
  // that kept all of it in memory could pass.
  ASSERT_GT(bytes_.size(), 70'000'000);
  AsrModelStore store(root_);
  const qint64 before = residentBytes();
  qint64 peak = before;
  std::shared_ptr<AsrModelDownload> d = store.download(kModelId);
  // Samples memory at each progress signal, while the transfer is under way.
  QObject::connect(d.get(), &AsrModelDownload::progress,
                   [&](qint64) { peak = std::max(peak, residentBytes()); });
  test::run(d->done());
  EXPECT_EQ(test::run(store.installed()), QSet<QString>{kModelId});
  EXPECT_LT(peak - before, 40'000'000) << "grew by " << (peak - before);
}

}  // namespace
}  // namespace cdl
