/*
 * Checks that the media library treats a loopback HTTP address like the file behind it, and that
 * it refuses or times out on inputs it should not read. Clips are made in a temporary directory,
 * then served by the in-process server, by the stream gateway over samba, or by nginx, and the
 * results of probes and jobs are compared. Samba and nginx tests skip where those servers cannot
 * run. As the checks use them, job state 4 is success and 5 is failure, with the cause in the
 * error code.
 */
#include <QDir>
#include <QFile>
#include <chrono>

#include <sys/stat.h>

#include "loopback_http.h"
#include "media_gateway.h"
#include "media_test_support.h"
#include "tests/support/loopback_port.h"
#include "tests/support/nginx_server.h"

namespace cdl::media_test {
namespace {

// A file that cannot be opened gives the same empty array as an empty file, so a caller comparing
// two results must also check that one of them has content.
QByteArray fileBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every probe and image job once on the file and once through a loopback address of the same
// bytes: the same texts and the same output bytes.
void expectSameThroughAddress(const QString& file, const std::string& address,
                              const QString& outDir, const std::string& what) {
  // Two tests share this helper; the trace names the source in each failure message.
  SCOPED_TRACE(what);
  const ProbeResult direct = probeInput(file.toStdString());
  const ProbeResult served = probeInput(address);
  // A failed ASSERT returns from this helper only; the calling test carries on with its next line.
  ASSERT_EQ(direct.code, 0);
  ASSERT_EQ(served.code, 0);
  EXPECT_EQ(served.text, direct.text);
  struct Job {
    const char* operation;
    const char* extra;
    const char* name;
  };
  // The jobs go from a single picture to a full re-encode. The snapshot at 1.5 s and the transcode
  // from 1 s start inside the 3 s clip, so they need data from beyond its beginning. The output
  // names matter to callers: the samba test picks up served-remux.mp4, served-snap.jpg and
  // served-preview.webp afterwards.
  for (const Job& job :
       {Job{"snapshot", "\"time_us\":1500000", "snap.jpg"},
        Job{"animated_preview", "\"video_stream\":0", "preview.webp"},
        Job{"remux",
            "\"format\":\"mp4\",\"video_stream\":0,\"video_mode\":\"copy\",\"audio_stream\":1,"
            "\"audio_mode\":\"copy\"",
            "remux.mp4"},
        Job{"transcode",
            "\"format\":\"mp4\",\"video_stream\":0,\"video_mode\":\"encode\",\"audio_stream\":1,"
            "\"audio_mode\":\"encode\",\"start_us\":1000000",
            "transcode.mp4"}}) {
    const QString fromFile = outDir + "/file-" + job.name;
    const QString fromAddress = outDir + "/served-" + job.name;
    const JobOutcome a = runJob(jobRequest(job.operation, file, fromFile, job.extra));
    const JobOutcome b =
        runJob(jobRequest(job.operation, QString::fromStdString(address), fromAddress, job.extra));
    EXPECT_EQ(a.last.state, 4) << job.operation << " error " << a.last.error;
    EXPECT_EQ(b.last.state, 4) << job.operation << " error " << b.last.error;
    const QByteArray bytes = fileBytes(fromFile);
    // Without this check two missing outputs would compare equal on the next line.
    EXPECT_FALSE(bytes.isEmpty()) << job.operation;
    // Compared inside EXPECT_TRUE so that a mismatch does not print whole media files.
    EXPECT_TRUE(bytes == fileBytes(fromAddress)) << job.operation;
  }
}

TEST(MediaInputs, ALoopbackHttpServerGivesWhatTheFileGives) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  QTemporaryDir dir = test::makeTempDir();
  const QString file = makeClip(dir.path(), "film.mkv", "320x240", 3, true);
  // The server reads the file in its constructor, so the clip must be complete by now. It ignores
  // the path of a request; /film.mkv only makes the address look like a file's.
  LoopbackHttpServer server(file);
  ASSERT_GT(server.port(), 0);
  expectSameThroughAddress(file, server.url("/film.mkv"), dir.path(), "own server");
  // The "localhost" form is accepted too.
  EXPECT_EQ(probeInput("http://localhost:" + std::to_string(server.port()) + "/film.mkv").code, 0);
}

TEST(MediaInputs, TheStreamGatewayOfASambaFileGivesWhatTheFileGives) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  const QString why = GatewayFile::unavailableReason();
  if (!why.isEmpty()) GTEST_SKIP() << "samba tests skipped: " << why.toStdString();
  QTemporaryDir out = test::makeTempDir();
  const QString file = makeClip(out.path(), "film.mkv", "320x240", 3, true);
  GatewayFile served;
  // The name on the share holds a space, unlike the local one, so the path has to survive URL
  // encoding as well.
  ASSERT_TRUE(served.serve(file, "film one.mkv")) << served.error().toStdString();
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(served.address().rfind("http://127.0.0.1:", 0), 0u) << served.address();
  expectSameThroughAddress(file, served.address(), out.path(), "gateway");
  // mpv plays the gateway's remux from a seek to 2 s to its end.
  QByteArray played;
  // Plays the file that the remux job above wrote from the gateway's address. With null outputs
  // and --untimed, mpv does not wait for real time.
  const int mpv = test::runProgram("mpv", {"--no-config", "--vo=null", "--ao=null", "--untimed",
                                           "--start=2", out.path() + "/served-remux.mp4"},
                                   &played);
  EXPECT_EQ(mpv, 0) << played.toStdString();
  EXPECT_TRUE(played.contains("(End of file)")) << played.toStdString();
  // For a person to look at: the gateway's snapshot and preview.
  for (const char* name : {"snap.jpg", "preview.webp"}) {
    const QString kept = test::artifactsDir() + "/media-gateway-" + name;
    // QFile::copy does not overwrite, so a picture kept from an earlier run has to go first.
    QFile::remove(kept);
    QFile::copy(out.path() + "/served-" + name, kept);
  }
}

TEST(MediaInputs, DeadlinesCountFromTheStartAndOutOfRangeProbeLimitsMeanFifteenSeconds) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  QTemporaryDir dir = test::makeTempDir();
  const QString file = makeClip(dir.path(), "late.mkv", "160x120", 1, false);
  LoopbackHttpServer late(file, 1000);  // answers each request after 1 s
  const std::string address = late.url("/late.mkv");
  struct Case {
    int timeoutMs;
    int32_t code;
  };
  // The server needs 1 s to answer. A limit of 100 ms is honoured and ends in code 8. If 99 were
  // used as it stands it would expire too, so its code 0 shows that another limit took its place.
  // The 120001 row shows that a value above the range is not an error.
  for (const Case& c : {Case{100, 8}, Case{99, 0}, Case{120001, 0}}) {
    const ProbeResult result = probeInput(address, c.timeoutMs);
    EXPECT_EQ(result.code, c.code) << c.timeoutMs;
    // A probe hands out text exactly when it succeeds.
    EXPECT_EQ(result.textWasNull, c.code != 0) << c.timeoutMs;
  }
  const QString output = dir.path() + "/late.jpg";
  const JobOutcome timedOut =
      runJob(jobRequest("snapshot", QString::fromStdString(address), output, "\"timeout_ms\":100"));
  EXPECT_EQ(timedOut.last.state, 5);
  EXPECT_EQ(timedOut.last.error, 8);
  // The job that timed out leaves no partial picture behind.
  EXPECT_FALSE(QFile::exists(output));
  // Without timeout_ms a job has no deadline of its own.
  EXPECT_EQ(runJob(jobRequest("snapshot", QString::fromStdString(address), output)).last.state, 4);
}

// A FIFO is refused (10) before it is opened, by probes and jobs alike, instead of blocking past
// any time limit; a failed job leaves a file that was at its output before it.
TEST(MediaInputs, NonRegularInputsAreRefusedAndAFailedJobKeepsAnOutputItDidNotMake) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  QTemporaryDir dir = test::makeTempDir();
  const QString fifo = dir.path() + "/pipe.mkv";
  ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
  // Nothing writes to this FIFO, so opening it for reading would block. Code 10 rather than 8
  // tells a refusal from an expired limit.
  EXPECT_EQ(probeInput(fifo.toStdString(), 2000).code, 10);
  const QString output = dir.path() + "/users.jpg";
  ASSERT_TRUE(test::writeFile(output, "the user's picture"));
  // The .idx file beside the output is covered too, since a job's cleanup could reach it as well.
  ASSERT_TRUE(test::writeFile(output + ".idx", "the user's index"));
  const JobOutcome refused = runJob(jobRequest("snapshot", fifo, output, "\"timeout_ms\":2000"));
  EXPECT_EQ(refused.last.state, 5);
  EXPECT_EQ(refused.last.error, 10);
  // A second way to fail, with another operation and an input that does not exist. The contents
  // are compared after both jobs, so neither may have touched them.
  const JobOutcome missing = runJob(
      jobRequest("remux", dir.path() + "/none.mkv", output, "\"format\":\"mp4\",\"video_stream\":0"));
  EXPECT_EQ(missing.last.state, 5);
  EXPECT_EQ(fileBytes(output), "the user's picture");
  EXPECT_EQ(fileBytes(output + ".idx"), "the user's index");
}

TEST(MediaInputs, UnreachableMissingAndNestedResourcesGiveTheirCodes) {
  CDL_REQUIRE_MEDIA_LIBRARY();
  const QString why = test::NginxServer::unavailableReason();
  if (!why.isEmpty()) GTEST_SKIP() << "nginx tests skipped: " << why.toStdString();
  QTemporaryDir dir = test::makeTempDir();
  const QString root = dir.path() + "/www";
  QDir().mkpath(root);
  ASSERT_EQ(ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=1", "-c:v",
                    "libx264", "-preset", "ultrafast", root + "/seg.ts"}),
            "");
  QFile playlist(root + "/list.m3u8");
  ASSERT_TRUE(playlist.open(QIODevice::WriteOnly));
  playlist.write(
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nseg.ts\n"
      "#EXT-X-ENDLIST\n");
  // Closing flushes the playlist to disk before nginx serves it.
  playlist.close();
  test::NginxServer nginx;
  ASSERT_TRUE(nginx.start(root)) << nginx.error().toStdString();
  const std::string base = "http://127.0.0.1:" + std::to_string(nginx.port());

  EXPECT_EQ(probeInput(base + "/list.m3u8").code, 10);
  const JobOutcome job = runJob(
      jobRequest("snapshot", QString::fromStdString(base + "/list.m3u8"), dir.path() + "/o.jpg"));
  EXPECT_EQ(job.last.state, 5);
  EXPECT_EQ(job.last.error, 10);
  // The guard refuses before any request for the segment goes out.
  const QStringList log = nginx.accessLog();
  // Two requests are expected, one from the probe and one from the snapshot job. The log is read
  // here because the cases below fetch seg.ts themselves, which would spoil the count of 0.
  EXPECT_EQ(log.filter("GET /list.m3u8").size(), 2) << log.join('\n').toStdString();
  EXPECT_EQ(log.filter("GET /seg.ts").size(), 0) << log.join('\n').toStdString();

  const int closed = test::freeLoopbackPort();
  struct Case {
    const char* what;
    std::string input;
    int32_t code;
  };
  // The segment opens on its own with code 0, so the 10 above comes from reaching it through a
  // playlist and not from the segment. A 404 and a refused connection both give 2.
  const std::vector<Case> cases = {
      {"segment itself", base + "/seg.ts", 0},
      {"404", base + "/none.mkv", 2},
      {"refused connection", "http://127.0.0.1:" + std::to_string(closed) + "/x", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(probeInput(c.input).code, c.code) << c.what;
}

}  // namespace
}  // namespace cdl::media_test
