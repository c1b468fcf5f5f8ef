// The speech library's C interface, loaded by path: requests, the path rule, life cycles and the
// JSON it writes.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "cdl_asr_internal.h"
#include "cdl_asr_json.h"
#include "speech_library_fixture.h"
#include "tests/support/speech_fixtures.h"
#include "tests/support/test_support.h"

namespace cdl::test {
namespace {

// Two models serve the whole suite: a multilingual one opened without a gpu key, which leaves the
// GPU allowed, and an English-only one with it off. Tests reach the interface through the loaded
// library but call the JSON reader and writer directly, and look into CdlAsrJob through the
// internal header.
class SpeechLibraryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& l = SpeechLibrary::get();
    dir_ = new QTemporaryDir(makeTempDir().path() + "-speech");
    ASSERT_EQ(
        l.cdl_asr_model_open(
            ("{\"path\":" + jsonPath(speechModelPath(SpeechModelKind::multilingual)) + "}").c_str(),
            &multi_),
        0);
    ASSERT_EQ(l.cdl_asr_model_open(
                  ("{\"path\":" + jsonPath(speechModelPath(SpeechModelKind::englishOnly)) +
                   ",\"gpu\":false}")
                      .c_str(),
                  &english_),
              0);
    wav_ = dir_->filePath("one.wav");
    // One second of silence, the input for requests where the audio itself does not matter.
    ASSERT_TRUE(writeFile(wav_, wavBytes(std::vector<int16_t>(16000, 0))));
  }
  static void TearDownTestSuite() {
    auto& l = SpeechLibrary::get();
    l.cdl_asr_model_close(multi_);
    l.cdl_asr_model_close(english_);
    delete dir_;
  }

  // Creates a job from the request's extra keys; returns the status, the job in *out.
  static int32_t create(CdlAsrModel* model, const std::string& extra, CdlAsrJob** out) {
    // extra must start with a comma. The job is created but not started, so it can be destroyed
    // without a join.
    const std::string request = "{\"input\":" + jsonPath(wav_) + extra + "}";
    return SpeechLibrary::get().cdl_asr_job_create(model, request.c_str(), out);
  }

  static inline QTemporaryDir* dir_ = nullptr;
  static inline CdlAsrModel* multi_ = nullptr;
  static inline CdlAsrModel* english_ = nullptr;
  static inline QString wav_;
};

TEST_F(SpeechLibraryTest, InfoAndModelInfoAreExactJson) {
  auto& l = SpeechLibrary::get();
  EXPECT_EQ(l.cdl_asr_abi_version(), 1u);
  // The CPU code is the best level this processor runs; a run under an emulated processor names
  // the one it must get.
  const nlohmann::json info = nlohmann::json::parse(l.take(l.cdl_asr_info()));
  const QByteArray level = qgetenv("CDL_EXPECT_CPU_LEVEL");
  ASSERT_TRUE(info["cpu"].is_string()) << info.dump();
  if (!level.isEmpty()) {
    EXPECT_EQ(info["cpu"], level.toStdString());
  }
  // Comparing whole dumps also catches a key too many. The parsed object sorts its keys, so their
  // order in the library's text does not matter, and cpu is copied from the answer because it
  // depends on the machine.
  EXPECT_EQ(info.dump(), nlohmann::json({{"abi", 1},
                                         {"available", true},
                                         {"engine", "whisper.cpp"},
                                         {"engine_version", "1.9.1"},
                                         {"cpu", info["cpu"]}})
                             .dump());
  // Here the raw text is compared, so key order and spacing count too. The GPU was allowed for
  // this model, so "CPU" with an empty device also requires that the machine running the test
  // offers none.
  EXPECT_EQ(l.take(l.cdl_asr_model_info(multi_)),
            R"({"type":"tiny","multilingual":true,"backend":"CPU","device":""})");
  EXPECT_EQ(nlohmann::json::parse(l.take(l.cdl_asr_model_info(english_)))["multilingual"], false);
  EXPECT_EQ(l.cdl_asr_model_info(nullptr), nullptr);
}

TEST_F(SpeechLibraryTest, ModelRequestsFollowTheSizeAndPathRules) {
  auto& l = SpeechLibrary::get();
  // Status 4 means the path was accepted and the file then failed; status 1 means the request was
  // refused before any file was looked at. Relative paths, network shares, URLs, unquoted, empty
  // and missing values belong to the second group.
  struct Case {
    std::string request;
    int32_t status;
  } cases[] = {
      {R"({"path":"/models/ggml-base.bin"})", 4},  // accepted, but no such file
      {R"({"path":"C:\\m\\ggml-base.bin"})", 4},
      {R"({"path":"c:/m.bin"})", 4},
      {R"({"path":"models/x.bin"})", 1},
      {R"({"path":"\\\\server\\x.bin"})", 1},
      {R"({"path":"file:///x.bin"})", 1},
      {R"({"path":/models/x.bin})", 1},
      {R"({"path":""})", 1},
      {R"({"gpu":false})", 1},
      {"{\"path\":\"" + speechModelPath(SpeechModelKind::englishOnly).toStdString() + ".none\"}",
       4},
      {"{\"path\":" + jsonPath(dir_->filePath("one.wav")) + "}", 4},  // not a model
  };
  for (const auto& c : cases) {
    // A pointer that is not null and never followed, which shows that a failed open resets it.
    CdlAsrModel* model = reinterpret_cast<CdlAsrModel*>(1);
    EXPECT_EQ(l.cdl_asr_model_open(c.request.c_str(), &model), c.status) << c.request;
    EXPECT_EQ(model, nullptr) << c.request;
  }
  EXPECT_EQ(l.cdl_asr_model_open(nullptr, nullptr), 1);

  // 16384 bytes are parsed, one more is refused before parsing.
  const std::string head = "{\"path\":\"/models/m.bin\",\"pad\":\"";
  // The 2 stands for the closing quote and brace, which bring the request to exactly 16384 bytes.
  // Status 4 proves it was parsed, since it got as far as the missing file.
  std::string exact = head + std::string(16384 - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(exact.size(), 16384u);
  CdlAsrModel* model = nullptr;
  EXPECT_EQ(l.cdl_asr_model_open(exact.c_str(), &model), 4);
  std::string over = head + std::string(16384 - head.size() - 1, 'a') + "\"}";
  EXPECT_EQ(l.cdl_asr_model_open(over.c_str(), &model), 1);
  CdlAsrJob* job = nullptr;
  const std::string jobHead = "{\"input\":" + jsonPath(wav_) + ",\"pad\":\"";
  EXPECT_EQ(
      l.cdl_asr_job_create(
          multi_, (jobHead + std::string(16384 - jobHead.size() - 2, 'a') + "\"}").c_str(), &job),
      0);
  // Allowed without a join because the job was never started.
  l.cdl_asr_job_destroy(job);
  EXPECT_EQ(
      l.cdl_asr_job_create(
          multi_, (jobHead + std::string(16384 - jobHead.size() - 1, 'a') + "\"}").c_str(), &job),
      1);
  // job still held the destroyed pointer before the last call; the library clears it before it
  // checks the length.
  EXPECT_EQ(job, nullptr);
}

// A damaged or foreign file where the model should be fails "model unavailable" (4) at opening:
// never an abort, a floating-point trap or an exception thrown through the library later.
TEST_F(SpeechLibraryTest, DamagedModelFilesFailToOpenWithoutTakingTheProcessDown) {
  auto& l = SpeechLibrary::get();
  QFile source(speechModelPath(SpeechModelKind::englishOnly));
  ASSERT_TRUE(source.open(QIODevice::ReadOnly));
  const QByteArray good = source.readAll();
  const QString path = dir_->filePath("damaged.bin");
  // Returns the status of opening the given bytes as a model. A model that does open is closed at
  // once, which the random rounds below rely on.
  auto open = [&](const QByteArray& bytes) {
    EXPECT_TRUE(writeFile(path, bytes));
    CdlAsrModel* model = nullptr;
    const int32_t status =
        l.cdl_asr_model_open(("{\"path\":" + jsonPath(path) + "}").c_str(), &model);
    if (model != nullptr) l.cdl_asr_model_close(model);
    return status;
  };
  // Overwrites four bytes of a copy in native byte order, so good stays intact for the next case.
  auto withInt = [&](int offset, int32_t value) {
    QByteArray bytes = good;
    std::memcpy(bytes.data() + offset, &value, 4);
    return bytes;
  };
  // Header fields after the magic: vocabulary, audio context, state, heads, layers, text
  // context, state, heads, layers, mel bands, file type.
  const int first = 4 + 11 * 4 + 2 * 4 + 201 * 80 * 4 + 4;  // the first word's length
  // Offsets count from the start of the file: the magic is at 0 and the eleven header fields
  // follow from 4, so 16 is audio heads, 32 text heads, 40 mel bands and 44 the file type. The two
  // filter sizes are at 48 and 52. The first word's length is at 4 + 44 + 8 + 64320 + 4 = 64380.
  struct Case {
    const char* what;
    QByteArray bytes;
  } cases[] = {
      {"empty", {}},
      {"magic only", good.left(4)},
      {"first 100 bytes", good.left(100)},
      {"header and filters", good.left(first)},
      {"half", good.left(good.size() / 2)},
      {"one byte short", good.left(good.size() - 1)},
      {"one byte more", good + QByteArray(1, '\0')},
      {"bad magic", withInt(0, 0x67676d6d)},
      {"no vocabulary", withInt(4, 0)},
      {"no audio heads", withInt(16, 0)},
      {"heads not dividing the state", withInt(16, 7)},
      {"negative layers", withInt(20, -1)},
      {"no text heads", withInt(32, 0)},
      {"unknown file type", withInt(44, 99)},
      {"unknown quantisation version", withInt(44, 99001)},
      {"no mel bands", withInt(40, 0)},
      {"filters of another size", withInt(52, 200)},
      {"a word past the file", withInt(first, 0x7fffffff)},
  };
  for (const auto& c : cases) EXPECT_EQ(open(c.bytes), 4) << c.what;

  // The first tensor record: its dimensions, name length and type.
  int at = first;
  int32_t words = 0;
  std::memcpy(&words, good.constData() + first - 4, 4);
  // The word count sits right before the first word. A test model with another count stops the
  // test here, before the walk below uses it.
  ASSERT_EQ(words, 50256);
  // A word is a four-byte length followed by that many bytes. After the last one, at points to the
  // first tensor record.
  for (int32_t i = 0; i < words; ++i) {
    ASSERT_LT(at, good.size());
    int32_t n = 0;
    std::memcpy(&n, good.constData() + at, 4);
    at += 4 + n;
  }
  // Offsets within the record: 0 is the number of dimensions, 4 the name length, 8 the type and 12
  // the first dimension's size. Zero, negative and too large values each have to be refused.
  for (const auto& [offset, value] :
       std::vector<std::pair<int, int32_t>>{{0, 0}, {0, 9}, {4, 0}, {4, -5}, {8, 4}, {8, 99}, {12, 0}})
    EXPECT_EQ(open(withInt(at + offset, value)), 4) << "tensor field " << offset << " = " << value;

  // Seeded random damage over the header, the filters, the words and the first tensors: every
  // open ends with a status.
  uint32_t seed = 85;
  // A xorshift generator with a fixed start, so a failing round can be repeated. The start must
  // not be 0, or every number would be 0.
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
  };
  // Damage stays within the part that describes the model and the first 4096 bytes from the first
  // tensor record on, capped for a small file.
  const int span = std::min<int>(good.size(), at + 4096);
  for (int round = 0; round < 40; ++round) {
    QByteArray bytes = good;
    for (int k = 0; k < 4; ++k) bytes[int(next() % uint32_t(span))] = char(next());
    // Every third round also cuts the file at a random length, which may fall anywhere in it.
    if (round % 3 == 0) bytes.truncate(int(next() % uint32_t(good.size())));
    const int32_t status = open(bytes);
    // Opening may succeed, because a changed weight or filter value still leaves a well-formed
    // file.
    EXPECT_TRUE(status == 0 || status == 4) << "round " << round << ": " << status;
  }
  // The undamaged bytes open from the same path, so the refusals above come from the damage.
  EXPECT_EQ(open(good), 0);
}

TEST_F(SpeechLibraryTest, GpuIsOffOnlyForABareFalse) {
  struct Case {
    const char* request;
    int gpu;
  } cases[] = {{R"({"gpu":false})", 0}, {R"({"gpu": false })", 0}, {R"({"gpu":"false"})", 1},
               {R"({"gpu":0})", 1},     {R"({"gpu":null})", 1},    {R"({"gpu":falsefalse})", 1},
               {R"({"path":"/m"})", 1}};
  // The bare word false, with or without spaces around it, turns the GPU off. A quoted "false", 0,
  // null, a longer word or a missing key leaves it on.
  for (const auto& c : cases) EXPECT_EQ(cdl_json_gpu(c.request), c.gpu) << c.request;
}

TEST_F(SpeechLibraryTest, JobRequestsAreReadKeyByKey) {
  // The defaults here are the values a job gets when the keys are missing, so a row names just
  // what its request changes.
  struct Case {
    CdlAsrModel* model;
    std::string extra;
    int32_t status;
    int32_t threads = 4;
    std::string language = "auto";
    int64_t window = 30000;
    int64_t overlap = 1000;
  };
  // Keys behind this long value are not found. The last row puts a window_ms of 1 and a null
  // language there, either of which would be refused if read, and expects a job with default
  // settings.
  const std::string hidden = ",\"note\":\"" + std::string(4096, 'x') + "\"";
  const Case cases[] = {
      {multi_, "", 0},
      {multi_, R"(,"threads":0)", 0, 1},
      {multi_, R"(,"threads":99)", 0, 16},
      {multi_, R"(,"threads":"8")", 0, 4},
      {multi_, R"(,"threads":4294967298)", 0, 2},  // truncated to 32 bits first
      {multi_, R"(,"threads":2.5)", 0, 4},
      {multi_, R"(,"window_ms":4999)", 1},
      {multi_, R"(,"window_ms":30001)", 1},
      {multi_, R"(,"window_ms":5000,"overlap_ms":0)", 0, 4, "auto", 5000, 0},
      {multi_, R"(,"window_ms":1e4)", 0},
      {multi_, R"(,"overlap_ms":-1)", 1},
      {multi_, R"(,"overlap_ms":5001)", 1},
      {multi_, R"(,"translate":true)", 1},
      {multi_, R"(,"translate":false)", 0},
      {multi_, R"(,"translate":"yes")", 0},
      {multi_, R"(,"language":"")", 0},
      {multi_, R"(,"language":null)", 5},
      {multi_, R"(,"language":"xx")", 5},
      {multi_, R"(,"language":"de")", 0, 4, "de"},
      {multi_, R"(,"language":"\u0064e")", 0, 4, "de"},
      {multi_, R"(,"language":"abcdefghijklmnop")", 5},
      {english_, R"(,"language":"zh")", 5},
      {english_, R"(,"language":"en")", 0, 4, "en"},
      {multi_, hidden + R"(,"window_ms":1,"language":null,"threads":1)", 0},
  };
  auto& l = SpeechLibrary::get();
  for (const auto& c : cases) {
    // As with models, a junk pointer shows that a refused request resets the output.
    CdlAsrJob* job = reinterpret_cast<CdlAsrJob*>(1);
    // The message is cut to 80 characters because one row is more than 4096 long.
    ASSERT_EQ(create(c.model, c.extra, &job), c.status) << c.extra.substr(0, 80);
    if (c.status != 0) {
      EXPECT_EQ(job, nullptr);
      continue;
    }
    // Read straight from the library's own struct, so the test must be built with the same
    // internal header as the library.
    EXPECT_EQ(job->threads, c.threads) << c.extra;
    EXPECT_EQ(job->language, c.language) << c.extra;
    EXPECT_EQ(job->window_ms, c.window) << c.extra;
    EXPECT_EQ(job->overlap_ms, c.overlap) << c.extra;
    l.cdl_asr_job_destroy(job);
  }
  // The input path follows the same rule as a model path: relative, URL, unquoted and missing
  // values are refused.
  const char* inputs[] = {R"({"input":"one.wav"})", R"({"input":"file:///x.wav"})",
                          R"({"input":/x.wav})", R"({"threads":1})"};
  for (const char* request : inputs) {
    CdlAsrJob* job = nullptr;
    EXPECT_EQ(l.cdl_asr_job_create(multi_, request, &job), 1) << request;
  }
  CdlAsrJob* job = nullptr;
  EXPECT_EQ(l.cdl_asr_job_create(nullptr, R"({"input":"/x.wav"})", &job), 1);
}

TEST_F(SpeechLibraryTest, StringsDecodeEscapesAndSurrogates) {
  // Results are 1 for a string, 2 for a bare value, 0 for not found and -1 for malformed or too
  // long. The pair d83d de00 joins to U+1F600, four bytes in UTF-8, while a lone d83d is written
  // as three bytes. If a key occurs twice, the first one counts.
  struct Case {
    const char* json;
    int result;
    std::string value;
  } cases[] = {
      {R"({"k":"a\"b\\c\/d\n\t"})", 1, "a\"b\\c/d\n\t"},
      {R"({"k":"\u00e9\u20AC"})", 1, "\xC3\xA9\xE2\x82\xAC"},
      {R"({"k":"\ud83d\ude00"})", 1, "\xF0\x9F\x98\x80"},
      {R"({"k":"\ud83dx"})", 1, "\xED\xA0\xBDx"},  // a lone high surrogate stays itself
      {R"({"k":"\u00zz"})", -1, ""},
      {R"({"k":"open)", -1, ""},
      {R"({"k":"caf)"
       "\xC3\xA9"
       R"("})",
       1, "caf\xC3\xA9"},
      {R"({"a":{"k":1},"k":"x"})", 0, ""},  // nested values end the search
      {R"({"a":1, "k" : 7 })", 2, "7"},
      {R"({"k":"x","k":"y"})", 1, "x"},
      {R"(["k"])", 0, ""},
  };
  for (const auto& c : cases) {
    char out[64] = {0};
    EXPECT_EQ(cdl_json_lookup(c.json, "k", out, sizeof out), c.result) << c.json;
    if (c.result > 0) {
      EXPECT_EQ(std::string(out), c.value) << c.json;
    }
  }
  // Four bytes hold three characters and the terminator: "abc" fits exactly, and "abcd" is
  // refused, not cut.
  char small[4];
  EXPECT_EQ(cdl_json_lookup(R"({"k":"abcd"})", "k", small, sizeof small), -1);
  EXPECT_EQ(cdl_json_lookup(R"({"k":"abc"})", "k", small, sizeof small), 1);
}

TEST_F(SpeechLibraryTest, WriterEscapesControlBytesAndReplacesBrokenUtf8) {
  struct Case {
    std::string in;
    size_t limit;
    std::string out;
  } cases[] = {
      {"a\x01z", 100, R"("a\u0001z")"},
      {"\xE9t\xC3\xA9", 100, "\"\xEF\xBF\xBDt\xC3\xA9\""},
      {"q\"b\\n\nx", 100, R"("q\"b\\n\u000ax")"},
      {"\xC3", 100, "\"\xEF\xBF\xBD\""},
      {"\xC0\xAF\xF8", 100, "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"ab\xE2\x82\xAC"
       "cd",
       3, "\"ab\xE2\x82\xAC\""},  // a character that starts below the limit
  };
  for (const auto& c : cases) {
    CdlJsonWriter w = {};
    cdl_jw_string(&w, c.in.c_str(), c.limit);
    char* text = cdl_jw_finish(&w);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), c.out);
    // The finished text belongs to the caller; it was made by the writer called directly here, so
    // plain free releases it.
    free(text);
  }
  CdlJsonWriter w = {};
  cdl_jw_string(&w, nullptr, 10);
  for (int i = 0; i < 3000; ++i) cdl_jw_raw(&w, "0123456789");  // grows past several doublings
  char* text = cdl_jw_finish(&w);
  // A null string is written as an empty one, two quotes, and 3000 times 10 characters follow:
  // 30002.
  EXPECT_EQ(std::string(text).size(), 30002u);
  free(text);
}

TEST_F(SpeechLibraryTest, JobLifeCycleGuards) {
  auto& l = SpeechLibrary::get();
  CdlAsrEvent e{};
  // Poll needs its own failure code, because 1 already means that the event changed.
  EXPECT_EQ(l.cdl_asr_job_poll(nullptr, &e), -1);
  EXPECT_EQ(l.cdl_asr_job_cancel(nullptr), 1);
  EXPECT_EQ(l.cdl_asr_job_start(nullptr), 11);
  EXPECT_EQ(l.cdl_asr_job_join(nullptr), 11);
  char* out = nullptr;
  EXPECT_EQ(l.cdl_asr_job_result(nullptr, &out), 1);

  // A job on a missing file fails; its result is refused.
  CdlAsrJob* job = nullptr;
  const std::string missing = "{\"input\":" + jsonPath(dir_->filePath("missing.wav")) + "}";
  // Creating a job does not open the audio file. The missing file shows up later, as error 2 in
  // the event.
  ASSERT_EQ(l.cdl_asr_job_create(multi_, missing.c_str(), &job), 0);
  EXPECT_EQ(l.cdl_asr_job_join(job), 11);  // never started
  // Nothing has changed since creation, so the answer is 0 although the event is filled in.
  EXPECT_EQ(l.cdl_asr_job_poll(job, &e), 0);
  EXPECT_EQ(l.cdl_asr_job_start(job), 0);
  EXPECT_EQ(l.cdl_asr_job_start(job), 11);
  e = l.waitFinal(job);
  EXPECT_EQ(e.state, 5);
  EXPECT_EQ(e.error, 2);
  EXPECT_EQ(e.total_ms, 0);
  // waitFinal has already polled the last change.
  EXPECT_EQ(l.cdl_asr_job_poll(job, &e), 0);  // unchanged: 0, the event still complete
  EXPECT_EQ(e.state, 5);
  EXPECT_EQ(e.error, 2);
  EXPECT_EQ(l.cdl_asr_job_result(job, &out), 11);  // before join
  EXPECT_EQ(l.cdl_asr_job_join(job), 0);
  EXPECT_EQ(l.cdl_asr_job_join(job), 0);
  EXPECT_EQ(l.cdl_asr_job_result(job, &out), 11);
  // A refused result leaves the output null, so there is nothing to free.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(l.cdl_asr_job_start(job), 11);  // once started, even after join
  l.cdl_asr_job_destroy(job);
}

TEST_F(SpeechLibraryTest, RunningJobIsNotDestroyedAndOutlivesItsClosedModel) {
  auto& l = SpeechLibrary::get();
  CdlAsrModel* model = nullptr;
  ASSERT_EQ(
      l.cdl_asr_model_open(
          ("{\"path\":" + jsonPath(speechModelPath(SpeechModelKind::multilingual)) + "}").c_str(),
          &model),
      0);
  const QString loud = dir_->filePath("loud.wav");
  ASSERT_TRUE(writeFile(loud, wavBytes(squareWave(16000 * 3, 3000))));
  CdlAsrJob* job = nullptr;
  ASSERT_EQ(l.cdl_asr_job_create(
                model, ("{\"input\":" + jsonPath(loud) + ",\"threads\":2}").c_str(), &job),
            0);
  // The count goes from 1 at opening to 2 with the job and back to 1 here, so the engine stays
  // loaded for a job that has not even started.
  l.cdl_asr_model_close(model);  // the job's reference keeps it
  ASSERT_EQ(l.cdl_asr_job_start(job), 0);
  l.cdl_asr_job_destroy(job);  // started and not joined: nothing happens
  // Waiting on the job works because the destroy above left it alone.
  const CdlAsrEvent e = l.waitFinal(job);
  EXPECT_EQ(e.state, 4);
  EXPECT_EQ(e.processed_ms, 3000);
  ASSERT_EQ(l.cdl_asr_job_join(job), 0);
  char* out = nullptr;
  ASSERT_EQ(l.cdl_asr_job_result(job, &out), 0);
  const auto result = nlohmann::json::parse(l.take(out));
  EXPECT_EQ(result["audio_ms"], 3000);
  // Each call returns a new string, to be freed separately.
  ASSERT_EQ(l.cdl_asr_job_result(job, &out), 0);  // the job keeps its own copy
  l.take(out);
  // Joined by now, so the job is really freed, and with it goes the last reference to the closed
  // model.
  l.cdl_asr_job_destroy(job);
}

}  // namespace
}  // namespace cdl::test
