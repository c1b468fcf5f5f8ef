// External file downloads against our file fault server: what nginx will not do (drops, weak or
// changed tags, statuses, failures in a row) and the address rules.
#include "capabilities/assistant/external/external_file_download.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <utility>

#include "capabilities/assistant/external/external_service_registry.h"
#include "capabilities/assistant/tool_registry.h"
#include "core/capabilities/plugin_exception.h"
#include "tests/support/chunk_stream.h"
#include "tests/support/file_fault_server.h"
#include "tests/support/qt_printers.h"
#include "tests/support/test_support.h"

namespace cdl::assistant {
namespace {

using namespace std::chrono_literals;
using test::FileFaultAnswer;
using test::FileFaultRequest;

// Byte i is (i * 131 + i / 977) modulo 256, so bytes 0, 1 and 2 are 0, 131 and 6. The first term
// alone would repeat every 256 bytes; the slowly growing second term breaks that period, so a
// lost, doubled or shifted piece of a file shows up in a comparison.
QByteArray downloadPattern(qint64 size) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (qint64 i = 0; i < size; ++i) bytes[i] = char((i * 131 + i / 977) & 0xff);
  return bytes;
}

// Fills in the id and the two addresses, and leaves every other field at its default. The address
// test needs no more.
ExternalService downloadService(const QString& base, const QString& endpoint) {
  ExternalService service;
  service.id = QStringLiteral("ext-1");
  service.baseUrl = base;
  service.endpoint = endpoint;
  return service;
}

// The code of what the download ended with ("ok" when it completed with the file's bytes,
// "bytes differ" when it completed with others).
struct DownloadOutcome {
  QString code;
  QByteArray bytes;
};

class ExternalFileDownloadTest : public ::testing::Test {
 protected:
  // Shortens the pause from its default of 2 s, because a test that bears thirty failures in a row
  // would otherwise spend about a minute waiting. The time-outs keep their defaults of 30 s.
  ExternalFileDownload::Options quick() {
    ExternalFileDownload::Options options;
    options.retryPause = 1ms;
    return options;
  }
  // Sets the path directly instead of going through fileUri, so these tests do not depend on the
  // address rules, which have their own test at the end. The token "tok" is what the header test
  // expects after "Bearer".
  std::unique_ptr<ExternalFileDownload> download(ExternalFileDownload::TaskCheck check = [] {}) {
    QUrl file = server.root();
    file.setPath(QStringLiteral("/files/job-1/0"));
    return std::make_unique<ExternalFileDownload>(file, QStringLiteral("tok"), std::move(check), quick());
  }
  // Runs a whole download as a transfer would: the length and tag from the HEAD are passed on to
  // the read. Whatever is thrown becomes text in the outcome, so a test compares one string
  // whether the download succeeds or fails.
  DownloadOutcome fetch(ExternalFileDownload::TaskCheck check = [] {}) {
    std::unique_ptr<ExternalFileDownload> d = download(std::move(check));
    DownloadOutcome outcome;
    try {
      const ExternalFileMetadata metadata = test::run(d->metadata());
      outcome.bytes = test::drain(d->read(metadata.length, metadata.etag));
      outcome.code = outcome.bytes == server.file ? QStringLiteral("ok") : QStringLiteral("bytes differ");
    } catch (const ToolFailure& e) {
      outcome.code = e.code();
    } catch (const PluginException& e) {
      // Here the message is kept beside the code, so a case can tell which input was refused, as
      // the one with the decoded name does.
      outcome.code = e.code() + QStringLiteral(": ") + e.message();
    } catch (const std::exception& e) {
      outcome.code = QStringLiteral("other: ") + QString::fromUtf8(e.what());
    }
    return outcome;
  }
  QList<FileFaultRequest> gets() const { return server.requests("GET"); }

  // Each test gets a new fixture and with it a new server, so recorded requests and the answer
  // hook never carry over to another test.
  test::FileFaultServer server;
};

// An undisturbed download takes exactly two requests, the HEAD and one GET, both to the same path.
// Asking for the "identity" encoding matters because lengths and offsets count the bytes of the
// file itself, not of a compressed copy.
TEST_F(ExternalFileDownloadTest, ReadsMetadataAndSendsTheBearerWithoutCompression) {
  server.file = downloadPattern(100'000);
  std::unique_ptr<ExternalFileDownload> d = download();
  const ExternalFileMetadata metadata = test::run(d->metadata());
  EXPECT_EQ(metadata.name, "Film A.mkv");
  EXPECT_EQ(metadata.length, 100'000);
  EXPECT_EQ(metadata.etag, "\"fault-1\"");
  EXPECT_EQ(test::drain(d->read(metadata.length, metadata.etag)), server.file);
  ASSERT_EQ(server.requests().size(), 2);
  for (const FileFaultRequest& request : server.requests()) {
    EXPECT_EQ(request.path, "/files/job-1/0");
    EXPECT_EQ(request.headers.value("authorization"), "Bearer tok");
    EXPECT_EQ(request.headers.value("accept-encoding"), "identity");
    // A read from offset 0 is a plain GET; a range is sent only to resume.
    EXPECT_FALSE(request.headers.contains("range"));
  }
}

TEST_F(ExternalFileDownloadTest, ADropHalfWayResumesWithIfRangeWithoutGapOrDuplicate) {
  server.file = downloadPattern(600'000);
  // Counts GETs only: the method is tested first, so the HEAD does not use up the one drop.
  int served = 0;
  server.answer = [&served](const FileFaultRequest& request, FileFaultAnswer& answer) {
    if (request.method == "GET" && served++ == 0) answer.dropAfter = 300'000;
  };
  EXPECT_EQ(fetch().code, "ok");
  // Qt itself may send a request again when its connection ends early (seen under load: an
  // unranged copy whose answer goes nowhere); what the download sends is one resume, last.
  const QList<FileFaultRequest> sent = gets();
  ASSERT_GE(sent.size(), 2);
  for (qsizetype i = 0; i + 1 < sent.size(); ++i)
    EXPECT_FALSE(sent[i].headers.contains("range")) << i;
  // Taking "bytes=" from the front and "-" from the end leaves the offset: "bytes=262144-" gives
  // 262144.
  const QByteArray range = sent.last().headers.value("range");
  ASSERT_TRUE(range.startsWith("bytes=")) << range.toStdString();
  const qint64 resumedAt = range.mid(6).chopped(1).toLongLong();
  // The offset is checked against bounds, not one value: bytes the server sent just before the
  // drop may not have reached the reader, so the resume can start anywhere from 1 to 300000.
  EXPECT_GT(resumedAt, 0);
  EXPECT_LE(resumedAt, 300'000);
  // Rebuilding the whole header proves that the range is open-ended and holds nothing after the
  // dash.
  EXPECT_EQ(range, "bytes=" + QByteArray::number(resumedAt) + "-");
  // With If-Range a server sends the rest only while the tag still matches, and the whole file
  // otherwise. That is how a resume notices that the file changed in between.
  EXPECT_EQ(sent.last().headers.value("if-range"), "\"fault-1\"");
}

// Each case spoils one thing in the server's answers and expects the code the download ends with.
// Faults without a test of the method already hit the HEAD; those limited to GET let the metadata
// through first, so they exercise the read.
TEST_F(ExternalFileDownloadTest, FaultsEndTheDownloadWithTheirCodes) {
  struct Case {
    const char* name;
    // Gets the server for its file, the number of GETs seen so far in this case, the request, and
    // the prepared answer, which it changes in place.
    std::function<void(test::FileFaultServer&, int&, const FileFaultRequest&, FileFaultAnswer&)> fault;
    QString code;
  };
  // Replaces a header of that name in any letter case and appends only when there is none, so an
  // answer never ends up with two competing values, such as two ETags.
  const auto setHeader = [](FileFaultAnswer& answer, const QByteArray& name, const QByteArray& value) {
    for (auto& header : answer.headers)
      if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
        header.second = value;
        return;
      }
    answer.headers.append(qMakePair(name, value));
  };
  const auto dropHeader = [](FileFaultAnswer& answer, const QByteArray& name) {
    answer.headers.removeIf(
        [&name](const auto& header) { return header.first.compare(name, Qt::CaseInsensitive) == 0; });
  };
  const std::vector<Case> cases = {
      {"200 to a resumed request",
       [](test::FileFaultServer& s, int& gets, const FileFaultRequest& r, FileFaultAnswer& a) {
         // The first GET breaks off after 1000 bytes, which forces a resume. The second is then
         // answered with the whole file from its start; appending that to the bytes already read
         // would duplicate them, so the download has to refuse it.
         if (r.method != "GET") return;
         if (gets++ == 0) {
           a.dropAfter = 1000;
         } else {
           a.status = 200;
           a.headers.removeIf([](const auto& h) { return h.first == "Content-Range"; });
           a.body = s.file;
         }
       },
       "external_file_changed_or_range_unsupported"},
      {"ETag changed between HEAD and GET",
       [setHeader](test::FileFaultServer&, int&, const FileFaultRequest& r, FileFaultAnswer& a) {
         // The HEAD still reports "fault-1", so the GET's own tag is what reveals another version
         // of the file.
         if (r.method == "GET") setHeader(a, "ETag", "\"fault-2\"");
       },
       "external_file_changed_or_range_unsupported"},
      {"content-encoding on the GET",
       [setHeader](test::FileFaultServer&, int&, const FileFaultRequest& r, FileFaultAnswer& a) {
         if (r.method == "GET") setHeader(a, "Content-Encoding", "gzip");
       },
       "external_file_changed_or_range_unsupported"},
      {"weak ETag",
       [setHeader](test::FileFaultServer&, int&, const FileFaultRequest&, FileFaultAnswer& a) {
         // A weak tag promises only equivalent content, not equal bytes, so it cannot vouch for
         // joining two parts of a file. The HEAD is refused before any byte is read.
         setHeader(a, "ETag", "W/\"fault-1\"");
       },
       "external_file_metadata_invalid"},
      {"no filename*",
       [setHeader](test::FileFaultServer&, int&, const FileFaultRequest&, FileFaultAnswer& a) {
         // A plain filename parameter is not accepted in place of the encoded filename*, even
         // though it holds a usable name.
         setHeader(a, "Content-Disposition", "attachment; filename=\"Film A.mkv\"");
       },
       "external_file_metadata_invalid"},
      {"no ETag",
       [dropHeader](test::FileFaultServer&, int&, const FileFaultRequest&, FileFaultAnswer& a) {
         dropHeader(a, "ETag");
       },
       "external_file_metadata_invalid"},
      {"compressed HEAD",
       [setHeader](test::FileFaultServer&, int&, const FileFaultRequest&, FileFaultAnswer& a) {
         setHeader(a, "Content-Encoding", "gzip");
       },
       "external_file_metadata_invalid"},
      {"name decoding to a/b",
       [setHeader](test::FileFaultServer&, int&, const FileFaultRequest&, FileFaultAnswer& a) {
         // "%2F" decodes to a slash, so the name would reach into a folder. The check therefore
         // has to look at the decoded name. This failure is a PluginException, hence the expected
         // text with code and message.
         setHeader(a, "Content-Disposition", "attachment; filename*=UTF-8''a%2Fb");
       },
       "invalidInput: Invalid destination filename."},
      {"302", [](test::FileFaultServer&, int&, const FileFaultRequest&, FileFaultAnswer& a) {
         // The answer names a place to go to, yet the download ends with a code instead of
         // following it, which would take the bearer token along to another address.
         a.status = 302;
         a.headers.append(qMakePair(QByteArray("Location"), QByteArray("/elsewhere")));
       },
       "external_redirect_rejected"},
      {"304", [](test::FileFaultServer&, int&, const FileFaultRequest&, FileFaultAnswer& a) {
         // A 304 carries no Location here, but ends with the same code as the 302.
         a.status = 304;
       },
       "external_redirect_rejected"},
      {"401 on the GET",
       [](test::FileFaultServer&, int&, const FileFaultRequest& r, FileFaultAnswer& a) {
         if (r.method == "GET") a.status = 401;
       },
       "external_read_permission_required"},
      {"403 on the GET",
       [](test::FileFaultServer&, int&, const FileFaultRequest& r, FileFaultAnswer& a) {
         if (r.method == "GET") a.status = 403;
       },
       "external_read_permission_required"},
      {"404", [](test::FileFaultServer&, int&, const FileFaultRequest&, FileFaultAnswer& a) {
         // A status without a code of its own is put into the text, so 404 gives
         // "external_file_http_404".
         a.status = 404;
       },
       "external_file_http_404"},
      {"a longer body than announced",
       [setHeader](test::FileFaultServer& s, int&, const FileFaultRequest& r, FileFaultAnswer& a) {
         // The HEAD announced 50000 bytes and the GET announces 50001. The difference counts as a
         // changed file and not as a network failure to retry.
         if (r.method == "GET") setHeader(a, "Content-Length", QByteArray::number(s.file.size() + 1));
       },
       "external_file_changed_or_range_unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.file = downloadPattern(50'000);
    // Starts at 0 for every case, since the first fault tells the first GET from the resume by
    // this count.
    int getsSeen = 0;
    const auto fault = c.fault;
    server.answer = [this, fault, &getsSeen](const FileFaultRequest& r, FileFaultAnswer& a) {
      fault(server, getsSeen, r, a);
    };
    EXPECT_EQ(fetch().code, c.code);
  }
}

// A refused token on the first request (the HEAD, whose answer announces a body it never sends)
// is seen when its headers arrive, not after the header time-out.
TEST_F(ExternalFileDownloadTest, ARefusedTokenOnTheFirstRequestNeedsPermissionAtOnce) {
  for (const int status : {401, 403}) {
    SCOPED_TRACE(status);
    server.file = downloadPattern(50'000);
    server.answer = [status](const FileFaultRequest& r, FileFaultAnswer& a) {
      // Only the HEAD is refused, so a GET sent in spite of that would be served normally and be
      // found by the last check of the loop.
      if (r.method == "HEAD") a.status = status;
    };
    QElapsedTimer took;
    took.start();
    EXPECT_EQ(fetch().code, QStringLiteral("external_read_permission_required"));
    // One second is far below the header time-out of 30 s, so the test fails if the download waits
    // for the body the answer announces.
    EXPECT_LT(took.elapsed(), 1000);
    EXPECT_TRUE(gets().isEmpty());
  }
}

// The limit counts attempts in a row that bring no chunk: thirty are borne, the next one ends the
// download, and a single chunk starts the count again.
TEST_F(ExternalFileDownloadTest, ThirtyFailuresInARowAreBorneAndTheThirtyFirstIsNot) {
  server.file = downloadPattern(20'000);
  struct Case {
    const char* name;
    // Per attempt: -1 closed before any answer, n >= 0 drop after n bytes, else serve.
    std::vector<int> plan;
    QString code;
  };
  // A step of 1000000 is larger than the 20000-byte file, so it means "serve everything".
  std::vector<int> thirty(30, -1);
  thirty.push_back(1'000'000);
  std::vector<int> thirtyOne(31, -1);
  thirtyOne.push_back(1'000'000);
  // 20 failures, one attempt that delivers up to 5000 bytes, then 20 more. That is over 30 in
  // total but never 30 in a row, so it must succeed.
  std::vector<int> resetBetween(20, -1);
  resetBetween.push_back(5'000);
  resetBetween.insert(resetBetween.end(), 20, -1);
  resetBetween.push_back(1'000'000);
  for (const Case& c : {Case{"30 then success", thirty, "ok"},
                        Case{"31 in a row", thirtyOne, "external_network_unavailable"},
                        Case{"one chunk between resets", resetBetween, "ok"}}) {
    SCOPED_TRACE(c.name);
    const std::vector<int> plan = c.plan;
    // Qt itself sends a GET again when its connection closes before an answer, and only then
    // reports the failure. The download's own attempts are told apart by its task check, which
    // runs on this thread before each request it sends: a copy gets the answer it copies. (A
    // close after the headers was no better: under load Qt may report it and still send a copy.)
    bool attemptStarted = false;
    int attempts = 0;
    // Keeps the answer of the current attempt, so that a copy sent by Qt is treated like the
    // request it repeats and uses up no step of the plan.
    int step = 1'000'000;
    server.answer = [plan, &attemptStarted, &attempts, &step](const FileFaultRequest& r,
                                                              FileFaultAnswer& a) {
      if (r.method != "GET") return;
      // Reads and clears the flag in one go: only the first GET after a task check moves on in the
      // plan. Attempts beyond its end are served whole.
      if (std::exchange(attemptStarted, false)) {
        step = attempts < int(plan.size()) ? plan[attempts] : 1'000'000;
        ++attempts;
      }
      if (step < 0) a.closeAtOnce = true;
      else if (step < a.body.size()) a.dropAfter = step;
    };
    EXPECT_EQ(fetch([&attemptStarted] { attemptStarted = true; }).code, c.code);
  }
}

// A length of 0 leaves no bytes to ask for, so the stream ends at once and no GET goes out. A
// range request for an empty file could not be satisfied anyway.
TEST_F(ExternalFileDownloadTest, AZeroLengthFileReadsNoBody) {
  server.file = QByteArray();
  std::unique_ptr<ExternalFileDownload> d = download();
  const ExternalFileMetadata metadata = test::run(d->metadata());
  EXPECT_EQ(metadata.length, 0);
  EXPECT_TRUE(test::drain(d->read(0, metadata.etag)).isEmpty());
  EXPECT_TRUE(gets().isEmpty());
}

TEST_F(ExternalFileDownloadTest, CancelEndsAPendingPauseAndEveryLaterStep) {
  server.file = downloadPattern(20'000);
  server.answer = [](const FileFaultRequest& r, FileFaultAnswer& a) {
    // Every GET breaks off before the first byte of the body, so the read goes into its retry
    // pause.
    if (r.method == "GET") a.dropAfter = 0;
  };
  QUrl file = server.root();
  file.setPath(QStringLiteral("/files/job-1/0"));
  ExternalFileDownload::Options slow;
  // An hour is longer than any test run, so the read can end only because the cancel interrupts
  // the pause.
  slow.retryPause = 3600s;
  ExternalFileDownload d(file, QStringLiteral("tok"), [] {}, slow);
  const ExternalFileMetadata metadata = test::run(d.metadata());
  std::shared_ptr<SourceByteStream> stream = d.read(metadata.length, metadata.etag);
  QString code;
  bool done = false;
  // Takes everything as parameters, which a coroutine copies into its own frame; captures would
  // stay in the lambda object instead.
  auto reading = [](std::shared_ptr<SourceByteStream> s, QString* out, bool* finished) -> QCoro::Task<void> {
    QCoro::Task<std::optional<QByteArray>> next = s->next();
    try {
      co_await std::move(next);
    } catch (const ToolFailure& e) {
      *out = e.code();
    }
    *finished = true;
  };
  // A QCoro task starts when it is called, so the read is already under way while the test waits
  // for the GET to arrive.
  QCoro::Task<void> task = reading(stream, &code, &done);
  ASSERT_TRUE(test::waitUntil([this] { return !gets().isEmpty(); }));
  d.cancel();
  ASSERT_TRUE(test::waitUntil([&done] { return done; }));
  EXPECT_EQ(code, "cancelled");
  // Still one GET: the cancel ended the pause without another attempt.
  EXPECT_EQ(gets().size(), 1);
  test::run(std::move(task));
}

TEST(ExternalFileAddress, OnlySafeRootsAndJobsGiveAFileAddress) {
  // Gives either the address or the failure's code as text, so accepted and refused inputs are
  // checked alike.
  const auto address = [](const QString& base, const QString& endpoint, const QString& job,
                          qint64 index) {
    try {
      return ExternalFileDownload::fileUri(downloadService(base, endpoint), job, index).toString();
    } catch (const ToolFailure& e) {
      return e.code();
    }
  };
  // The slash at the end of the base does not double, the base path "/api" is kept, and the
  // endpoint's own path "/api/mcp" plays no part in the result. Underscore, hyphen, digits and
  // both letter cases are accepted in a job.
  EXPECT_EQ(address("http://127.0.0.1:8080/api/", "http://127.0.0.1:8080/api/mcp", "job_1-A", 3),
            "http://127.0.0.1:8080/api/files/job_1-A/3");
  EXPECT_EQ(address("https://s.example", "https://s.example/mcp", "j", 0),
            "https://s.example/files/j/0");
  // Each row breaks one rule: another host, port or scheme than the endpoint's, a scheme other
  // than http or https, a user and password, a query, a fragment, a dot in the job, an empty job,
  // a job of 65 characters, and a negative index.
  for (const auto& [base, endpoint, job, index] :
       std::vector<std::tuple<QString, QString, QString, qint64>>{
           {"http://other.example", "http://s.example/mcp", "j", 0},
           {"http://s.example", "http://s.example:81/mcp", "j", 0},
           {"http://s.example", "https://s.example/mcp", "j", 0},
           {"ftp://s.example", "ftp://s.example/mcp", "j", 0},
           {"http://u:p@s.example", "http://u:p@s.example/mcp", "j", 0},
           {"http://s.example?x=1", "http://s.example/mcp", "j", 0},
           {"http://s.example#f", "http://s.example/mcp", "j", 0},
           {"http://s.example", "http://s.example/mcp", "job.1", 0},
           {"http://s.example", "http://s.example/mcp", "", 0},
           {"http://s.example", "http://s.example/mcp", QString(65, 'a'), 0},
           {"http://s.example", "http://s.example/mcp", "j", -1}}) {
    EXPECT_EQ(address(base, endpoint, job, index), "external_address_rejected")
        << base.toStdString() << " " << job.toStdString();
  }
}

}  // namespace
}  // namespace cdl::assistant
