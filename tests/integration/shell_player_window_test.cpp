// The running program under Xvfb with openbox: a play request to the shell opens a local clip in
// a player window, which shrinks into its picture-in-picture frame; closed and played again, the
// clip resumes where the first window left it. Screenshots in English and Traditional Chinese.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QScreen>
#include <csignal>

#include "tests/support/running_program.h"
#include "tests/support/test_support.h"
#include "tests/support/window_manager.h"
#include "tests/support/xvfb_display.h"

namespace cdl {
namespace {

constexpr char kShellE2eDisplay[] = "CDL_SHELL_E2E_DISPLAY";
constexpr char kShellE2eMedia[] = "CDL_SHELL_E2E_MEDIA";
const QString kShellE2eProgram = QStringLiteral(CDL_BINARY_DIR "/bin/cinderlux");

// The program with its own home, listening for play requests on its standard input.
struct ShellE2eProgram {
  QTemporaryDir home = test::makeTempDir();
  QByteArray output;  // before the process, which may still write into it as it goes
  QProcess process;

  ~ShellE2eProgram() { QObject::disconnect(&process, nullptr, nullptr, nullptr); }

  void start(const QString& display, const QString& language) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", display);
    env.insert("HOME", home.path());
    env.insert("XDG_DATA_HOME", home.path() + "/data");
    env.insert("XDG_CACHE_HOME", home.path() + "/cache");
    env.insert("XDG_CONFIG_HOME", home.path() + "/config");
    env.insert("CDL_CRASH_REPORT_DSN", "");
    env.insert("CDL_TEST_PLAY_REQUESTS", "1");
    env.insert("LANGUAGE", language);
    env.insert("LANG", language == "en" ? "C.UTF-8" : "zh_TW.UTF-8");
    env.insert("LC_ALL", language == "en" ? "C.UTF-8" : "zh_TW.UTF-8");
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&process, &QProcess::readyRead, [this] { output += process.readAll(); });
    process.start(kShellE2eProgram, {});
  }
  void play(const QString& path) { process.write((path + "\n").toUtf8()); }
  // position, session and update time of the clip's progress row ("" without one).
  QStringList progress() {
    QDirIterator files(home.path(), {"library.sqlite3"}, QDir::Files, QDirIterator::Subdirectories);
    if (!files.hasNext()) return {};
    const QString row = test::sqlite3CliQuery(
        files.next(),
        "SELECT position||' '||session||' '||updated_at FROM account_progress UNION ALL "
        "SELECT position||' '||session||' '||updated_at FROM progress LIMIT 1");
    return row.split(' ', Qt::SkipEmptyParts);
  }
  std::string log() const { return output.right(6000).toStdString(); }
  // Why the program or one of its player windows ended unasked, or empty while all run.
  QString ended() {
    output += process.readAll();
    const qsizetype at = output.indexOf("ended abnormally");
    if (at >= 0) {
      const qsizetype from = output.lastIndexOf('\n', at) + 1;
      return QString::fromUtf8(output.mid(from, output.indexOf('\n', at) - from));
    }
    if (process.state() != QProcess::NotRunning) return {};
    return process.exitStatus() == QProcess::CrashExit
               ? QStringLiteral("the program crashed")
               : QStringLiteral("the program ended with code %1").arg(process.exitCode());
  }
  // Waits for `done` while the program and its windows run: an end stops the wait at once and
  // fails the test with why, and the log.
  bool waitWhileRunning(const std::function<bool()>& done, int limitMs) {
    if (test::waitUntil([&] { return !ended().isEmpty() || done(); }, limitMs) && ended().isEmpty())
      return true;
    if (const QString why = ended(); !why.isEmpty())
      ADD_FAILURE() << why.toStdString() << "\n" << log();
    return false;
  }
};

QImage shellE2eGrab(quint64 window) {
  return QGuiApplication::primaryScreen()->grabWindow(WId(window)).toImage();
}

void shellE2eSave(const QImage& shot, const QString& name) {
  shot.save(test::artifactsDir() + QLatin1Char('/') + name + QStringLiteral(".png"));
}

TEST(ShellPlayerWindow, APlayRequestPlaysInAWindowThatResumesAfterItIsClosed) {
  if (!QFileInfo::exists(kShellE2eProgram)) GTEST_SKIP() << "cinderlux is not built";
  if (QString why = test::XvfbDisplay::unavailableReason(); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  if (QString why = test::WindowManager::unavailableReason(); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  QTemporaryDir media(test::makeTempDir().path() + "-shell-media");
  QByteArray made;
  ASSERT_EQ(test::runMediaScript(QStringLiteral(CDL_SOURCE_DIR "/tests/support/make_test_media.sh"),
                                 media.path(), {QStringLiteral("player")}, &made),
            0)
      << made.toStdString();
  // The screen is the work area: nothing on it reserves an edge.
  test::XvfbDisplay xvfb(QStringLiteral("1920x1040x24"));
  ASSERT_TRUE(xvfb.start()) << xvfb.error().toStdString();
  test::WindowManager openbox(xvfb.display());
  ASSERT_TRUE(openbox.start()) << openbox.error().toStdString();
  QProcess inner;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  env.insert(QStringLiteral("DISPLAY"), xvfb.display());
  env.insert(QString::fromLatin1(kShellE2eDisplay), xvfb.display());
  env.insert(QString::fromLatin1(kShellE2eMedia), media.path());
  env.insert(QStringLiteral("CDL_TEST_ARTIFACTS"), test::artifactsDir());
  inner.setProcessEnvironment(env);
  inner.setProcessChannelMode(QProcess::MergedChannels);
  inner.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--gtest_filter=ShellPlayerWindowInner.*")});
  ASSERT_TRUE(inner.waitForStarted(10000));
  ASSERT_TRUE(test::waitUntil([&] { return inner.state() == QProcess::NotRunning; }, 540000));
  const QString log = QString::fromUtf8(inner.readAll());
  EXPECT_EQ(inner.exitCode(), 0) << log.toStdString();
  EXPECT_TRUE(log.contains(QStringLiteral("[  PASSED  ] 1 test"))) << log.toStdString();
}

TEST(ShellPlayerWindowInner, PlaysShrinksClosesAndResumes) {
  const QString display = qEnvironmentVariable(kShellE2eDisplay);
  if (display.isEmpty()) GTEST_SKIP() << "runs inside Xvfb only";
  const QString clip = qEnvironmentVariable(kShellE2eMedia) + QStringLiteral("/subtitled.mkv");
  for (const QString& language : {QStringLiteral("en"), QStringLiteral("zh_TW")}) {
    SCOPED_TRACE(language.toStdString());
    const QString tag = language == "en" ? QStringLiteral("en") : QStringLiteral("zh_Hant");
    ShellE2eProgram app;
    app.start(display, language);
    ASSERT_TRUE(app.process.waitForStarted(10000));
    // The program's own window: X reuses the ids of programs that ended, so neither the first
    // window listed nor the highest id says whose it is.
    QList<quint64> mainWindows;
    ASSERT_TRUE(app.waitWhileRunning(
        [&] {
          return !(mainWindows = test::xProgramWindows(display, app.process.processId())).isEmpty();
        },
        60000))
        << app.log();
    const quint64 mainWindow = mainWindows.first();
    // The newest other window: one that showed first may still be on its way out.
    auto playerWindow = [&]() -> quint64 {
      quint64 newest = 0;
      // The program's own windows are never a player window, whichever it shows now.
      const QList<quint64> own = test::xProgramWindows(display, app.process.processId());
      for (quint64 id : test::xWindowsNamed(display, "Cinderlux"))
        if (id != mainWindow && !own.contains(id)) newest = std::max(newest, id);
      return newest;
    };

    // First play: a window of its own; its progress reaches 10 s.
    test::xdotool(display, {"mousemove", "1900", "1020"});
    app.play(clip);
    quint64 window = 0;
    ASSERT_TRUE(app.waitWhileRunning([&] { return (window = playerWindow()) != 0; }, 60000))
        << app.log();
    ASSERT_TRUE(app.waitWhileRunning(
        [&] {
          const QStringList row = app.progress();
          return row.size() == 3 && row[0].toLongLong() >= 10000;
        },
        90000))
        << app.log();
    // The window that first showed may have been replaced by the one playing: found again.
    ASSERT_TRUE(app.waitWhileRunning([&] { return (window = playerWindow()) != 0; }, 60000))
        << app.log();
    // The pointer over the picture brings the controls back.
    const QImage before = shellE2eGrab(window);
    test::xdotool(display, {"mousemove", "0", "0"});
    test::xdotool(display, {"mousemove", "--window", QString::number(window), "640", "360"});
    // They may never have hidden (the pointer rested on the window): the picture is taken anyway.
    app.waitWhileRunning([&] { return shellE2eGrab(window) != before; }, 5000);
    shellE2eSave(shellE2eGrab(window), "shell-player-window-playing-" + tag);

    // Picture in picture: the top bar's button, left of "more" at the window's top right. A click
    // while the controls are hidden only brings them back, so it is repeated until the frame shows.
    const QRect normal = test::xWindowGeometry(display, window);
    quint64 frame = 0;
    auto inFrame = [&] {
      frame = playerWindow();
      // 160 × 120 video: 420 × 315, 20 pixels in from the bottom right.
      return frame && test::xWindowGeometry(display, frame) == QRect(1480, 705, 420, 315) &&
             test::xWindowStates(display, frame).contains("_NET_WM_STATE_ABOVE");
    };
    for (int attempt = 0; attempt < 4 && !inFrame(); ++attempt) {
      // The pointer's arrival brings the controls back; the click follows once they are drawn.
      const QImage hidden = shellE2eGrab(window);
      test::xdotool(display, {"mousemove", "--window", QString::number(window),
                              QString::number(normal.width() - 90), "30"});
      test::xdotool(display, {"mousemove", "--window", QString::number(window),
                              QString::number(normal.width() - 84), "36"});
      app.waitWhileRunning([&] { return shellE2eGrab(window) != hidden; }, 5000);
      test::xdotool(display, {"click", "1"});
      app.waitWhileRunning(inFrame, 10000);
    }
    ASSERT_TRUE(inFrame()) << "frame " << test::xWindowGeometry(display, frame).x() << ","
                           << test::xWindowGeometry(display, frame).y() << " "
                           << test::xWindowGeometry(display, frame).width() << "x"
                           << test::xWindowGeometry(display, frame).height() << " "
                           << test::xWindowStates(display, frame).join(' ').toStdString() << "\n"
                           << app.log();
    shellE2eSave(shellE2eGrab(frame), "shell-player-window-pip-" + tag);

    // Closing the window stops it and saves where it was.
    ASSERT_TRUE(test::xdotool(display, {"windowactivate", "--sync", QString::number(frame)}));
    ASSERT_TRUE(test::xdotool(display, {"key", "--clearmodifiers", "alt+F4"}));
    ASSERT_TRUE(app.waitWhileRunning([&] { return playerWindow() == 0; }, 60000)) << app.log();
    const QStringList first = app.progress();
    ASSERT_EQ(first.size(), 3);
    const qint64 stoppedAt = first[0].toLongLong();
    EXPECT_GE(stoppedAt, 10000);

    // Played again: the next session's first checkpoint lies beyond where the first one stopped.
    app.play(clip);
    ASSERT_TRUE(app.waitWhileRunning([&] { return (window = playerWindow()) != 0; }, 60000))
        << app.log();
    // Each later checkpoint (5 s apart while playing) must lie beyond the stop: had the window
    // started from the beginning, the second would still be short of it.
    QStringList seen;
    int checkpoints = 0;
    ASSERT_TRUE(app.waitWhileRunning(
        [&] {
          const QStringList row = app.progress();
          if (row.size() != 3 || row[1] == first[1]) return false;
          if (!seen.isEmpty() && row[2] != seen[2]) ++checkpoints;
          seen = row;
          return checkpoints >= 2;
        },
        90000))
        << app.log();
    EXPECT_GE(seen[0].toLongLong(), stoppedAt + 3000) << app.log();
    ASSERT_TRUE(app.waitWhileRunning([&] { return (window = playerWindow()) != 0; }, 60000))
        << app.log();
    const QImage resumed = shellE2eGrab(window);
    test::xdotool(display, {"mousemove", "0", "0"});
    test::xdotool(display, {"mousemove", "--window", QString::number(window), "640", "360"});
    app.waitWhileRunning([&] { return shellE2eGrab(window) != resumed; }, 5000);
    shellE2eSave(shellE2eGrab(window), "shell-player-window-resumed-" + tag);

    app.process.terminate();
    if (!app.process.waitForFinished(30000)) {
      ::kill(static_cast<pid_t>(app.process.processId()), SIGKILL);
      app.process.waitForFinished(10000);
    }
    // Every window of this round is gone before the next starts, its main window included.
    ASSERT_TRUE(test::waitUntil(
        [&] { return test::xWindowsNamed(display, QStringLiteral("Cinderlux")).isEmpty(); },
        30000));
  }
}

// A display that lets in only clients holding its cookie, so that a test can shut out the
// programs started after a point (a player window) while those connected before stay.
struct CookieDisplay {
  QTemporaryDir files = test::makeTempDir();
  QProcess server;
  QString display;
  QString cookie;

  QString serverAuth() const { return files.path() + "/server.auth"; }
  QString clientAuth() const { return files.path() + "/client.auth"; }
  static QString randomCookie() {
    QString hex;
    for (int i = 0; i < 4; ++i)
      hex += QStringLiteral("%1").arg(QRandomGenerator::global()->generate(), 8, 16, QChar('0'));
    return hex;
  }
  // Writes the cookie that clients present from now on.
  bool present(const QString& value) {
    QFile::remove(clientAuth());
    return test::runProgram("xauth", {"-f", clientAuth(), "add", display, ".", value}) == 0;
  }
  bool start() {
    cookie = randomCookie();
    for (int attempt = 0; attempt < 20; ++attempt) {
      const int number = 150 + int(QRandomGenerator::global()->bounded(100));
      if (QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(number))) continue;
      display = QStringLiteral(":%1").arg(number);
      QFile::remove(serverAuth());
      if (test::runProgram("xauth", {"-f", serverAuth(), "add", display, ".", cookie}) != 0 ||
          !present(cookie))
        return false;
      server.start("Xvfb", {display, "-auth", serverAuth(), "-nolisten", "tcp", "-screen", "0",
                            "1920x1040x24"});
      if (!server.waitForStarted(10000)) return false;
      auto env = QProcessEnvironment::systemEnvironment();
      env.insert("DISPLAY", display);
      env.insert("XAUTHORITY", clientAuth());
      const bool up = test::waitUntil(
          [&] {
            if (server.state() == QProcess::NotRunning) return true;
            QProcess probe;
            probe.setProcessEnvironment(env);
            probe.start("xdpyinfo", {});
            return probe.waitForFinished(10000) && probe.exitCode() == 0;
          },
          20000);
      if (up && server.state() == QProcess::Running) return true;
      server.kill();
      server.waitForFinished(5000);
    }
    return false;
  }
  ~CookieDisplay() {
    server.terminate();
    if (!server.waitForFinished(10000)) server.kill();
    server.waitForFinished(5000);
  }
};

// Player-window processes of a program (its spare included), by their command line.
QList<qint64> playerWindowProcessesOf(qint64 parent) {
  QList<qint64> found;
  const auto entries = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& entry : entries) {
    bool isNumber = false;
    const qint64 pid = entry.toLongLong(&isNumber);
    if (!isNumber) continue;
    QFile stat("/proc/" + entry + "/stat");
    QFile cmdline("/proc/" + entry + "/cmdline");
    if (!stat.open(QIODevice::ReadOnly) || !cmdline.open(QIODevice::ReadOnly)) continue;
    const QByteArray fields = stat.readAll();
    // "pid (name) state ppid ...": the name may hold spaces, so count from its closing bracket.
    const QList<QByteArray> rest = fields.mid(fields.lastIndexOf(')') + 2).split(' ');
    if (rest.size() > 1 && rest[1].toLongLong() == parent &&
        cmdline.readAll().split('\0').contains("multi_window"))
      found << pid;
  }
  return found;
}

TEST(ShellPlayerWindow, AWindowThatDiesAtStartIsToldAndTheClipPlaysInTheMainWindow) {
  if (!QFileInfo::exists(kShellE2eProgram)) GTEST_SKIP() << "cinderlux is not built";
  if (QString why = test::XvfbDisplay::unavailableReason(); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  if (QString why = test::WindowManager::unavailableReason(); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  QTemporaryDir media(test::makeTempDir().path() + "-failed-window-media");
  QByteArray made;
  ASSERT_TRUE(test::makeMinuteClip(media.path() + "/clip.mp4", &made)) << made.toStdString();
  CookieDisplay xvfb;
  ASSERT_TRUE(xvfb.start()) << "no X display with a cookie";
  qputenv("XAUTHORITY", xvfb.clientAuth().toUtf8());
  test::WindowManager openbox(xvfb.display);
  ASSERT_TRUE(openbox.start()) << openbox.error().toStdString();
  QProcess inner;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  env.insert(QStringLiteral("DISPLAY"), xvfb.display);
  env.insert(QString::fromLatin1(kShellE2eDisplay), xvfb.display);
  env.insert(QString::fromLatin1(kShellE2eMedia), media.path());
  env.insert(QStringLiteral("CDL_TEST_COOKIE"), xvfb.cookie);
  env.insert(QStringLiteral("CDL_TEST_ARTIFACTS"), test::artifactsDir());
  inner.setProcessEnvironment(env);
  inner.setProcessChannelMode(QProcess::MergedChannels);
  inner.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--gtest_filter=ShellPlayerWindowFailedInner.*")});
  ASSERT_TRUE(inner.waitForStarted(10000));
  ASSERT_TRUE(test::waitUntil([&] { return inner.state() == QProcess::NotRunning; }, 540000));
  const QString log = QString::fromUtf8(inner.readAll());
  qunsetenv("XAUTHORITY");
  EXPECT_EQ(inner.exitCode(), 0) << log.toStdString();
  EXPECT_TRUE(log.contains(QStringLiteral("[  PASSED  ] 1 test"))) << log.toStdString();
}

TEST(ShellPlayerWindowFailedInner, ToldAndPlayedHere) {
  const QString display = qEnvironmentVariable(kShellE2eDisplay);
  if (display.isEmpty()) GTEST_SKIP() << "runs inside Xvfb only";
  const QString clip = qEnvironmentVariable(kShellE2eMedia) + QStringLiteral("/clip.mp4");
  const QString auth = qEnvironmentVariable("XAUTHORITY");
  const QString cookie = qEnvironmentVariable("CDL_TEST_COOKIE");
  auto present = [&](const QString& value) {
    QFile::remove(auth);
    return test::runProgram("xauth", {"-f", auth, "add", display, ".", value}) == 0;
  };
  for (const QString& language : {QStringLiteral("en"), QStringLiteral("zh_TW")}) {
    SCOPED_TRACE(language.toStdString());
    const QString tag = language == "en" ? QStringLiteral("en") : QStringLiteral("zh_Hant");
    ASSERT_TRUE(present(cookie));
    ShellE2eProgram app;
    app.start(display, language);
    ASSERT_TRUE(app.process.waitForStarted(10000));
    QList<quint64> mainWindows;
    ASSERT_TRUE(test::waitUntil(
        [&] {
          return app.process.state() == QProcess::NotRunning ||
                 !(mainWindows = test::xProgramWindows(display, app.process.processId())).isEmpty();
        },
        60000))
        << app.log();
    ASSERT_FALSE(mainWindows.isEmpty()) << app.log();
    const quint64 mainWindow = mainWindows.first();
    ASSERT_TRUE(test::xdotool(display, {"windowactivate", "--sync", QString::number(mainWindow)}));
    // From now on a new program cannot reach the display: a player window dies as it starts.
    // A spare the program started ahead of time with the good cookie goes too.
    ASSERT_TRUE(present(CookieDisplay::randomCookie()));
    for (qint64 pid : playerWindowProcessesOf(app.process.processId()))
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    app.play(clip);
    auto running = [&] { return app.process.state() == QProcess::Running; };
    ASSERT_TRUE(test::waitUntil(
        [&] {
          app.output += app.process.readAll();
          return !running() || app.output.contains("ended before it showed");
        },
        120000))
        << app.log();
    ASSERT_TRUE(running()) << app.log();

    // The display lets programs in again: the window has died, and the test's tools need it.
    ASSERT_TRUE(present(cookie));
    // The clip plays in the main window instead: its picture shows there (under the notice)...
    auto pictureShare = [](const QImage& shot) {
      int picture = 0, samples = 0;
      for (int y = 0; y < shot.height(); y += 8)
        for (int x = 0; x < shot.width(); x += 8, ++samples)
          picture += test::nearColour(shot.pixel(x, y), qRgb(0x40, 0x50, 0x60));
      return samples ? double(picture) / samples : 0.0;
    };
    QImage shot;
    EXPECT_TRUE(test::waitUntil(
        [&] {
          // The player's picture gives the main window a new native window, and the search
          // lists the program's windows in no fixed order: any of them may be the one.
          if (!running()) return true;
          for (quint64 own : test::xProgramWindows(display, app.process.processId())) {
            const QImage grabbed = shellE2eGrab(own);
            if (shot.isNull() || pictureShare(grabbed) > pictureShare(shot)) shot = grabbed;
            if (pictureShare(grabbed) > 0.25) return true;
          }
          return false;
        },
        60000))
        << "the main window does not show the clip: " << shot.width() << "x" << shot.height() << " "
        << pictureShare(shot);
    shellE2eSave(shot, "shell-player-window-failed-" + tag);
    // ...and its progress moves, in no other window.
    ASSERT_TRUE(test::waitUntil(
        [&] {
          const QStringList row = app.progress();
          return !running() || (row.size() == 3 && row[0].toLongLong() >= 3000);
        },
        120000))
        << app.log();
    ASSERT_TRUE(running()) << app.log();
    EXPECT_EQ(app.output.count("ended before it showed"), 1) << app.log();

    app.process.terminate();
    if (!app.process.waitForFinished(30000)) {
      ::kill(static_cast<pid_t>(app.process.processId()), SIGKILL);
      app.process.waitForFinished(10000);
    }
    ASSERT_TRUE(test::waitUntil(
        [&] { return test::xWindowsNamed(display, QStringLiteral("Cinderlux")).isEmpty(); },
        30000));
  }
}

}  // namespace
}  // namespace cdl
