#include "platform/channels/window_processes.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QUrl>
#include <QTest>
#include <QDataStream>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "tests/support/hostile_script.h"
#include "tests/support/qt_printers.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

using namespace std::chrono_literals;

// What a fake window child does once it has its token: waits, without keeping the test's output
// open, so that the test runner does not wait for the end of a child's sleep after the test.
const QString kWindowChildWait = QStringLiteral("sleep 60 </dev/null >/dev/null 2>&1");

// The children are gone with the test: none keeps its output open.
void expectNoStrayOutputWriters() {
  QList<qint64> writers;
  EXPECT_TRUE(
      test::waitUntil([&] { return (writers = test::strayOutputWriters()).isEmpty(); }, 10000))
      << "processes holding the output: " << writers.size();
}

// A child that only keeps the token it was given, so the test can play the window's part.
class WindowProcessesTest : public ::testing::Test {
 protected:
  WindowProcessesTest() { open(childOptions()); }
  platform::ProcessMultiWindow::Options childOptions() const {
    platform::ProcessMultiWindow::Options options;
    options.program = QStringLiteral("/bin/sh");
    options.leadingArguments = {
        QStringLiteral("-c"),
        QStringLiteral("read t; printf %s \"$t\" > '%1'; %2").arg(tokenFile(), kWindowChildWait),
        QStringLiteral("child")};
    return options;
  }
  void open(const platform::ProcessMultiWindow::Options& options) {
    facility = std::make_unique<platform::ProcessMultiWindow>(options);
    facility->setMethodHandler([this](qint64 from, const platform::MethodCall& call,
                                      std::shared_ptr<platform::MethodResult> result) {
      calls.emplace_back(from, call.method);
      result->success(QStringLiteral("ok"));
    });
  }
  ~WindowProcessesTest() override {
    for (qint64 id = 1; id < 4; ++id) {
      if (const qint64 pid = facility->processIdOf(id)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    facility.reset();
    expectNoStrayOutputWriters();
  }
  QString tokenFile() const { return dir.path() + QStringLiteral("/token"); }
  QByteArray token() const {
    QFile file(tokenFile());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  QString refusal(QByteArray proof, qint64 id = 1) {
    try {
      test::run(platform::ChildMultiWindow::connect(facility->serverName(), id, proof));
    } catch (const platform::PlatformException& e) {
      return e.code();
    }
    return QStringLiteral("(joined)");
  }

  QTemporaryDir dir = test::makeTempDir();
  std::unique_ptr<platform::ProcessMultiWindow> facility;
  std::vector<std::pair<qint64, QString>> calls;
};

TEST_F(WindowProcessesTest, OnlyPublicMembersGoOnTheCommandLineAndTheRestNeedsTheToken) {
  const QString arguments = QStringLiteral(
      R"({"serverEnvironment":"test","analyticsOwner":"0","uri":"http://127.0.0.1:5/s?token=k","name":"A","ref":{"instance":"nas","id":"/a"}})");
  const qint64 id = test::run(facility->createWindow(arguments, true));
  ASSERT_EQ(id, 1);
  ASSERT_TRUE(test::waitUntil([&] { return token().size() == 64; }));
  const qint64 pid = facility->processIdOf(id);
  QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
  ASSERT_TRUE(cmdline.open(QIODevice::ReadOnly));
  const QList<QByteArray> argv = cmdline.readAll().split('\0');
  ASSERT_GE(argv.size(), 6);
  const Json shown = Json::parse(argv[argv.size() - 2].toStdString());
  EXPECT_EQ(shown,
            Json::parse(
                QStringLiteral(R"({"serverEnvironment":"test","analyticsOwner":"0","socket":"%1"})")
                    .arg(facility->serverName())
                    .toStdString()));
  EXPECT_FALSE(argv.join(' ').contains(token()));

  // A wrong token, another window's id: refused, and nothing reaches the handler.
  EXPECT_EQ(refusal(QByteArray(64, 'a')), QStringLiteral("REFUSED"));
  EXPECT_EQ(refusal(token(), 2), QStringLiteral("REFUSED"));
  auto joined = test::run(platform::ChildMultiWindow::connect(facility->serverName(), 1, token()));
  EXPECT_EQ(
      joined.second,
      Json::parse(
          R"({"uri":"http://127.0.0.1:5/s?token=k","name":"A","ref":{"instance":"nas","id":"/a"}})"));
  // The token serves once.
  EXPECT_EQ(refusal(token()), QStringLiteral("REFUSED"));
  EXPECT_TRUE(calls.empty());

  // The joined window calls its main window, and answers it.
  platform::ChildMultiWindow& child = *joined.first;
  EXPECT_EQ(test::run(child.invokeMethod(0, QStringLiteral("analytics_event"), {}, 5s)).toString(),
            QStringLiteral("ok"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::make_pair(qint64(1), QStringLiteral("analytics_event")));
  try {
    test::run(facility->invokeMethod(1, QStringLiteral("assistant_snapshot"), {}, 5s));
    ADD_FAILURE() << "a window without a handler answered";
  } catch (const platform::PlatformException& e) {
    EXPECT_EQ(e.code(), QStringLiteral("NO_HANDLER"));
  }
  child.setMethodHandler(
      [](qint64, const platform::MethodCall&, std::shared_ptr<platform::MethodResult> result) {
        result->notImplemented();
      });
  EXPECT_THROW(test::run(facility->invokeMethod(1, QStringLiteral("assistant_snapshot"), {}, 5s)),
               platform::MissingPluginException);

  // A close request reaches the child; a child that exits leaves the list.
  int closeRequests = 0;
  QObject::connect(&child, &platform::MultiWindow::closeRequested, [&] { ++closeRequests; });
  test::run(facility->closeWindow(1));
  ASSERT_TRUE(test::waitUntil([&] { return closeRequests == 1; }));
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  ASSERT_TRUE(test::waitUntil([&] { return facility->windowCount() == 0; }));
  const auto listed = test::run(facility->allWindows());
  ASSERT_EQ(listed.size(), 1);
  EXPECT_EQ(listed[0].id, 0);
}

// Other local programs that reach the window socket without a token: each may send no more than
// a small hello, is not answered, and goes soon; none of it keeps a real window from joining.
TEST_F(WindowProcessesTest, StrangersOnTheSocketHoldNoFramesAndSoonGo) {
  platform::ProcessMultiWindow::Options options = childOptions();
  options.proofLimit = 1s;
  open(options);
  const QString socketPath = facility->serverName();
  const qint64 before = test::residentBytes();
  test::HostileScript big("hostile_client", {"frames", socketPath, "50", "16"});
  const auto sent = big.line("FRAMES");
  ASSERT_TRUE(sent) << big.errors().toStdString();
  // Each one is closed on its frame's length, long before its 16 MiB are in.
  EXPECT_LT(sent->split(' ')[1].mid(5).toLongLong(), 50LL << 20) << sent->toStdString();
  EXPECT_EQ(sent->split(' ')[2], "closed=50");
  if (!test::sanitizedBuild()) {
    EXPECT_LT(test::residentBytes() - before, 64LL << 20);
  }
  test::HostileScript silent("hostile_client", {"frames", socketPath, "5", "0"});
  EXPECT_EQ(silent.line("FRAMES"), "FRAMES sent=0 closed=5");

  // A call before any hello is no hello: the socket closes unanswered.
  QLocalSocket stranger;
  stranger.connectToServer(socketPath);
  ASSERT_TRUE(stranger.waitForConnected(5000));
  platform::WindowSocketLink link(&stranger);
  try {
    test::run(link.call(QStringLiteral("analytics_event"), {}, 30s));
    ADD_FAILURE() << "a stranger's call was answered";
  } catch (const platform::PlatformException& e) {
    EXPECT_EQ(e.code(), platform::kWindowChannelUnregistered);
  }

  ASSERT_EQ(test::run(facility->createWindow(QStringLiteral("{}"), true)), 1);
  ASSERT_TRUE(test::waitUntil([&] { return token().size() == 64; }));
  EXPECT_NO_THROW(test::run(platform::ChildMultiWindow::connect(socketPath, 1, token())));
  EXPECT_TRUE(calls.empty());
}

QByteArray windowFrame(const QVariant& value) {
  QByteArray body;
  QDataStream out(&body, QIODevice::WriteOnly);
  out.setVersion(QDataStream::Qt_6_4);
  out << value;
  QByteArray sized;
  QDataStream head(&sized, QIODevice::WriteOnly);
  head << static_cast<quint32>(body.size());
  return sized + body;
}

// Seeded random streams from the pieces of real frames and broken ones, fed in random pieces
// under either limit: the reader gives maps only, refuses a frame announced past its limit on
// the length alone and then holds nothing, and nothing crashes.
TEST(WindowFrameReader, RandomStreamsNeverCrashTheReader) {
  std::mt19937 random(4606);
  QVariant nested = QVariantList{};
  for (int i = 0; i < 400; ++i) nested = QVariantList{nested};  // about 3.6 KB encoded
  QByteArray unknownType;
  {
    QDataStream out(&unknownType, QIODevice::WriteOnly);
    out << quint32(0x7fffffff) << quint8(0) << quint32(7);
  }
  // Every kind of value windows exchange reads back whole.
  const QVariantMap rich{
      {"t", "call"},
      {"values",
       QVariantList{true, 7, 7u, qint64(1) << 40, quint64(1) << 63, 2.5, 1.5f, QString(),
                    QStringLiteral("é"), QByteArray("\x00\x01", 2), QUrl("http://127.0.0.1:5/a b"),
                    QStringList{"a", ""}, QVariantHash{{"h", 1}}, QVariant(), QVariant::fromValue(nullptr),
                    QChar(u'x'), QVariant::fromValue<short>(-3), QVariantMap{{"m", QVariantList{}}}}}};
  {
    platform::WindowFrameReader reader;
    reader.append(windowFrame(rich));
    QVariantMap read;
    ASSERT_EQ(reader.next(&read), platform::WindowFrameReader::Status::frame);
    EXPECT_EQ(read, rich);
  }
  // Found by this loop under the address sanitizer: a list announcing 2^31 elements in a few
  // bytes made QDataStream reserve 64 GB before reading any.
  const QByteArray hugeList("\x00\x00\x00\x09\x00\x00\x00\x09\x00\x7f\xff\xff\xff", 13);
  {
    platform::WindowFrameReader reader(platform::kMaxHelloFrame);
    reader.append(hugeList);
    QVariantMap read;
    EXPECT_EQ(reader.next(&read), platform::WindowFrameReader::Status::unreadable);
  }
  const std::vector<QByteArray> pieces = {
      windowFrame(rich),
      hugeList,
      windowFrame(QVariantMap{{"t", "hello"}, {"id", 1}, {"token", QByteArray(64, 'a')}}),
      windowFrame(QVariantMap{{"t", "call"},
                              {"n", 1},
                              {"method", "x"},
                              {"arguments", QVariantList{1, "a", QVariantMap{{"k", 2.5}}}}}),
      windowFrame(QVariantMap{{"t", "reply"}, {"n", 9}, {"envelope", QByteArray("\x01")}}),
      windowFrame(QVariantMap{{"deep", nested}}),
      windowFrame(QVariantList{1, 2}),
      windowFrame(QStringLiteral("not a map")),
      windowFrame(QVariant()),
      QByteArray("\x00\x00\x00\x00", 4),
      QByteArray("\xff\xff\xff\xff", 4),
      QByteArray("\x00\x00\x10\x01", 4),
      QByteArray("\x00\x00\x00\x09", 4) + unknownType,
      QByteArray("\x00\x00\x00\x05\x00\x00\x00\x08\x00", 9),
      QByteArray("\x00\x00\x00\x0c\x00\x00\x00\x08\x00\x7f\xff\xff\xff\x00\x00\x00", 16),
      QByteArray(1, '\x00'),
      QByteArray(1, '\xff'),
  };
  // QDataStream warns of every unknown type tag it meets.
  static QtMessageHandler previous = nullptr;
  previous = qInstallMessageHandler(
      [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (message.startsWith(QLatin1String("Trying to construct an instance of an invalid type")))
          return;
        if (previous) {
          previous(type, context, message);
        } else {
          std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
        }
      });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int frames = 0;
  for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
    QByteArray stream;
    const int count = std::uniform_int_distribution<int>(0, 12)(random);
    for (int i = 0; i < count; ++i)
      stream += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(random)];
    // Now and then a byte changed anywhere, a length or a type tag included.
    for (int flips = std::uniform_int_distribution<int>(0, 3)(random);
         flips > 0 && !stream.isEmpty(); --flips)
      stream[std::uniform_int_distribution<qsizetype>(0, stream.size() - 1)(random)] =
          char(random());
    const qint64 limit = round % 2 == 0 ? platform::kMaxHelloFrame : platform::kMaxWindowFrame;
    platform::WindowFrameReader reader(limit);
    const qsizetype piece = std::uniform_int_distribution<qsizetype>(1, 700)(random);
    bool open = true;
    for (qsizetype at = 0; open && at < stream.size(); at += piece) {
      reader.append(stream.mid(at, piece));
      for (;;) {
        QVariantMap frame;
        const auto status = reader.next(&frame);
        if (status == platform::WindowFrameReader::Status::needMore) break;
        if (status == platform::WindowFrameReader::Status::frame) {
          ++frames;
          frame.value(QStringLiteral("t")).toString();
          continue;
        }
        EXPECT_EQ(reader.buffered(), 0);
        open = false;
        break;
      }
    }
    // Whatever is left waiting is less than a frame the limit allows.
    if (open) {
      EXPECT_LT(reader.buffered(), 4 + limit + piece);
    }
  }
  qInstallMessageHandler(previous);
  EXPECT_GT(frames, 0);
}

// Only a window that ends unasked before it showed itself, or dies after that but before it began
// its work, failed to start: it never played.
TEST_F(WindowProcessesTest, AWindowThatEndsBeforeItShowedOrStartedFailedToStart) {
  QSignalSpy failed(facility.get(), &platform::MultiWindow::windowFailedToStart);
  auto end = [&](qint64 id) {
    const int before = facility->windowCount();
    ::kill(static_cast<pid_t>(facility->processIdOf(id)), SIGKILL);
    ASSERT_TRUE(test::waitUntil([&] { return facility->windowCount() == before - 1; }));
  };
  // Dies before it has even joined.
  ASSERT_EQ(test::run(facility->createWindow(QStringLiteral("{}"), true)), 1);
  ASSERT_TRUE(test::waitUntil([&] { return token().size() == 64; }));
  end(1);
  ASSERT_EQ(failed.count(), 1);
  EXPECT_EQ(failed.takeFirst().at(0).toLongLong(), 1);

  // Joined and shown, then killed before it began to play (its engine still loading): failed.
  // Once it has begun, a later end is no failed start.
  for (const bool began : {false, true}) {
    SCOPED_TRACE(began ? "began" : "shown only");
    const qint64 id = began ? 3 : 2;
    QFile::remove(tokenFile());
    ASSERT_EQ(test::run(facility->createWindow(QStringLiteral("{}"), true)), id);
    ASSERT_TRUE(test::waitUntil([&] { return token().size() == 64; }));
    auto joined =
        test::run(platform::ChildMultiWindow::connect(facility->serverName(), id, token()));
    int shows = 0;
    joined.first->setShowAction([&] { ++shows; });
    test::run(joined.first->showWindow(id));
    EXPECT_EQ(shows, 1);
    if (began) joined.first->reportStarted();
    // A round trip after the frames: they have reached the main window before the end.
    EXPECT_THROW(test::run(facility->invokeMethod(id, QStringLiteral("ping"), {}, 5s)),
                 platform::PlatformException);
    end(id);
    if (began) {
      EXPECT_EQ(failed.count(), 0);
    } else {
      ASSERT_EQ(failed.count(), 1);
      EXPECT_EQ(failed.takeFirst().at(0).toLongLong(), id);
    }
  }

  // Asked to close before it showed: no failure either.
  QFile::remove(tokenFile());
  ASSERT_EQ(test::run(facility->createWindow(QStringLiteral("{}"), true)), 4);
  ASSERT_TRUE(test::waitUntil([&] { return facility->processIdOf(4) != 0; }));
  test::run(facility->closeWindow(4));
  ASSERT_TRUE(test::waitUntil([&] { return facility->windowCount() == 0; }));
  EXPECT_EQ(failed.count(), 0);
}

// A window created shown gets its welcome and its "show" in one read: the join must outlive the
// second frame.
TEST_F(WindowProcessesTest, AWindowCreatedShownJoinsWhenItsWelcomeAndShowArriveTogether) {
  ASSERT_EQ(test::run(facility->createWindow(QStringLiteral(R"({"name":"A"})"), false)), 1);
  ASSERT_TRUE(test::waitUntil([&] { return token().size() == 64; }));
  auto joined = test::run(platform::ChildMultiWindow::connect(facility->serverName(), 1, token()));
  EXPECT_EQ(joined.second, Json::parse(R"({"name":"A"})"));
  for (int pass = 0; pass < 5; ++pass) QCoreApplication::processEvents();
  EXPECT_TRUE(joined.first->ownerConnected());
}

// The main window gone: the window is told at once and knows it from then on (it then has
// nobody to hand its work to).
TEST_F(WindowProcessesTest, AWindowKnowsWhenItsOwnerIsGone) {
  ASSERT_EQ(test::run(facility->createWindow(QStringLiteral("{}"), true)), 1);
  ASSERT_TRUE(test::waitUntil([&] { return token().size() == 64; }));
  auto joined = test::run(platform::ChildMultiWindow::connect(facility->serverName(), 1, token()));
  EXPECT_FALSE(joined.first->ownerLost());
  int gone = 0;
  QObject::connect(joined.first.get(), &platform::ChildMultiWindow::ownerGone,
                   joined.first.get(), [&] { ++gone; });
  if (const qint64 pid = facility->processIdOf(1)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  facility.reset();
  ASSERT_TRUE(test::waitUntil([&] { return gone > 0; }));
  EXPECT_TRUE(joined.first->ownerLost());
  EXPECT_FALSE(joined.first->ownerConnected());
  open(childOptions());
}

TEST_F(WindowProcessesTest, ACallThatGetsNoAnswerTimesOut) {
  ASSERT_EQ(test::run(facility->createWindow(QStringLiteral("{}"), true)), 1);
  ASSERT_TRUE(test::waitUntil([&] { return token().size() == 64; }));
  auto joined = test::run(platform::ChildMultiWindow::connect(facility->serverName(), 1, token()));
  std::shared_ptr<platform::MethodResult> held;
  joined.first->setMethodHandler(
      [&held](qint64, const platform::MethodCall&, std::shared_ptr<platform::MethodResult> r) {
        held = std::move(r);  // never answered in time
      });
  EXPECT_THROW(test::run(facility->invokeMethod(1, QStringLiteral("assistant_snapshot"), {}, 50ms)),
               platform::WindowCallTimeout);
  ASSERT_TRUE(held);
  held->success(QStringLiteral("late"));  // a late answer is dropped
  QCoreApplication::processEvents();
}

// Spares: the fake child keeps its token in a file named after its window id; the test plays the
// child's part.
class SpareWindowTest : public ::testing::Test {
 protected:
  SpareWindowTest() { facility = makeFacility(kWindowChildWait); }
  ~SpareWindowTest() override {
    for (qint64 pid : spareTestChildren()) ::kill(static_cast<pid_t>(pid), SIGKILL);
    facility.reset();
    expectNoStrayOutputWriters();
  }
  std::unique_ptr<platform::ProcessMultiWindow> makeFacility(const QString& then) {
    platform::ProcessMultiWindow::Options options;
    options.program = QStringLiteral("/bin/sh");
    options.leadingArguments = {
        QStringLiteral("-c"),
        QStringLiteral("read t; printf %s \"$t\" > '%1'/token-$2; %2").arg(dir.path(), then),
        QStringLiteral("child")};
    options.spareDelay = 0ms;
    options.spareAttempts = 2;
    auto made = std::make_unique<platform::ProcessMultiWindow>(options);
    made->setMethodHandler([this](qint64 from, const platform::MethodCall& call,
                                  std::shared_ptr<platform::MethodResult> result) {
      calls.emplace_back(from, call.method);
      result->success();
    });
    return made;
  }
  QByteArray tokenOf(qint64 id) const {
    QFile file(dir.path() + QStringLiteral("/token-%1").arg(id));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  static QList<QByteArray> spareArgv(qint64 pid) {
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    return cmdline.open(QIODevice::ReadOnly) ? cmdline.readAll().split('\0') : QList<QByteArray>();
  }
  // The window id on a child's command line, once it runs the program.
  static qint64 spareIdOf(qint64 pid) {
    const QList<QByteArray> argv = spareArgv(pid);
    const qsizetype at = argv.indexOf("multi_window");
    return at >= 0 && at + 1 < argv.size() ? argv[at + 1].toLongLong() : 0;
  }
  // This process's window children still alive (zombies count as gone).
  static QList<qint64> spareTestChildren() {
    QList<qint64> out;
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
      QFile stat(QStringLiteral("/proc/%1/stat").arg(name));
      if (!stat.open(QIODevice::ReadOnly)) continue;
      const QByteArray text = stat.readAll();
      const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
      if (fields.size() < 2 || fields[0] == "Z" || fields[1].toLongLong() != ::getpid()) continue;
      if (spareArgv(name.toLongLong()).contains("multi_window")) out << name.toLongLong();
    }
    return out;
  }
  // Waits for a spare other than `previous` that has its token; answers its pid.
  qint64 awaitSpare(qint64 previous = 0) {
    qint64 pid = 0;
    const bool started = test::waitUntil([&] {
      pid = facility->spareProcessId();
      return pid != 0 && pid != previous && spareIdOf(pid) != 0 &&
             tokenOf(spareIdOf(pid)).size() == 64;
    });
    return started ? pid : 0;
  }

  QTemporaryDir dir = test::makeTempDir();
  std::unique_ptr<platform::ProcessMultiWindow> facility;
  std::vector<std::pair<qint64, QString>> calls;
};

const QString kSpareTestPublic =
    QStringLiteral(R"({"serverEnvironment":"test","analyticsOwner":"0"})");
const QString kSpareTestWindow = QStringLiteral(
    R"({"serverEnvironment":"test","analyticsOwner":"0","uri":"http://127.0.0.1:5/s?token=k","name":"A"})");

TEST_F(SpareWindowTest, TheNextWindowTakesTheSpareOnlyOnceItsTokenIsProven) {
  QSignalSpy changes(facility.get(), &platform::MultiWindow::windowsChanged);
  facility->prepareWindow(kSpareTestWindow);  // only the public members count
  const qint64 pid = awaitSpare();
  ASSERT_GT(pid, 0);
  const qint64 id = spareIdOf(pid);
  // Started like any window, with nothing secret on its command line, told it is a spare (the
  // window asked for at once above is not); at a low priority.
  const QList<QByteArray> argv = spareArgv(pid);
  EXPECT_EQ(
      Json::parse(argv[argv.size() - 2].toStdString()),
      Json::parse(
          QStringLiteral(
              R"({"serverEnvironment":"test","analyticsOwner":"0","socket":"%1","spare":true})")
              .arg(facility->serverName())
              .toStdString()));
  EXPECT_EQ(::sched_getscheduler(static_cast<pid_t>(pid)), SCHED_BATCH);
  // Not a window yet: not listed, not counted, not announced.
  EXPECT_EQ(test::run(facility->allWindows()).size(), 1);
  EXPECT_EQ(facility->windowCount(), 0);
  EXPECT_EQ(changes.count(), 0);

  // A wrong token is refused; the right one joins but hears nothing until the spare is taken.
  try {
    test::run(platform::ChildMultiWindow::connect(facility->serverName(), id, QByteArray(64, 'a')));
    ADD_FAILURE() << "a wrong token joined";
  } catch (const platform::PlatformException& e) {
    EXPECT_EQ(e.code(), QStringLiteral("REFUSED"));
  }
  auto child = platform::ChildMultiWindow::create(facility->serverName(), id);
  QCoro::Task<Json> joining = child->join(tokenOf(id));
  child->reportReady();
  ASSERT_TRUE(test::waitUntil([&] { return facility->spareReady(); }));
  EXPECT_FALSE(joining.isReady());
  // What it says meanwhile reaches nobody.
  try {
    test::run(child->invokeMethod(0, QStringLiteral("analytics_event"), {}, 5s));
    ADD_FAILURE() << "an untaken spare reached the main window";
  } catch (const platform::PlatformException& e) {
    EXPECT_EQ(e.code(), QStringLiteral("NO_HANDLER"));
  }
  EXPECT_TRUE(calls.empty());

  // Taken: the same process is the window, and gets the members over its socket.
  EXPECT_EQ(test::run(facility->createWindow(kSpareTestWindow, true)), id);
  EXPECT_EQ(facility->processIdOf(id), pid);
  EXPECT_EQ(facility->windowCount(), 1);
  EXPECT_EQ(changes.count(), 1);
  EXPECT_EQ(test::run(std::move(joining)),
            Json::parse(R"({"uri":"http://127.0.0.1:5/s?token=k","name":"A"})"));
  test::run(child->invokeMethod(0, QStringLiteral("analytics_event"), {}, 5s));
  EXPECT_EQ(calls.size(), 1u);

  // Replaced after use: the window and one spare, never more.
  const qint64 next = awaitSpare(pid);
  ASSERT_GT(next, 0);
  EXPECT_EQ(spareTestChildren().size(), 2);
  // A window whose public members differ starts afresh; the spare follows the new members.
  const qint64 other = test::run(
      facility->createWindow(QStringLiteral(R"({"serverEnvironment":"production"})"), true));
  EXPECT_NE(facility->processIdOf(other), next);
  const qint64 following = awaitSpare(next);
  ASSERT_GT(following, 0);
  EXPECT_TRUE(spareArgv(following).join(' ').contains(R"("serverEnvironment":"production")"));
  EXPECT_EQ(spareTestChildren().size(), 3);
}

// A spare still starting on a busy disk may not reach its welcome for minutes: taking it puts
// it back on the normal scheduler and disk priority at once, without waiting for the spare.
TEST_F(SpareWindowTest, ATakenSpareRunsAtNormalPriorityBeforeItHasJoined) {
  facility->prepareWindow(kSpareTestWindow);
  const qint64 pid = awaitSpare();
  ASSERT_GT(pid, 0);
  const auto ioClass = [](qint64 of) {
    return int(::syscall(SYS_ioprio_get, 1, static_cast<pid_t>(of)) >> 13);
  };
  ASSERT_EQ(::sched_getscheduler(static_cast<pid_t>(pid)), SCHED_BATCH);
  ASSERT_EQ(ioClass(pid), 3);  // idle
  const qint64 id = test::run(facility->createWindow(kSpareTestWindow, true));
  EXPECT_EQ(facility->processIdOf(id), pid);
  EXPECT_EQ(::sched_getscheduler(static_cast<pid_t>(pid)), SCHED_OTHER);
  EXPECT_NE(ioClass(pid), 3);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(pid)), ::getpriority(PRIO_PROCESS, 0));
}

TEST_F(SpareWindowTest, ADeadSpareIsReplacedAndNeverHandedOut) {
  facility->prepareWindow(kSpareTestPublic);
  const qint64 first = awaitSpare();
  ASSERT_GT(first, 0);
  const qint64 firstId = spareIdOf(first);
  ::kill(static_cast<pid_t>(first), SIGKILL);
  const qint64 second = awaitSpare(first);
  ASSERT_GT(second, 0);
  const qint64 id = test::run(facility->createWindow(kSpareTestWindow, true));
  EXPECT_NE(id, firstId);
  EXPECT_EQ(facility->processIdOf(id), second);
  ::kill(static_cast<pid_t>(second), SIGKILL);

  // Spares that keep dying before they are ready stop being started.
  facility = makeFacility(QStringLiteral("exit 1"));
  QSignalSpy spares(facility.get(), &platform::ProcessMultiWindow::spareChanged);
  facility->prepareWindow(kSpareTestPublic);
  // Two starts and two deaths, then none.
  ASSERT_TRUE(test::waitUntil([&] { return spares.count() >= 4 && !facility->spareProcessId(); }));
  QTest::qWait(200);
  EXPECT_EQ(spares.count(), 4);
  EXPECT_EQ(facility->spareProcessId(), 0);
}

TEST_F(SpareWindowTest, TheSpareGoesWithTheMainWindow) {
  facility->prepareWindow(kSpareTestPublic);
  const qint64 closed = awaitSpare();
  ASSERT_GT(closed, 0);
  test::run(facility->closeAllWindows(5s));
  EXPECT_EQ(facility->spareProcessId(), 0);
  EXPECT_TRUE(spareTestChildren().isEmpty());
  QTest::qWait(100);  // none is started again
  EXPECT_EQ(facility->spareProcessId(), 0);

  facility = makeFacility(kWindowChildWait);
  facility->prepareWindow(kSpareTestPublic);
  ASSERT_GT(awaitSpare(), 0);
  facility.reset();
  EXPECT_TRUE(spareTestChildren().isEmpty());
}

// A taken spare puts every thread back, those its set-up started included.
TEST(SpareWindowPriority, RestoringPutsEveryThreadBackOnTheNormalScheduler) {
  std::atomic<int> phase{0};
  std::atomic<int> policyAfter{-1};
  std::thread lowered([&] {
    sched_param none{};
    ::sched_setscheduler(0, SCHED_BATCH, &none);
    phase = 1;
    while (phase.load() != 2) std::this_thread::sleep_for(1ms);
    policyAfter = ::sched_getscheduler(0);
  });
  while (phase.load() != 1) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(platform::restoreWindowProcessPriority(::getpriority(PRIO_PROCESS, 0)));
  phase = 2;
  lowered.join();
  EXPECT_EQ(policyAfter.load(), SCHED_OTHER);
}

}  // namespace
}  // namespace cdl
