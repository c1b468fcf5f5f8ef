// External file transfers: a real nginx serves the service's files (strong ETags, Range and
// If-Range, a bearer check), real WebDAV, SMB and SFTP servers take them, and the task rows land
// in the library database.
#include "capabilities/assistant/external/external_file_transfers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <utime.h>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>

#include "capabilities/assistant/external/external_service_registry.h"
#include "capabilities/assistant/tool_registry.h"
#include "capabilities/assistant/tools/media/media_tools.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/library/library_service.h"
#include "tests/support/nginx_server.h"
#include "tests/support/qt_printers.h"
#include "tests/support/samba_server.h"
#include "tests/support/source_fixtures.h"
#include "tests/support/source_manager_fixture.h"
#include "tests/support/sshd_server.h"
#include "tests/support/test_support.h"
#include "tests/support/webdav_server.h"

namespace cdl::assistant {
namespace {

using namespace std::chrono_literals;

// Runs file transfers from a local HTTP server into WebDAV, SMB and SFTP sources and checks the
// task views, the stored rows, the files that arrive and the server's request log. The fixture
// opens the library, the sources and the service registry; a test then starts its servers, places
// files with putFile, calls make and follows tasks through submit and finished. Calling make after
// the earlier transfers are gone plays a restart over the same database and temporary directory.
// Two tests also start this executable again as a child process and kill it during a transfer.
// freeSpace and the refused grants are shared state that tests change between or during runs.
constexpr qint64 kMiB = 1024 * 1024;

// The grant switches of the plugin page, one per source instance.
class GrantingPlugins : public AssistantPluginAccess {
 public:
  // The question is recorded before it is answered, so refused checks show up in asked too. Only
  // the instance id decides the answer. An entry reads "source.webdav source.write dav", the form
  // a test looks for.
  bool aiAllows(const QString& pluginId, const QString& capability,
                const QString& instanceId) override {
    asked.append(pluginId + QLatin1Char(' ') + capability + QLatin1Char(' ') + instanceId);
    return !refused.contains(instanceId);
  }
  QCoro::Task<void> refresh() override { co_return; }
  OrderedJson describeForAi() override { return OrderedJson::object(); }
  ToolDecision decide(const QString&) override { return ToolDecision::allowed; }
  qint64 registryRevision() const override { return 0; }
  // Instance ids that may not be written to. The set is read at the moment of the check, so a test
  // can withdraw a grant while a transfer is running.
  QSet<QString> refused;
  QStringList asked;
};

// A xorshift generator with a fixed start value: the same size gives the same bytes, and a shorter
// pattern is the beginning of a longer one. Files of equal size under different jobs are therefore
// identical. The start value must not be zero, because shifts and xors of zero stay zero and the
// file would be all zero bytes, which would hide a piece written at the wrong offset.
QByteArray transferPattern(qint64 size) {
  QByteArray bytes(size, Qt::Uninitialized);
  quint32 x = 2463534242u;
  for (qint64 i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = char(x & 0xff);
  }
  return bytes;
}

// Hashes the file through the device instead of loading it whole. A file that cannot be opened
// gives "missing: " and its path, which cannot equal a hex digest, so the failed comparison names
// the absent file.
QByteArray sha256Of(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return "missing: " + path.toUtf8();
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(&f);
  return hash.result().toHex();
}

// Sets access and modification time alike, which lets a test age a part file by hours without
// waiting.
void setModified(const QString& path, qint64 secondsAgo) {
  const qint64 at = QDateTime::currentSecsSinceEpoch() - secondsAgo;
  struct utimbuf times {
    time_t(at), time_t(at)
  };
  ::utime(QFile::encodeName(path).constData(), &times);
}

// An absent member and one that is not a string both give an empty string, so a status or stage
// can be compared without the exception that get would throw on a null.
std::string transferString(const OrderedJson& view, const char* key) {
  return view.contains(key) && view[key].is_string() ? view[key].get<std::string>() : std::string();
}

class ExternalFileTransfersTest : public test::SourceManagerTest {
 protected:
  // The library has to be open before the registry is built, because the registry works on the
  // library's configuration. The web root and the temporary directory both lie under dir_, which a
  // child process can be pointed at as a whole.
  void SetUp() override {
    test::SourceManagerTest::SetUp();
    LibraryService::OpenOptions open;
    open.directory = dir_.path();
    open.watchExternalChanges = false;
    library_ = test::run(LibraryService::open(open));
    sources_ = manager(false);
    services_ = std::make_shared<ExternalServiceRegistry>(library_->repository().configuration(),
                                                          SystemSourceSecureStore(storage_));
    QDir().mkpath(www() + "/files");
    QDir().mkpath(temporary());
  }
  // Taken down in the order of dependence: the transfers hold plain pointers to the sources, the
  // library and its writer, so the running transfer must have ended before those are closed.
  // dispose alone does not wait for that; idle does. A test that never called make, or that
  // dropped its transfers itself, has nothing to end here.
  void TearDown() override {
    if (transfers_) {
      transfers_->dispose();
      test::run(transfers_->idle());
      transfers_.reset();
    }
    test::run(sources_->dispose());
    library_->close();
  }

  QString www() const { return dir_.path() + "/www"; }
  QString temporary() const { return dir_.path() + "/tmp"; }
  // The folder in which the transfers keep "<task id>.part" for cached runs. Tests place and look
  // for part files here, so it must match the folder name used below the injected temporary
  // directory.
  QString cacheDir() const { return temporary() + "/external_file_transfers"; }

  void startFiles() {
    const QString why = test::NginxServer::unavailableReason();
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
    // One line per request: method and path, Range, If-Range, status, Content-Range. nginx writes
    // "-" for a header that is absent, so a plain request reads "HEAD /files/cache/0|-|-|200|-".
    // Tests compare whole lines, so a change of this format changes their expectations.
    nginx_.setHttpDirectives(
        "log_format ranges '$request_method $uri|$http_range|$http_if_range|$status|"
        "$sent_http_content_range';");
    // Shared by both locations, since neither inherits from the other. The Content-Disposition
    // name is the same for all paths, so whatever job or index is asked for, the file arrives as
    // "Film A.mkv"; tests that need separate files use separate folders.
    const QString files =
        "  if ($http_authorization != \"Bearer tok\") { return 401; }\n"
        "  add_header Content-Disposition \"attachment; filename*=UTF-8''Film%20A.mkv\";\n"
        "  access_log " +
        nginx_.filePath("ranges.log") + " ranges;\n";
    // nginx picks the longest matching prefix, so job "slow" falls under the limit of 4 MiB per
    // second. A file of 24 MiB then takes about six seconds, which gives a test time to act in the
    // middle of the transfer.
    ASSERT_TRUE(nginx_.start(www(), "location /files/ {\n" + files + "}\n" +
                                        "location /files/slow/ {\n  limit_rate 4m;\n" + files +
                                        "}\n"))
        << nginx_.error().toStdString();
    // The token saved with the service has to be the one the nginx rule compares, or each request
    // would end in 401.
    ExternalService service;
    service.id = "ext-a";
    service.name = "Files";
    service.baseUrl = nginx_.url("");
    service.endpoint = nginx_.url("/mcp");
    service.available = true;
    test::run(services_->save(service, QStringLiteral("tok")));
  }
  OrderedJson killHalfWay(const QString& mode);
  // Tests remember the number of lines before an action and take mid() from there, so that they
  // judge just the requests that action caused. Without a log file the list is empty.
  QStringList rangeLog() const {
    QFile f(nginx_.filePath("ranges.log"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
  }
  // Job and index form the path "/files/<job>/<index>" that a request with the same two values
  // fetches. The file is flushed when f goes out of scope, so it is complete once the call
  // returns; the returned bytes are for the digest.
  QByteArray putFile(const QString& job, int index, qint64 size) {
    QDir().mkpath(www() + "/files/" + job);
    QByteArray bytes = transferPattern(size);
    QFile f(www() + "/files/" + job + "/" + QString::number(index));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return bytes;
  }

  // The stored rows are read during construction, so a test that prepares rows or part files has
  // to do it before this call. The inputs borrow objects of the fixture, which must outlive the
  // transfers.
  void make(std::function<QCoro::Task<std::optional<qint64>>()> space = {}) {
    ExternalFileTransfersInputs inputs;
    inputs.library = &library_->repository().library();
    inputs.writer = &library_->writer();
    inputs.services = services_;
    inputs.sources = sources_.get();
    inputs.plugins = &plugins_;
    // The name is appended before the count is taken, so references start at "ref-1" and number
    // the written entries in the order they were finished.
    inputs.issue = [this](const SourceEntry& entry) {
      issued.append(entry.name);
      return OrderedJson{{"ref", "ref-" + std::to_string(issued.size())},
                         {"source_id", entry.ref.instance.toStdString()},
                         {"title", entry.name.toStdString()},
                         {"is_folder", entry.isFolder}};
    };
    const QString tmp = temporary();
    inputs.temporaryDirectory = [tmp] { return tmp; };
    // freeSpace is read when the question is asked, not when the transfers are made, so one
    // instance can meet plenty, too little and unknown space in turn.
    inputs.availableSpace =
        space ? space : [this]() -> QCoro::Task<std::optional<qint64>> { co_return freeSpace; };
    inputs.download.retryPause = 10ms;
    transfers_ = std::make_unique<ExternalFileTransfers>(std::move(inputs));
  }

  // The id "dav" is the default target of request(), and the path "/basic" corresponds to the
  // folder that davFile looks into. Changing one of them means changing its partner.
  void addWebDav() {
    const QString why = test::WebDavServer::unavailableReason();
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
    ASSERT_TRUE(dav_.start()) << dav_.error().toStdString();
    SourceConfig config;
    config.id = "dav";
    config.kind = SourceKind::webdav;
    config.name = "DAV";
    config.address = dav_.url("/basic").toString();
    config.username = QString::fromLatin1(test::WebDavServer::kUser);
    config.requestTimeoutSeconds = 30;
    test::run(sources_->save(config, QString::fromLatin1(test::WebDavServer::kPassword)));
  }
  // Looks at the server's own disk instead of asking through the source, so a check of the result
  // does not depend on the code that wrote it.
  QString davFile(const QString& relative) const {
    return dav_.documentRoot() + "/basic/" + relative;
  }

  // Leaves out folder and transfer_mode on purpose: the defaults they lead to,
  // "Cinderlux/Downloads" and streaming, are part of what the tests check. Tests add the members
  // when they want something else.
  OrderedJson request(const QString& job, int index = 0, const QString& target = "dav") {
    return OrderedJson{{"service_id", "ext-a"},
                       {"job_id", job.toStdString()},
                       {"file_index", index},
                       {"target_instance_id", target.toStdString()}};
  }
  OrderedJson submit(const OrderedJson& arguments) {
    return test::run(transfers_->submit(arguments));
  }
  // A ToolFailure gives its bare code, a PluginException gives "code: message", as in
  // "invalidInput: Folder must be relative to the source root." An accepted request gives
  // "(none)", and its task stays in the queue.
  QString submitFailure(const OrderedJson& arguments) {
    try {
      test::run(transfers_->submit(arguments));
    } catch (const ToolFailure& e) {
      return e.code();
    } catch (const PluginException& e) {
      return e.code() + ": " + e.message();
    }
    return "(none)";
  }
  // Dereferences the optional without a check, so the task must be one that these transfers know.
  OrderedJson view(const OrderedJson& task) {
    return *transfers_->task(QString::fromStdString(task["task_id"].get<std::string>()));
  }
  // Waits for the task to reach a final status and gives its view.
  OrderedJson finished(const OrderedJson& task, int timeoutMs = 120000) {
    const QString id = QString::fromStdString(task["task_id"].get<std::string>());
    // Returns at once if the status is already final. After a retry the caller must therefore have
    // awaited retry first, so that the status has gone back to "queued"; otherwise this would give
    // the outcome of the previous run. A timeout is recorded as a failure and the latest view is
    // still returned.
    EXPECT_TRUE(test::waitUntil(
        [&] {
          return ExternalFileTransfers::finalStatus(
              QString::fromStdString(transferString(*transfers_->task(id), "status")));
        },
        timeoutMs));
    return *transfers_->task(id);
  }
  // The stored row of a task, once the writer has written what the task says now.
  OrderedJson storedRow(const QString& id) {
    OrderedJson stored;
    // Taken once, before the polling, so the task should be at rest: a later change would make the
    // row differ from this text. The comparison is textual and includes the order of the members.
    // The returned row still has its "_" members.
    const std::string now = transfers_->task(id)->dump();
    test::waitUntil([&] {
      const std::optional<QString> data = library_->repository().library().queryText(
          "SELECT data FROM external_file_tasks WHERE id=?", id);
      if (!data) return false;
      stored = OrderedJson::parse(data->toStdString());
      return ExternalFileTransfers::publicView(stored).dump() == now;
    });
    return stored;
  }

  // Members are destroyed in reverse order, so transfers_ goes before the services, sources and
  // library it uses. plugins_, issued and freeSpace are declared later and would go even earlier,
  // which is why TearDown resets transfers_ explicitly.
  std::unique_ptr<LibraryService> library_;
  std::unique_ptr<SourceManager> sources_;
  std::shared_ptr<ExternalServiceRegistry> services_;
  std::unique_ptr<ExternalFileTransfers> transfers_;
  GrantingPlugins plugins_;
  test::NginxServer nginx_;
  test::WebDavServer dav_;
  // 64 GiB, far above what the cached files here need; no value means that the free space is
  // unknown.
  std::optional<qint64> freeSpace = 1024 * kMiB * 64;
  QStringList issued;
};

TEST_F(ExternalFileTransfersTest, StreamsIntoWebDavWithThrottledPersistedProgress) {
  startFiles();
  addWebDav();
  const QByteArray bytes = putFile("job1", 0, 64 * kMiB);
  make();
  struct Seen {
    qint64 at;
    std::string stage;
  };
  std::vector<Seen> announcements;
  // The listener asks for the task from inside the announcement, so the view must already hold the
  // new stage by then. It refers to a local vector and has to be unsubscribed before that goes out
  // of scope.
  std::function<void()> unsubscribe = transfers_->subscribe([&](const QString& id) {
    announcements.push_back(
        {QDateTime::currentMSecsSinceEpoch(), transferString(*transfers_->task(id), "stage")});
  });
  const OrderedJson first = submit(request("job1"));
  EXPECT_EQ(first["status"], "queued");
  // Members with a leading underscore are kept in the row but must not reach the caller; storedRow
  // below shows that they exist.
  EXPECT_FALSE(first.contains("_key"));
  EXPECT_TRUE(QString::fromStdString(first["task_id"].get<std::string>())
                  .contains(QRegularExpression("^transfer-[0-9]+-[0-9]+$")));
  // The same request while queued or running, and with an explicit stream mode, is the same task.
  OrderedJson explicitStream = request("job1");
  explicitStream["transfer_mode"] = "stream";
  // Both requests lead to the same key, because a missing mode is entered as "stream". An open
  // task with that key is handed back instead of a second one being queued.
  EXPECT_EQ(submit(explicitStream)["task_id"], first["task_id"]);
  ASSERT_TRUE(test::waitUntil([&] { return view(first)["status"] == "running"; }));
  EXPECT_EQ(submit(request("job1"))["task_id"], first["task_id"]);

  const OrderedJson done = finished(first);
  unsubscribe();
  EXPECT_EQ(done["status"], "succeeded") << done.dump();
  EXPECT_EQ(done["stage"], "complete");
  EXPECT_EQ(done["progress"], 1);
  EXPECT_EQ(done["transferred_bytes"], 64 * kMiB);
  EXPECT_EQ(done["total_bytes"], 64 * kMiB);
  EXPECT_EQ(done["resource_name"], "Film A.mkv");
  EXPECT_EQ(done["name"], "Film A.mkv");
  EXPECT_EQ(done["folder"], "Cinderlux/Downloads");
  EXPECT_EQ(done["saved"], true);
  EXPECT_EQ(done["ref"], "ref-1");
  EXPECT_EQ(done["source_id"], "dav");
  EXPECT_EQ(sha256Of(davFile("Cinderlux/Downloads/Film A.mkv")),
            QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
  EXPECT_EQ(submit(request("job1"))["task_id"], first["task_id"]) << "a succeeded task is reused";
  EXPECT_TRUE(plugins_.asked.contains("source.webdav source.write dav"));

  // Past the one that opens the stage, progress announcements are at least 500 ms apart.
  ASSERT_GE(announcements.size(), 4u);
  // The gap is judged only when three announcements in a row are "writing": with such entries at
  // 1, 2 and 3, the gap from 2 to 3 counts and the one from 1 to 2 does not, since entry 1 may
  // just open the stage. The last announcement is left out as well. The bound of 450 ms leaves 50
  // ms of slack for clock and timer.
  for (size_t i = 2; i + 1 < announcements.size(); ++i) {
    if (announcements[i].stage == "writing" && announcements[i - 1].stage == "writing" &&
        announcements[i - 2].stage == "writing") {
      EXPECT_GE(announcements[i].at - announcements[i - 1].at, 450) << i;
    }
  }
  const OrderedJson stored = storedRow(QString::fromStdString(first["task_id"].get<std::string>()));
  EXPECT_EQ(stored["status"], "succeeded");
  // Service, job, index, target, folder and mode, as a JSON array. The folder is null when the
  // request had none, so a request that names the default folder has a different key.
  EXPECT_EQ(stored["_key"], "[\"ext-a\",\"job1\",0,\"dav\",null,\"stream\"]");
  EXPECT_EQ(stored["_base_url"], nginx_.url("").toStdString());
}

TEST_F(ExternalFileTransfersTest, FoldersNamesAndRepeatedRequests) {
  startFiles();
  addWebDav();
  putFile("job2", 0, 300'000);
  make();
  // A step to the parent, an absolute path, a backslash and a "." segment. They are refused by
  // submit itself, so no task comes into being and the file server is not asked.
  for (const char* folder : {"../x", "/x", "a\\b", "a/./b"})
    EXPECT_EQ(submitFailure([&] {
                OrderedJson r = request("job2");
                r["folder"] = folder;
                return r;
              }()),
              "invalidInput: Folder must be relative to the source root.")
        << folder;
  // Absent and "Cinderlux/Downloads" are two requests into one folder: nothing is overwritten.
  const OrderedJson absent = finished(submit(request("job2")));
  // The keys differ, null against the folder's name, so this is a second task and not the finished
  // one again. It finds the name taken and puts the number before the extension: "Film A (2).mkv".
  OrderedJson named = request("job2");
  named["folder"] = "Cinderlux/Downloads";
  const OrderedJson explicitFolder = finished(submit(named));
  EXPECT_NE(absent["task_id"], explicitFolder["task_id"]);
  EXPECT_EQ(absent["name"], "Film A.mkv");
  EXPECT_EQ(explicitFolder["name"], "Film A (2).mkv");
  EXPECT_TRUE(QFileInfo::exists(davFile("Cinderlux/Downloads/Film A.mkv")));
  EXPECT_TRUE(QFileInfo::exists(davFile("Cinderlux/Downloads/Film A (2).mkv")));
  // An empty folder is the source root, and is recorded as the root.
  OrderedJson root = request("job2");
  root["folder"] = "";
  const OrderedJson atRoot = finished(submit(root));
  EXPECT_EQ(atRoot["status"], "succeeded") << atRoot.dump();
  EXPECT_EQ(atRoot["folder"], "");
  EXPECT_TRUE(QFileInfo::exists(davFile("Film A.mkv")));
}

TEST_F(ExternalFileTransfersTest, RefusalsAtSubmissionAndFailedRunsMakeNewTasks) {
  startFiles();
  addWebDav();
  // A local source exists but takes no writes, which is a different refusal from an unknown target
  // id.
  test::run(sources_->save(this->local("loc"), QString()));
  make();
  EXPECT_EQ(submitFailure(request("job3", 0, "nothing")), "target_source_unavailable");
  EXPECT_EQ(submitFailure(request("job3", 0, "loc")), "sourceNotWritable");
  // The grant is asked for at submission already, not just during the run. It is given back
  // straight away so that the next refusals have their own cause.
  plugins_.refused.insert("dav");
  EXPECT_EQ(submitFailure(request("job3")), "permissionDenied:source.write");
  plugins_.refused.clear();
  OrderedJson other = request("job3");
  other["service_id"] = "ext-none";
  EXPECT_EQ(submitFailure(other), "external_service_removed");
  // Differs from the accepted "job3" by the dot alone: a job id that does not fit the address is
  // refused before a request is made.
  EXPECT_EQ(submitFailure(request("job.3")), "external_address_rejected");

  // No file there: 404, failed; the same request again is a new task.
  const OrderedJson missing = finished(submit(request("job3")));
  EXPECT_EQ(missing["status"], "failed");
  EXPECT_EQ(missing["error"], "external_file_http_404");
  EXPECT_NE(submit(request("job3"))["task_id"], missing["task_id"]);
}

TEST_F(ExternalFileTransfersTest, AZeroByteFileSucceedsWithFullProgress) {
  startFiles();
  addWebDav();
  putFile("empty", 0, 0);
  make();
  // With a total of 0 bytes there is no ratio to compute, yet a finished task has to report the
  // full progress of 1.
  const OrderedJson done = finished(submit(request("empty")));
  EXPECT_EQ(done["status"], "succeeded") << done.dump();
  EXPECT_EQ(done["progress"], 1);
  EXPECT_EQ(done["transferred_bytes"], 0);
  EXPECT_EQ(QFileInfo(davFile("Cinderlux/Downloads/Film A.mkv")).size(), 0);
}

TEST_F(ExternalFileTransfersTest, GrantServiceAndCancellationStopARun) {
  startFiles();
  addWebDav();
  putFile("slow", 0, 24 * kMiB);
  putFile("slow", 1, 24 * kMiB);
  putFile("slow", 2, 24 * kMiB);
  make();
  // Waits for more than 2 MiB. At 4 MiB per second a file of 24 MiB then has about five seconds
  // left, enough for the test to change something before the transfer ends by itself.
  const auto runningHalfWay = [&](const OrderedJson& task) {
    return test::waitUntil([&] {
      const OrderedJson v = view(task);
      return v["status"] == "running" && v["transferred_bytes"].get<qint64>() > 2 * kMiB;
    });
  };
  // The write grant withdrawn during the stream.
  const OrderedJson withdrawn = submit(request("slow", 0));
  ASSERT_TRUE(runningHalfWay(withdrawn));
  // The transfer is already streaming here, so the refusal has to come from a check made during
  // the run. The upload must not leave a file under the final name.
  plugins_.refused.insert("dav");
  OrderedJson ended = finished(withdrawn);
  EXPECT_EQ(ended["status"], "failed");
  EXPECT_EQ(ended["error"], "permissionDenied:source.write");
  EXPECT_FALSE(QFileInfo::exists(davFile("Cinderlux/Downloads/Film A.mkv")));
  plugins_.refused.clear();

  // The service re-pointed to another endpoint, during the run and on retry.
  const OrderedJson repointed = submit(request("slow", 1));
  ASSERT_TRUE(runningHalfWay(repointed));
  // A copy of the registered service in which only the endpoint changes; the base address stays
  // the same and is still reachable. The change alone has to stop the run.
  ExternalService moved = *services_->get("ext-a");
  moved.endpoint = nginx_.url("/api/mcp");
  test::run(services_->save(moved));
  ended = finished(repointed);
  EXPECT_EQ(ended["error"], "external_service_changed");
  const QString repointedId = QString::fromStdString(repointed["task_id"].get<std::string>());
  // The retry is accepted and queued, then the run fails again: the task is tied to the service as
  // it was when submitted, not as it is at the time of the retry.
  EXPECT_EQ(test::run(transfers_->retry(repointedId))["status"], "queued");
  EXPECT_EQ(finished(repointed)["error"], "external_service_changed");
  moved.endpoint = nginx_.url("/mcp");
  test::run(services_->save(moved));

  // A running task is "cancelling", then "cancelled"; a queued one never reaches the server.
  const OrderedJson running = submit(request("slow", 2));
  // The earlier task for this file failed, so this is a new one. Runs go one at a time, so it
  // waits behind the running task.
  const OrderedJson queued = submit(request("slow", 0));
  ASSERT_TRUE(runningHalfWay(running));
  const QString runningId = QString::fromStdString(running["task_id"].get<std::string>());
  const QString queuedId = QString::fromStdString(queued["task_id"].get<std::string>());
  // The queued task is cancelled first. Were the running one cancelled first, the queue could
  // start the other in the meantime, and the count of HEAD requests below would be wrong.
  EXPECT_EQ(test::run(transfers_->cancel(queuedId))["status"], "cancelling");
  EXPECT_EQ(test::run(transfers_->cancel(runningId))["status"], "cancelling");
  EXPECT_EQ(finished(running)["status"], "cancelled");
  const OrderedJson cancelledQueued = finished(queued);
  EXPECT_EQ(cancelledQueued["status"], "cancelled");
  EXPECT_EQ(cancelledQueued["error"], "cancelled");
  // The one HEAD comes from the first run of this test, whose grant was withdrawn. A second would
  // mean that the cancelled task had still been started.
  int headsOfFirst = 0;
  for (const QString& line : rangeLog())
    if (line.startsWith("HEAD /files/slow/0")) ++headsOfFirst;
  EXPECT_EQ(headsOfFirst, 1) << rangeLog().join('\n').toStdString();
  EXPECT_EQ(test::run(transfers_->cancel(runningId))["status"], "cancelled") << "final stays";
  try {
    test::run(transfers_->cancel("transfer-1-1"));
    ADD_FAILURE();
  } catch (const ToolFailure& e) {
    EXPECT_EQ(e.code(), "notFound");
  }
  try {
    test::run(transfers_->retry(QString::fromStdString(
        finished(submit(request("slow", 2)))["task_id"].get<std::string>())));
  } catch (const ToolFailure& e) {
    EXPECT_EQ(e.code(), "taskNotRetryable");
  }
}

TEST_F(ExternalFileTransfersTest, CacheModeChecksSpaceAndResumesWithIfRange) {
  startFiles();
  addWebDav();
  const QByteArray bytes = putFile("cache", 0, 8 * kMiB);
  const QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
  make();
  OrderedJson cached = request("cache");
  cached["transfer_mode"] = "cache";
  // Unknown space counts as a refusal for the cache, not as enough space; the error code points to
  // streaming instead.
  freeSpace = std::nullopt;
  EXPECT_EQ(finished(submit(cached))["error"], "cache_space_unavailable:use_stream");
  // Less than the missing bytes plus 64 MiB: two tasks fail, to be resumed below.
  freeSpace = 8 * kMiB + 64 * kMiB - 1;
  const OrderedJson same = finished(submit(cached));
  EXPECT_EQ(same["error"], "insufficient_cache_space:use_stream");
  // Another folder gives another key and another destination, so the two resumed files below do
  // not share a name.
  cached["folder"] = "changed";
  const OrderedJson changed = finished(submit(cached));
  freeSpace = 1024 * kMiB;
  // The old instance must be gone before rows and part files are edited: it would not see the
  // edits, having read the rows at construction, and it could still write its own state over them.
  transfers_->dispose();
  test::run(transfers_->idle());
  transfers_.reset();

  // Their part files as an interrupted run left them: one with the served file's tag, one with a
  // tag the server no longer has (and bytes that are not the file's).
  const QFileInfo served(www() + "/files/cache/0");
  // nginx builds its ETag from modification time and size, both in hex: a file of 8 MiB gives
  // "<time>-800000" in quotes. Computing it here makes the part file look as if it came from the
  // served version.
  const QString nginxTag = QStringLiteral("\"%1-%2\"")
                               .arg(served.lastModified().toSecsSinceEpoch(), 0, 16)
                               .arg(served.size(), 0, 16);
  // 3145733 bytes, deliberately not a round number, so that a resume from a rounded offset would
  // show in the log and in the digest.
  const qint64 kept = 3 * kMiB + 5;
  QDir().mkpath(cacheDir());
  sql::Database& db = library_->repository().library();
  for (const auto& [task, tag, partBytes] :
       std::vector<std::tuple<OrderedJson, QString, QByteArray>>{
           {same, nginxTag, bytes.left(kept)}, {changed, "\"stale\"", QByteArray(kept, 'z')}}) {
    const QString id = QString::fromStdString(task["task_id"].get<std::string>());
    QFile f(cacheDir() + "/" + id + ".part");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(partBytes);
    f.close();
    // The task's row comes through the library's writer, which may not have committed it yet.
    std::optional<QString> data;
    ASSERT_TRUE(test::waitUntil([&] {
      data = db.queryText("SELECT data FROM external_file_tasks WHERE id=?", id);
      return data.has_value();
    })) << id.toStdString();
    OrderedJson record = OrderedJson::parse(data->toStdString());
    // The tag tells the next run which version of the file the part belongs to. The status
    // "running" makes the row look like that of a process that ended without finishing it.
    record["_etag"] = tag.toStdString();
    record["status"] = "running";
    db.execute("UPDATE external_file_tasks SET data=? WHERE id=?",
               QString::fromStdString(record.dump()), id);
  }
  make();
  const QString sameId = QString::fromStdString(same["task_id"].get<std::string>());
  const QString changedId = QString::fromStdString(changed["task_id"].get<std::string>());
  // An unfinished row is turned into "interrupted" while it is loaded and is not started on its
  // own; the explicit retry does that.
  EXPECT_EQ(transfers_->task(sameId)->value("status", ""), "interrupted");
  const qsizetype logged = rangeLog().size();
  EXPECT_EQ(test::run(transfers_->retry(sameId))["status"], "queued");
  const OrderedJson resumed = finished(same);
  EXPECT_EQ(resumed["status"], "succeeded") << resumed.dump();
  EXPECT_EQ(sha256Of(davFile("Cinderlux/Downloads/Film A.mkv")), digest);
  // One HEAD, then a GET that starts at the length of the part and carries the tag in If-Range.
  // nginx writes the quotes of a header as \x22 in its log. The expected range is 3145733-8388607
  // of 8388608, answered with 206.
  EXPECT_EQ(rangeLog().mid(logged),
            (QStringList{"HEAD /files/cache/0|-|-|200|-",
                         QString("GET /files/cache/0|bytes=%1-|%2|206|bytes %1-%3/%4")
                             .arg(kept)
                             .arg(QString(nginxTag).replace("\"", "\\x22"))
                             .arg(8 * kMiB - 1)
                             .arg(8 * kMiB)}));
  EXPECT_FALSE(QFileInfo::exists(cacheDir() + "/" + sameId + ".part")) << "a finished part goes";

  const qsizetype before = rangeLog().size();
  test::run(transfers_->retry(changedId));
  EXPECT_EQ(finished(changed)["status"], "succeeded");
  // The part held 'z' bytes, so the right digest proves that none of them were kept.
  EXPECT_EQ(sha256Of(davFile("changed/Film A.mkv")), digest);
  // The GET has neither Range nor If-Range: the stored tag was found to differ after the HEAD, so
  // the download starts from the beginning without asking the server to compare tags.
  EXPECT_EQ(rangeLog().mid(before),
            (QStringList{"HEAD /files/cache/0|-|-|200|-", "GET /files/cache/0|-|-|200|-"}));
}

TEST_F(ExternalFileTransfersTest, CacheCleaningKeepsYoungPartFilesOfFailedTasks) {
  startFiles();
  addWebDav();
  putFile("clean", 0, 1000);
  make();
  // No file is placed for this job, so both tasks fail with nothing downloaded. Their part files
  // are written by hand below.
  OrderedJson cached = request("missing");
  cached["transfer_mode"] = "cache";
  const OrderedJson failedYoung = finished(submit(cached));
  cached["folder"] = "b";
  const OrderedJson failedOld = finished(submit(cached));
  ASSERT_EQ(failedOld["status"], "failed");
  QDir().mkpath(cacheDir());
  const auto partOf = [&](const OrderedJson& task) {
    return cacheDir() + "/" + QString::fromStdString(task["task_id"].get<std::string>()) + ".part";
  };
  // An id that no task has, although the name has the right form. Its file is fresh, so its
  // removal shows that a missing task is reason enough, whatever the age.
  const QString orphan = cacheDir() + "/transfer-1-2.part";
  const QString unrelated = cacheDir() + "/notes.txt";
  for (const QString& path : {partOf(failedYoung), partOf(failedOld), orphan, unrelated}) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
  }
  // 23 and 25 hours lie on either side of one day: the part of a failed task may still serve a
  // retry at the first age and is dropped at the second.
  setModified(partOf(failedYoung), 23 * 3600);
  setModified(partOf(failedOld), 25 * 3600);
  // The cleaning is not called directly; it happens in the course of a cached run, so another
  // small file is transferred in cache mode.
  OrderedJson other = request("clean");
  other["transfer_mode"] = "cache";
  EXPECT_EQ(finished(submit(other))["status"], "succeeded");
  EXPECT_TRUE(QFileInfo::exists(partOf(failedYoung)));
  EXPECT_FALSE(QFileInfo::exists(partOf(failedOld)));
  EXPECT_FALSE(QFileInfo::exists(orphan));
  EXPECT_TRUE(QFileInfo::exists(unrelated));
}

TEST_F(ExternalFileTransfersTest, UnfinishedRowsAreInterruptedAtStartAndDisposeInterrupts) {
  sql::Database& db = library_->repository().library();
  // The rows are inserted before make, because the table is read at construction. The three
  // unfinished statuses should change and the two final ones should stay.
  for (const char* status : {"queued", "running", "cancelling", "succeeded", "failed"})
    db.execute("INSERT INTO external_file_tasks(id,data) VALUES (?,?)",
               QStringLiteral("transfer-1-%1").arg(status),
               QString::fromStdString(OrderedJson{
                   {"task_id", std::string("transfer-1-") + status},
                   {"status", status},
                   {"_key", "k"}}.dump()));
  make();
  QStringList statuses;
  for (const OrderedJson& task : transfers_->tasks()) {
    statuses.append(QString::fromStdString(task["status"].get<std::string>()));
    EXPECT_FALSE(task.contains("_key"));
  }
  // The newest row comes first, by order of insertion and not by id: "failed" went in last and
  // leads the list, and the three interrupted ones are "cancelling", "running" and "queued".
  EXPECT_EQ(statuses,
            (QStringList{"failed", "succeeded", "interrupted", "interrupted", "interrupted"}));
}

// Goes through the tool's parser and then its handler, so argument checks are covered as well. A
// ToolFailure from either becomes {"failure": code}, which lets a test compare results and
// refusals in the same way.
OrderedJson callTool(ToolRegistry& registry, const QString& name, const OrderedJson& arguments,
                     ToolExecution execution = ToolExecution()) {
  const RegisteredTool* tool = registry.find(name);
  if (!tool) return OrderedJson{{"failure", "no tool"}};
  try {
    const OrderedJson parsed = tool->parse(QString::fromStdString(arguments.dump()));
    return test::run(tool->handler()(parsed, execution));
  } catch (const ToolFailure& e) {
    return OrderedJson{{"failure", e.code().toStdString()}};
  }
}

TEST_F(ExternalFileTransfersTest, FallbackTaskToolsPageWaitCancelAndRetry) {
  sql::Database& db = library_->repository().library();
  // These rows hold just what the list and the target check read. "failed" is final, so loading
  // leaves them as they are, and it can be retried.
  for (int i = 1; i <= 5; ++i)
    db.execute("INSERT INTO external_file_tasks(id,data) VALUES (?,?)",
               QStringLiteral("transfer-1-%1").arg(i),
               QString::fromStdString(OrderedJson{
                   {"task_id", "transfer-1-" + std::to_string(i)},
                   {"status", "failed"},
                   {"target_instance_id",
                    "dav"}}.dump()));
  make();
  ToolRegistry taken;
  // A tool that is already there under one of the four names must survive: the size is then 4,
  // made up of this one and three added ones.
  taken.add(RegisteredTool("task_get", "theirs", {},
                           [](OrderedJson, ToolExecution) -> QCoro::Task<OrderedJson> {
                             co_return OrderedJson::object();
                           }));
  transfers_->registerFallbackTaskTools(taken, [] { return true; });
  EXPECT_EQ(taken.size(), 4) << "only the names still free";
  EXPECT_EQ(taken.find("task_get")->description(), "theirs");

  ToolRegistry registry;
  bool accepting = true;
  // accepting is captured by reference and asked at the time of a call, so the test can switch it
  // after the tools have been registered.
  transfers_->registerFallbackTaskTools(registry, [&accepting] { return accepting; });
  ASSERT_EQ(registry.size(), 4);
  EXPECT_TRUE(registry.find("task_get")->options().readOnly);
  EXPECT_FALSE(registry.find("task_retry")->options().readOnly);
  EXPECT_EQ(registry.find("task_list")->options().timeout, std::chrono::milliseconds(135s));

  const OrderedJson page = callTool(registry, "task_list", {{"limit", 2}});
  ASSERT_EQ(page["tasks"].size(), 2u);
  EXPECT_EQ(page["tasks"][0]["task_id"], "transfer-1-5");
  EXPECT_EQ(page["tasks"][1]["task_id"], "transfer-1-4");
  EXPECT_EQ(page["next_offset"], 2);
  // Offset 3 with limit 2 gives the last two of five tasks. 3 + 2 reaches the total, so
  // next_offset is null although the page is full; otherwise a caller would fetch an empty page.
  EXPECT_EQ(callTool(registry, "task_list", {{"offset", 3}, {"limit", 2}})["next_offset"], nullptr)
      << "a full last page ends the list";
  EXPECT_EQ(callTool(registry, "task_list", {{"offset", 4}})["tasks"].size(), 1u);
  // 21 is refused as an argument, not cut down to the largest page.
  EXPECT_EQ(callTool(registry, "task_list", {{"limit", 21}})["failure"], "invalidArguments");

  const OrderedJson at =
      callTool(registry, "task_get", {{"task_id", "transfer-1-3"}, {"wait_seconds", 0}});
  EXPECT_EQ(at["status"], "failed");
  EXPECT_FALSE(at.contains("wait_timed_out"));
  EXPECT_EQ(callTool(registry, "task_get", {{"task_id", "transfer-9-9"}})["failure"], "notFound");

  // The question whether actions are accepted comes before the look at the target: the same retry
  // gives "cancelled" now and "target_source_unavailable" once accepting is true again. This test
  // has no source "dav", so it can go no further.
  accepting = false;
  EXPECT_EQ(callTool(registry, "task_retry", {{"task_id", "transfer-1-3"}})["failure"],
            "cancelled");
  EXPECT_EQ(callTool(registry, "task_cancel", {{"task_id", "transfer-1-3"}})["status"], "failed")
      << "cancelling does not ask whether actions are accepted";
  accepting = true;
  EXPECT_EQ(callTool(registry, "task_retry", {{"task_id", "transfer-1-3"}})["failure"],
            "target_source_unavailable");
}

TEST_F(ExternalFileTransfersTest, TaskGetWaitsForATransferToEnd) {
  startFiles();
  addWebDav();
  // About three seconds at the limited rate: long enough to be seen running, and well within the
  // wait of 30 seconds below.
  putFile("slow", 0, 12 * kMiB);
  make();
  ToolRegistry registry;
  transfers_->registerFallbackTaskTools(registry, [] { return true; });
  const OrderedJson task = submit(request("slow", 0));
  ASSERT_TRUE(test::waitUntil([&] { return view(task)["status"] == "running"; }));
  // A wait of 0 seconds asks for the present state. The task is unfinished, yet this is not
  // reported as a wait that ran out.
  const OrderedJson now =
      callTool(registry, "task_get", {{"task_id", task["task_id"]}, {"wait_seconds", 0}});
  EXPECT_EQ(now["status"], "running");
  EXPECT_FALSE(now.contains("wait_timed_out"));
  std::vector<OrderedJson> reported;
  // The second callable receives the progress that task_get reports while it waits; at least one
  // report must arrive before the task ends.
  const ToolExecution execution(
      [] { return true; },
      [&reported](const OrderedJson& progress) { reported.push_back(progress); });
  const OrderedJson waited = callTool(
      registry, "task_get", {{"task_id", task["task_id"]}, {"wait_seconds", 30}}, execution);
  EXPECT_EQ(waited["status"], "succeeded") << waited.dump();
  EXPECT_FALSE(waited.contains("wait_timed_out"));
  EXPECT_FALSE(reported.empty());
}

// The half of the kill tests that runs in a child process: a transfer (cached unless the mode
// says otherwise) over the outer test's files, left running until the outer test kills it.
constexpr const char* kTransferChildDir = "CDL_TRANSFER_CHILD_DIR";
constexpr const char* kTransferChildMode = "CDL_TRANSFER_CHILD_MODE";

TEST(ExternalFileTransfersChild, TransfersUntilKilled) {
  // The variable is set just for the child process. In an ordinary run of the suite this test
  // skips itself.
  const QString dir = qEnvironmentVariable(kTransferChildDir);
  if (dir.isEmpty()) GTEST_SKIP() << "runs inside the killed-transfer tests";
  const std::string mode =
      qEnvironmentVariable(kTransferChildMode, QStringLiteral("cache")).toStdString();
  LibraryService::OpenOptions open;
  open.directory = dir;
  open.watchExternalChanges = false;
  std::unique_ptr<LibraryService> library = test::run(LibraryService::open(open));
  // An empty store in memory: passwords and tokens kept by the outer process are not visible here,
  // so both the source and the service are saved again with theirs before the transfer starts.
  auto storage = std::make_shared<platform::MemorySecureStorage>();
  // The fixture is not available in this process, so the source manager is built by hand on the
  // same directory and finds the configuration the outer test has stored.
  SourceManagerOptions options;
  options.openConfiguration = [dir] {
    return std::make_unique<SourceConfigurationService>(ConfigurationDatabase::openAt(dir));
  };
  options.openLibrary = [dir] { return LibraryDatabase::openIn(dir); };
  options.secureStorage = storage;
  options.capture = [](QString, OrderedJson) {};
  SourceManager sources(options);
  test::run(sources.load());
  // Relies on the outer test having added the WebDAV source and no other.
  SourceConfig dav = sources.configs().first();
  test::run(sources.save(dav, QString::fromLatin1(test::WebDavServer::kPassword)));
  auto services = std::make_shared<ExternalServiceRegistry>(library->repository().configuration(),
                                                            SystemSourceSecureStore(storage));
  services->load();
  test::run(services->save(*services->get("ext-a"), QStringLiteral("tok")));
  ExternalFileTransfersInputs inputs;
  inputs.library = &library->repository().library();
  inputs.writer = &library->writer();
  inputs.services = services;
  inputs.sources = &sources;
  // The same temporary directory as the fixture's, so the part file is where the outer test looks
  // for it. Plugins are left unset, which allows the write.
  inputs.temporaryDirectory = [dir] { return dir + "/tmp"; };
  inputs.availableSpace = []() -> QCoro::Task<std::optional<qint64>> { co_return 1LL << 40; };
  ExternalFileTransfers transfers(std::move(inputs));
  const OrderedJson task = test::run(transfers.submit(OrderedJson{{"service_id", "ext-a"},
                                                                  {"job_id", "slow"},
                                                                  {"file_index", 0},
                                                                  {"target_instance_id", "dav"},
                                                                  {"transfer_mode", mode}}));
  const QString id = QString::fromStdString(task["task_id"].get<std::string>());
  // The outer test requires more than 4 MiB in the part file, so the marker must not appear
  // earlier. Of 24 MiB at 4 MiB per second, about five seconds of transfer then remain for the
  // kill to land in.
  ASSERT_TRUE(test::waitUntil(
      [&] { return transfers.task(id)->value("transferred_bytes", qint64(0)) > 4 * kMiB; }));
  QFile marker(dir + "/killme");
  ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
  marker.close();
  // The condition cannot come true: the wait just keeps the transfer going until the kill. The
  // limit of two minutes ends the child if the outer test does not get to it.
  test::waitUntil([] { return false; }, 120000);
}

// A transfer of the mode run in a child process killed half-way; the transfers made again over
// the same files, and the one task they read.
OrderedJson ExternalFileTransfersTest::killHalfWay(const QString& mode) {
  QProcess child;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(kTransferChildDir, dir_.path());
  environment.insert(kTransferChildMode, mode);
  child.setProcessEnvironment(environment);
  child.setProcessChannelMode(QProcess::MergedChannels);
  // Starts this same executable with a filter for the one child test; the environment set above
  // tells it where to work and in which mode.
  child.start(QCoreApplication::applicationFilePath(),
              {"--gtest_filter=ExternalFileTransfersChild.TransfersUntilKilled"});
  EXPECT_TRUE(child.waitForStarted());
  const bool running =
      test::waitUntil([&] { return QFile::exists(dir_.path() + "/killme"); }, 60000);
  EXPECT_TRUE(running) << child.readAll().toStdString();
  ::kill(child.processId(), SIGKILL);
  // The child must be gone before its rows are read, or it could still be writing to the library.
  // SIGKILL runs no destructors, so the row stays as the last write left it.
  child.waitForFinished();
  // Returns a JSON null, which the callers catch with their check for an object.
  if (!running) return {};
  // The child kept the share's password in a store of its own: this process stores it again.
  test::run(sources_->reload());
  for (const SourceConfig& config : sources_->configs())
    if (config.id == "dav")
      test::run(sources_->save(config, QString::fromLatin1(test::WebDavServer::kPassword)));
  // The first call of make in these tests: made before the child ran, the transfers would not have
  // read its row.
  make();
  const QList<OrderedJson> found = transfers_->tasks();
  EXPECT_EQ(found.size(), 1);
  return found.value(0);
}

TEST_F(ExternalFileTransfersTest, KilledTransfersAreInterruptedAndResume) {
  startFiles();
  addWebDav();
  const QByteArray bytes = putFile("slow", 0, 24 * kMiB);
  const OrderedJson killed = killHalfWay(QStringLiteral("cache"));
  ASSERT_TRUE(killed.is_object());
  EXPECT_EQ(killed["status"], "interrupted");
  const QString id = QString::fromStdString(killed["task_id"].get<std::string>());
  // What is on disk decides where the resume starts, not the progress in the row, which is updated
  // at intervals and may lag behind.
  const qint64 kept = QFileInfo(cacheDir() + "/" + id + ".part").size();
  ASSERT_GT(kept, 4 * kMiB);
  // The two bounds make sure that the kill really fell into the middle; a complete part would
  // prove nothing about resuming.
  ASSERT_LT(kept, 24 * kMiB);
  const qsizetype logged = rangeLog().size();
  EXPECT_EQ(test::run(transfers_->retry(id))["status"], "queued");
  const OrderedJson resumed = finished(killed);
  EXPECT_EQ(resumed["status"], "succeeded") << resumed.dump();
  EXPECT_EQ(sha256Of(davFile("Cinderlux/Downloads/Film A.mkv")),
            QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
  const QStringList after = rangeLog().mid(logged);
  // One HEAD and one GET: the rest comes in a single request, from the length of the part up to
  // byte 25165823 of 25165824.
  ASSERT_EQ(after.size(), 2) << after.join('\n').toStdString();
  EXPECT_TRUE(after[1].startsWith(QString("GET /files/slow/0|bytes=%1-|").arg(kept)))
      << after[1].toStdString();
  EXPECT_TRUE(
      after[1].endsWith(QString("|206|bytes %1-%2/%3").arg(kept).arg(24 * kMiB - 1).arg(24 * kMiB)))
      << after[1].toStdString();
}

TEST_F(ExternalFileTransfersTest, AKilledStreamStartsOverAndLeavesNoPartialFile) {
  startFiles();
  addWebDav();
  const QByteArray bytes = putFile("slow", 0, 24 * kMiB);
  const OrderedJson killed = killHalfWay(QStringLiteral("stream"));
  ASSERT_TRUE(killed.is_object());
  EXPECT_EQ(killed["status"], "interrupted");
  // The killed process could not clean up, so an unfinished upload must not have been written
  // under the final name in the first place.
  EXPECT_FALSE(QFileInfo::exists(davFile("Cinderlux/Downloads/Film A.mkv")));
  const qsizetype logged = rangeLog().size();
  const QString id = QString::fromStdString(killed["task_id"].get<std::string>());
  EXPECT_EQ(test::run(transfers_->retry(id))["status"], "queued");
  const OrderedJson done = finished(killed);
  EXPECT_EQ(done["status"], "succeeded") << done.dump();
  EXPECT_EQ(sha256Of(davFile("Cinderlux/Downloads/Film A.mkv")),
            QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
  // Started over: the retry's GET asks for no range.
  const QStringList after = rangeLog().mid(logged);
  ASSERT_FALSE(after.isEmpty());
  EXPECT_TRUE(after.last().startsWith(QStringLiteral("GET /files/slow/0|-|")))
      << after.join('\n').toStdString();
}

// Each writable kind on its real server takes the same 64 MiB file byte for byte.
TEST_F(ExternalFileTransfersTest, StreamsIntoSambaAndSftp) {
  startFiles();
  const QByteArray bytes = putFile("kinds", 0, 64 * kMiB);
  const QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
  QString whyNot;
  test::SambaServer* samba = test::sharedSambaServer(&whyNot);
  test::SshdServer sshd;
  const QString sshWhy = test::SshdServer::unavailableReason();
  QString sftpRoot;
  if (sshWhy.isEmpty()) {
    ASSERT_TRUE(sshd.start()) << sshd.error().toStdString();
    // A random folder name keeps this run's files apart from whatever else is on the server, so
    // "Film A.mkv" is free and gets no number. The SMB share below is handled in the same way.
    sftpRoot = sshd.dataPath() + "/xfer" + QString::number(QRandomGenerator::global()->generate());
    QDir().mkpath(sftpRoot);
    ::chmod(QFile::encodeName(sftpRoot).constData(), 0777);
    SourceConfig sftp;
    sftp.id = "sftp";
    sftp.kind = SourceKind::sftp;
    sftp.name = "SFTP";
    sftp.address = sshd.address(sftpRoot);
    sftp.username = QString::fromLatin1(test::SshdServer::kUser);
    sftp.requestTimeoutSeconds = 30;
    test::run(sources_->save(sftp, QString::fromLatin1(test::SshdServer::kPassword)));
  }
  QString smbFolder;
  if (samba) {
    smbFolder = "xfer" + QString::number(QRandomGenerator::global()->generate());
    QDir().mkpath(samba->sharePath() + "/" + smbFolder);
    SourceConfig smb = test::loopbackSambaConfig(smbFolder);
    smb.requestTimeoutSeconds = 30;
    test::run(sources_->save(smb, QString::fromLatin1(test::SambaServer::kPassword)));
  }
  // Skips only if neither server can be used. With one of them the test runs and covers that kind
  // alone.
  if (!samba && !sshWhy.isEmpty()) GTEST_SKIP() << whyNot.toStdString() << sshWhy.toStdString();
  make();
  if (samba) {
    // "nas" has to be the id that loopbackSambaConfig gives its source.
    const OrderedJson done = finished(submit(request("kinds", 0, "nas")));
    EXPECT_EQ(done["status"], "succeeded") << done.dump();
    EXPECT_EQ(sha256Of(samba->sharePath() + "/" + smbFolder + "/Cinderlux/Downloads/Film A.mkv"),
              digest);
    // The share lies outside the fixture's directory, so its folder is removed here by hand.
    QDir(samba->sharePath() + "/" + smbFolder).removeRecursively();
  }
  if (sshWhy.isEmpty()) {
    const OrderedJson done = finished(submit(request("kinds", 0, "sftp")));
    EXPECT_EQ(done["status"], "succeeded") << done.dump();
    EXPECT_EQ(sha256Of(sftpRoot + "/Cinderlux/Downloads/Film A.mkv"), digest);
    QDir(sftpRoot).removeRecursively();
  }
}

}  // namespace
}  // namespace cdl::assistant
