/*
 * Drives the library's C interface for jobs directly: which requests job_create takes, which calls
 * each state allows, and how a job ends when its input is missing, broken or silent. A job is
 * created, started, polled for events, joined and destroyed, and calls out of that order are
 * expected to return a code. In these checks state 0 is created, 1 running, 4 succeeded, 5 failed
 * and 6 cancelled. Helpers from the test support build requests and run whole jobs where the
 * single steps do not matter.
 */
#include <QFile>
#include <cstring>

#include "loopback_http.h"
#include "media_test_support.h"

namespace cdl::media_test {
namespace {

TEST(MediaJobLifecycle, TheLibraryAnswersAbiOne) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  EXPECT_EQ(api().abi_version(), 1u);
  // job_poll fills a CdlEvent that the caller owns, so both sides must agree on its size.
  EXPECT_EQ(sizeof(CdlEvent), 32u);
}

// One row of the table below: `what` names it in failure messages, and `code` is the expected
// result, where 0 means a job is created.
struct CreateCase {
  const char* what;
  std::string request;
  int32_t code;
};

// All but the input is valid and fixed, so the result depends on the input alone. The output path
// is not written by the tests here, as they only create these jobs and do not start them.
std::string withInput(const std::string& input) {
  return "{\"operation\":\"snapshot\",\"input\":" + jsonString(input) +
         ",\"output\":\"/tmp/o.jpg\"}";
}

TEST(MediaJobLifecycle, CreateChecksLengthsOperationAndPaths) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  // Padding fields of at most 4000 bytes each: a longer value of another key ends the search.
  auto padded = [](size_t size) {
    // Grows a valid request to exactly `size` bytes. The 2 taken from room is for the closing
    // quote and comma. For 65537 the bare request has 69 bytes and p0 takes 6 + 4000 + 2 = 4008;
    // the last field, p16, finds 1334 bytes left and fills them with 7 + 1325 + 2.
    std::string r = withInput("/media/a.mkv");
    std::string pad;
    for (int i = 0; r.size() + pad.size() < size; ++i) {
      const std::string head = "\"p" + std::to_string(i) + "\":\"";
      const size_t room = size - r.size() - pad.size() - head.size() - 2;
      pad += head + std::string(std::min<size_t>(room, 4000), 'x') + "\",";
    }
    // Goes in right after the opening brace. Each field ends in a comma, so the object stays well
    // formed and the real keys come last, behind all the padding.
    r.insert(1, pad);
    return r;
  };
  const std::string padded65537 = padded(65537), fits65536 = padded(65536);
  // The two size rows test a limit between neighbouring lengths, so a padding error of one byte
  // would make them meaningless.
  ASSERT_EQ(padded65537.size(), 65537u);
  ASSERT_EQ(fits65536.size(), 65536u);
  // Code 1 stands for a request that is too long, malformed or lacks a field; code 10 for a
  // well-formed one whose path or address is not allowed. Limits are tested as pairs: 4095 bytes
  // of input pass and 4096 do not, a key of 127 bytes is skipped and one of 128 ends the search. A
  // nested object or array also ends the search for later keys, while brackets inside a string do
  // not.
  const std::vector<CreateCase> cases = {
      {"65537-byte request", padded65537, 1},
      {"65536-byte request", fits65536, 0},
      {"empty request", "", 1},
      {"32-byte operation",
       "{\"operation\":\"" + std::string(32, 's') + "\",\"input\":\"/a\",\"output\":\"/b\"}", 1},
      {"unknown operation", "{\"operation\":\"probe\",\"input\":\"/a\",\"output\":\"/b\"}", 1},
      {"4096-byte input", withInput("/" + std::string(4095, 'a')), 1},
      {"4095-byte input", withInput("/" + std::string(4094, 'a')), 0},
      {"no output", "{\"operation\":\"remux\",\"input\":\"/a\"}", 1},
      {"operation as a number", "{\"operation\":5,\"input\":\"/a\",\"output\":\"/b\"}", 1},
      {"escaped operation", "{\"operation\":\"re\\u006dux\",\"input\":\"/a\",\"output\":\"/b\"}",
       0},
      {"field after a nested object",
       "{\"x\":{\"a\":1},\"operation\":\"remux\",\"input\":\"/a\",\"output\":\"/b\"}", 1},
      {"field after an array",
       "{\"x\":[1],\"operation\":\"remux\",\"input\":\"/a\",\"output\":\"/b\"}", 1},
      {"field after an ignored string",
       "{\"x\":\"{[\\\"\",\"operation\":\"remux\",\"input\":\"/a\",\"output\":\"/b\"}", 0},
      {"128-byte key first",
       "{\"" + std::string(128, 'k') +
           "\":1,\"operation\":\"remux\",\"input\":\"/a\",\"output\":\"/b\"}",
       1},
      {"127-byte key first",
       "{\"" + std::string(127, 'k') +
           "\":1,\"operation\":\"remux\",\"input\":\"/a\",\"output\":\"/b\"}",
       0},
      {"truncated text", "{\"operation\":\"remux\",\"input\":\"/a\",\"output\":\"/b", 1},
      {"not an object", "[\"operation\",\"remux\"]", 1},
      {"drive path", withInput("/media/a.mkv"), 0},
      {"loopback name with port and path", withInput("http://localhost:8080/stream/1"), 0},
      {"loopback address", withInput("http://127.0.0.1:9/x"), 0},
      {"no port", withInput("http://127.0.0.1/x"), 10},
      {"letter in the port", withInput("http://localhost:8a/x"), 10},
      {"https", withInput("https://127.0.0.1:1/x"), 10},
      {"other host", withInput("http://10.0.0.1:80/x"), 10},
      {"file URL", withInput("file:///a.mkv"), 10},
      {"relative path", withInput("media/a.mkv"), 10},
      {"letter path on Linux", withInput("c:/a.mkv"), 10},
      {"path holding ://", withInput("/a://b"), 10},
      {"URL as output",
       "{\"operation\":\"remux\",\"input\":\"/a\",\"output\":\"http://127.0.0.1:9/o\"}", 10},
  };
  for (const auto& c : cases) {
    // Reset for each row, so that a job left from the row before cannot pass for a new one.
    CdlJob* job = nullptr;
    EXPECT_EQ(api().job_create(c.request.c_str(), &job), c.code) << c.what;
    EXPECT_EQ(job != nullptr, c.code == 0) << c.what;
    // Refused rows pass null here, which destroy accepts.
    api().job_destroy(job);
  }
  CdlJob* job = nullptr;
  EXPECT_EQ(api().job_create(nullptr, &job), 1);
  // The request is valid, so the code can only come from the missing place for the job.
  EXPECT_EQ(api().job_create(withInput("/a").c_str(), nullptr), 1);
}

TEST(MediaJobLifecycle, NullJobsAndPollsAreRefused) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  CdlEvent event{};
  EXPECT_EQ(api().job_start(nullptr), 1);
  // Poll answers -1 here and not 1, because 1 is its normal answer for a delivered event.
  EXPECT_EQ(api().job_poll(nullptr, &event), -1);
  EXPECT_EQ(api().job_cancel(nullptr), 1);
  EXPECT_EQ(api().job_join(nullptr), 1);
  api().job_destroy(nullptr);
  CdlJob* job = nullptr;
  ASSERT_EQ(api().job_create(withInput("/a").c_str(), &job), 0);
  EXPECT_EQ(api().job_poll(job, nullptr), -1);
  api().job_destroy(job);
}

TEST(MediaJobLifecycle, FirstPollReportsCreatedThenJoinAndStartFollowTheirStates) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  QTemporaryDir dir = test::makeTempDir();
  CdlJob* job = nullptr;
  // The input does not exist, yet create succeeds: it checks the form of the path, and the missing
  // file shows only when the job runs.
  ASSERT_EQ(
      api().job_create(
          jobRequest("snapshot", dir.path() + "/missing.mkv", dir.path() + "/o.jpg").c_str(), &job),
      0);
  CdlEvent event{};
  // A value that no check expects, so the 0 below proves that poll wrote the field.
  event.state = 99;
  EXPECT_EQ(api().job_poll(job, &event), 1);
  EXPECT_EQ(event.state, 0);
  EXPECT_EQ(event.error, 0);
  // The created event is delivered once; until the state changes there is nothing more to report.
  EXPECT_EQ(api().job_poll(job, &event), 0);
  // Code 11 means that the call does not fit the state: a join before the start, and further down
  // a second start, whether or not the job has ended.
  EXPECT_EQ(api().job_join(job), 11);
  EXPECT_EQ(api().job_start(job), 0);
  EXPECT_EQ(api().job_start(job), 11);
  EXPECT_EQ(api().job_join(job), 0);
  // Join may be repeated and returns 0 even though the job failed; the failure itself comes
  // through poll.
  EXPECT_EQ(api().job_join(job), 0);
  EXPECT_EQ(api().job_start(job), 11);
  EXPECT_EQ(api().job_poll(job, &event), 1);
  EXPECT_EQ(event.state, 5);
  EXPECT_EQ(event.error, 2);
  api().job_destroy(job);
}

TEST(MediaJobLifecycle, DestroyOfARunningJobLeavesItAndCancelEndsABlockedRead) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  QTemporaryDir dir = test::makeTempDir();
  // The empty file name leaves the server without a body, which does not matter as it never
  // replies.
  LoopbackHttpServer silent({}, 0, LoopbackHttpServer::Mode::never_answer);
  CdlJob* job = nullptr;
  ASSERT_EQ(api().job_create(jobRequest("snapshot", QString::fromStdString(silent.url("/a.mkv")),
                                        dir.path() + "/o.jpg")
                                 .c_str(),
                             &job),
            0);
  ASSERT_EQ(api().job_start(job), 0);
  // Waits until the server has read a request, so that the job is really blocked on its answer.
  // Without this, destroy and cancel might meet a job that has not reached the network yet.
  ASSERT_TRUE(spinUntil([&] { return silent.requests() > 0; }, 30000));
  api().job_destroy(job);  // refused: the job keeps running
  CdlEvent event{};
  api().job_poll(job, &event);
  // Still running after the refused destroy, so the pointer stays valid for the calls below.
  EXPECT_EQ(event.state, 1);
  // The time is taken before the cancel, so the limit below covers both the cancel and the join.
  const auto cancelled = std::chrono::steady_clock::now();
  EXPECT_EQ(api().job_cancel(job), 0);
  EXPECT_EQ(api().job_join(job), 0);
  // The interrupt callback is polled about every 100 ms; the read's own limit is 20 s.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(5));
  api().job_poll(job, &event);
  EXPECT_EQ(event.state, 6);
  EXPECT_EQ(event.error, 9);
  // Destroyed a second time, now after the join, when the job has ended.
  api().job_destroy(job);
}

// Files that were at the output before the job are someone's: a failed job keeps them.
TEST(MediaJobLifecycle, AFailedJobKeepsTheOutputAndIndexThatWereThereBefore) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  QTemporaryDir dir = test::makeTempDir();
  const QString output = dir.path() + "/o.sub";
  for (const QString& path : {output, output + ".idx"}) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("old");
  }
  const QString broken = dir.path() + "/broken.mkv";
  {
    QFile f(broken);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The file exists but holds no media format, which gives error 3, unlike the 2 of a missing
    // file.
    f.write(QByteArray(4096, 'z'));
  }
  const JobOutcome outcome = runJob(jobRequest("snapshot", broken, output));
  EXPECT_EQ(outcome.last.state, 5);
  EXPECT_EQ(outcome.last.error, 3);
  // Reading the contents back also catches a file that was emptied or replaced, not just a deleted
  // one.
  for (const QString& path : {output, output + ".idx"}) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    EXPECT_EQ(f.readAll(), "old");
  }
}

TEST(MediaJobLifecycle, MalformedRequestsAndCutFilesEndInACode) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  QTemporaryDir dir = test::makeTempDir();
  const QString film = makeClip(dir.path(), "whole.mkv", "160x120", 3, true);
  // Every prefix of a request, and the request with one byte replaced, is read without harm.
  const std::string valid =
      "{\"operation\":\"snapshot\",\"input\":\"/none/a.mkv\",\"output\":\"/none/o.jpg\","
      "\"time_us\":\"\\ud800\\u00e9\",\"video_stream\":[1,{\"a\":2}],\"x\":\"\\u12\"}";
  std::vector<std::string> requests;
  // The bound is inclusive, so both the empty text and the whole request are among the prefixes.
  for (size_t n = 0; n <= valid.size(); ++n) requests.push_back(valid.substr(0, n));
  for (size_t i = 0; i < valid.size(); ++i)
    for (char c : {'\0', '"', '\\', '{', '}', ',', ':', '\xff'}) {
      std::string r = valid;
      r[i] = c;
      // Building the string from c_str() cuts it at a NUL, so that replacement at byte i repeats
      // the prefix of length i.
      requests.push_back(r.c_str());  // a NUL ends the text there
    }
  for (const std::string& request : requests) {
    CdlJob* job = nullptr;
    const int32_t code = api().job_create(request.c_str(), &job);
    // Damaged text may still be a valid request, so any of the three codes will do; what counts is
    // that create returns one of them.
    EXPECT_TRUE(code == 0 || code == 1 || code == 10) << request;
    if (code == 0) {
      // Accepted requests are run to the end as well, since odd values such as the broken escapes
      // in time_us may be read only then. The input under /none is not there, so failure is the
      // expected end.
      ASSERT_EQ(api().job_start(job), 0);
      ASSERT_EQ(api().job_join(job), 0);
      CdlEvent event{};
      api().job_poll(job, &event);
      EXPECT_EQ(event.state, 5) << request;
      api().job_destroy(job);
    }
    char* out = nullptr;
    // The same text is given to probe as if it were an input path or address. It must fail and
    // leave the pointer null, so there is nothing to free.
    const int32_t probed = api().probe(request.c_str(), &out);
    EXPECT_NE(probed, 0) << request;
    EXPECT_EQ(out, nullptr);
  }

  // A file cut in the middle of a packet.
  QFile whole(film);
  ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
  const QByteArray bytes = whole.readAll();
  const QString cut = dir.path() + "/cut.mkv";
  QFile f(cut);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // Keeps the first half plus 37 bytes: 50037 of a 100000-byte file.
  f.write(bytes.left(bytes.size() / 2 + 37));
  f.close();
  // Asks for a picture close to the end of the 3 s clip, then for stream 1, then with no extras.
  for (const std::string& extra :
       {std::string("\"time_us\":2900000"), std::string("\"video_stream\":1"), std::string()}) {
    const JobOutcome snapshot = runJob(jobRequest("snapshot", cut, dir.path() + "/cut.jpg", extra));
    // Success and failure are both acceptable for a cut file, but the job must have ended, which
    // states from 4 up mean. The next check ties the two fields together: error 0 goes with state
    // 4 and with no other.
    EXPECT_GE(snapshot.last.state, 4) << extra;
    EXPECT_EQ(snapshot.last.state == 4, snapshot.last.error == 0) << extra;
  }
  const JobOutcome preview =
      runJob(jobRequest("animated_preview", cut, dir.path() + "/cut.webp", "\"video_stream\":0"));
  EXPECT_GE(preview.last.state, 4);
  EXPECT_EQ(preview.last.state == 4, preview.last.error == 0);
}

}  // namespace
}  // namespace cdl::media_test
