// The running program under Xvfb with openbox, driven through the accessibility tree and X input:
// an OpenAI-compatible speech service (the fake, over HTTPS with the test CA trusted) is added
// under Settings → Subtitles → Speech recognition; with the developer tools on, a film's "Audio &
// subtitle debug" page extracts and recognises its first minute after the upload is allowed and
// saves the subtitle; the film's player window lists it under "Recognised subtitles" and shows its
// first cue over the picture while the cue's time plays; the fake got one upload with the token;
// restarted, the program offers the subtitle again.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <functional>

#include "data/sources/config/source_configuration_service.h"
#include "tests/support/accessibility_bus.h"
#include "tests/support/accessibility_tree.h"
#include "tests/support/fake_asr_servers.h"
#include "tests/support/fake_https_server.h"
#include "tests/support/own_display_run.h"
#include "tests/support/program_library_seed.h"
#include "tests/support/running_program.h"
#include "tests/support/test_support.h"
#include "tests/support/window_manager.h"
#include "tests/support/xvfb_display.h"

namespace cdl {
namespace {

constexpr char kAsrE2eDisplay[] = "CDL_ASR_E2E_DISPLAY";
constexpr char kAsrE2eMedia[] = "CDL_ASR_E2E_MEDIA";
constexpr char kAsrE2eTitle[] = "Harbour Voices";
constexpr char kAsrE2eToken[] = "e2e-speech-token-7f3a";
// The film's picture: one dark colour, so that the white subtitle text stands out.
const QRgb kAsrE2eColour = qRgb(0x18, 0x30, 0x48);
// The fake's first segment, in seconds: the subtitle's first cue.
constexpr double kAsrE2eCueStart = 20.0;
constexpr double kAsrE2eCueEnd = 45.0;
constexpr char kAsrE2eCueText[] = "Lanterns drift across the harbour";

TEST(RecognisedSubtitlesRunningProgram, ARecognisedSubtitleIsSavedPlayedAndOfferedAfterARestart) {
  if (!QFileInfo::exists(test::programPath())) GTEST_SKIP() << "cinderlux is not built";
  for (const QString& why :
       {test::XvfbDisplay::unavailableReason(), test::WindowManager::unavailableReason(),
        test::AccessibilityBus::unavailableReason()}) {
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
  }
  QTemporaryDir media(test::makeTempDir().path() + "-asr-media");
  ASSERT_TRUE(QDir().mkpath(media.path() + "/Films"));
  QByteArray out;
  const QString colour = QStringLiteral("color=c=0x%1:s=640x360:r=5:d=75")
                             .arg(kAsrE2eColour & 0xffffff, 6, 16, QLatin1Char('0'));
  ASSERT_EQ(test::runProgram(
                QStringLiteral("ffmpeg"),
                {"-nostdin",
                 "-hide_banner",
                 "-loglevel",
                 "error",
                 "-y",
                 "-f",
                 "lavfi",
                 "-i",
                 colour,
                 "-f",
                 "lavfi",
                 "-i",
                 "sine=f=330:d=75:sample_rate=22050",
                 "-c:v",
                 "mpeg4",
                 "-q:v",
                 "8",
                 "-g",
                 "5",
                 "-c:a",
                 "aac",
                 "-b:a",
                 "32k",
                 "-shortest",
                 media.path() + "/Films/" + QString::fromLatin1(kAsrE2eTitle) + " (2019).mkv"},
                &out),
            0)
      << out.toStdString();
  const test::DisplayTestRun run = test::runTestsOnOwnDisplay(
      QStringLiteral("RecognisedSubtitlesRunningProgramInner.*"),
      QString::fromLatin1(kAsrE2eDisplay), {{QString::fromLatin1(kAsrE2eMedia), media.path()}});
  ASSERT_TRUE(run.error.isEmpty()) << run.error.toStdString() << "\n" << run.log.toStdString();
  EXPECT_EQ(run.exitCode, 0) << run.log.toStdString();
  EXPECT_TRUE(run.log.contains(QStringLiteral("[  PASSED  ] 1 test"))) << run.log.toStdString();
}

// One program's tree on the bus, looked up again when the one found at start went away (the
// program registers anew while it starts).
class AsrE2eTree {
 public:
  AsrE2eTree(const test::AccessibilityBus& bus, qint64 pid, QString display)
      : bus_(bus), pid_(pid), display_(std::move(display)) {
    root_ = test::accessibleApplication(bus_, pid_);
  }
  bool isNull() const { return root_.isNull(); }
  const test::Accessible& root() const { return root_; }

  QList<test::Accessible> all(const test::AccessibleQuery& query) {
    QList<test::Accessible> found = test::findAccessibles(root_, query);
    if (found.isEmpty() && (root_.role() == QLatin1String("invalid") ||
                            root_.states().contains(QStringLiteral("defunct"))))
      root_ = test::accessibleApplication(bus_, pid_, 5000);
    return found;
  }
  // A control by its name, not a text (a page's title may carry the same name), once it has a
  // place on screen; null after the time.
  // With `textField`, only an editable text ("text", "password text") matches.
  test::Accessible control(const QString& name, bool contains = false, int timeoutMs = 60000,
                           bool textField = false) {
    test::Accessible found;
    test::waitUntil(
        [&] {
          for (const test::Accessible& a : all({.name = name, .nameContains = contains})) {
            const QString role = a.role();
            if (textField && !role.endsWith(QLatin1String("text"))) continue;
            if (role != QLatin1String("label") && a.extents().isValid()) {
              found = a;
              return true;
            }
          }
          return false;
        },
        timeoutMs);
    return found;
  }
  test::Accessible label(const QString& text, bool contains = false, int timeoutMs = 60000) {
    test::Accessible found;
    test::waitUntil(
        [&] {
          found = all({.role = "label", .name = text, .nameContains = contains}).value(0);
          return !found.isNull();
        },
        timeoutMs);
    return found;
  }
  // Clicks a control once its place on screen holds still (pages slide in).
  bool click(const test::Accessible& target) {
    QRect last;
    const bool placed = test::waitUntil(
        [&] {
          const QRect now = target.extents();
          const bool still = now.isValid() && now == last;
          last = now;
          return still;
        },
        30000);
    return placed && test::clickAccessible(display_, target);
  }
  // Scrolls the page with the wheel over its scroll bar (the tallest one showing: a list inside
  // the page would take the wheel) until the control is inside the window.
  bool reveal(const test::Accessible& target) {
    const QRect window = root_.children().value(0).extents();
    if (!window.isValid()) return false;
    QPoint wheelAt = window.center();
    int tallest = 0;
    for (const test::Accessible& bar : all({.role = "scroll bar"})) {
      const QRect box = bar.extents() & window;
      if (box.height() > tallest) {
        tallest = box.height();
        wheelAt = box.center();
      }
    }
    return test::waitUntil(
        [&] {
          const QRect box = target.extents();
          if (box.isValid() && window.contains(box)) return true;
          const bool down = !box.isValid() || box.bottom() > window.bottom();
          test::xdotool(display_,
                        {"mousemove", QString::number(wheelAt.x()), QString::number(wheelAt.y()),
                         "click", "--repeat", "3", down ? "5" : "4"});
          return false;
        },
        60000);
  }
  // Puts `text` into a field: a click gives it the focus, the old text is selected and replaced.
  bool type(const test::Accessible& field, const QString& text) {
    return click(field) &&
           test::waitUntil([&] { return field.has(test::AccessibleState::focused); }, 30000) &&
           test::pressKeys(display_, {"ctrl+a", "BackSpace"}) && test::typeText(display_, text);
  }
  std::string text() { return test::accessibleTreeText(root_, 600); }

 private:
  const test::AccessibilityBus& bus_;
  qint64 pid_;
  QString display_;
  test::Accessible root_;
};

void asrE2eDeveloperTools() {
  // The developer entry is unlocked for this version (as eight taps on it in About do) and
  // developer mode is on.
  auto settings = test::run(SourceConfigurationService::open());
  settings->saveAppearance(QStringLiteral("developerMode"), QStringLiteral("true"));
  settings->saveAppearance(QStringLiteral("developerEntryVersion"),
                           QStringLiteral(CDL_PROJECT_VERSION));
  settings->close();
}

// The process behind a window of the display.
qint64 asrE2eWindowPid(const QString& display, quint64 window) {
  QProcess pidOf;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", display);
  pidOf.setProcessEnvironment(env);
  pidOf.start("xdotool", {"getwindowpid", QString::number(window)});
  if (!pidOf.waitForFinished(10000)) return 0;
  return QString::fromLatin1(pidOf.readAllStandardOutput()).trimmed().toLongLong();
}

// Near-white pixels in the lower part of the picture's middle, where subtitles are drawn.
int asrE2eSubtitleInk(const QImage& shot) {
  const QRect band(shot.width() / 8, shot.height() * 3 / 5, shot.width() * 3 / 4,
                   shot.height() * 2 / 5 - shot.height() / 20);
  int ink = 0;
  for (int y = band.top(); y <= band.bottom(); ++y)
    for (int x = band.left(); x <= band.right(); ++x) {
      const QRgb p = shot.pixel(x, y);
      ink += qRed(p) > 200 && qGreen(p) > 200 && qBlue(p) > 200 ? 1 : 0;
    }
  return ink;
}

// The film's player window, opened by Play on its detail page (the main window's tree).
struct AsrE2ePlayer {
  quint64 window = 0;
  qint64 pid = 0;
};
AsrE2ePlayer asrE2eOpenPlayer(const QString& display, const test::RunningProgram& app,
                              AsrE2eTree& main, const test::Accessible& tile) {
  AsrE2ePlayer player;
  const qsizetype before = test::xWindowsNamed(display, "Cinderlux").size();
  if (!main.click(tile)) return player;
  // The tile opens the detail page, whose Play (or, with progress stored, Continue watching)
  // opens the player window; a tile of Continue watching may open the player at once.
  bool pressed = false;
  test::waitUntil(
      [&] {
        const QList<quint64> all = test::xWindowsNamed(display, "Cinderlux");
        if (all.size() > before) {
          for (quint64 id : all)
            if (id != app.window()) player.window = id;
          return true;
        }
        if (!pressed) {
          for (const char* name : {"Play", "Continue watching"}) {
            const test::Accessible button = main.control(QString::fromLatin1(name), false, 0);
            if (!button.isNull() && main.click(button)) {
              pressed = true;
              break;
            }
          }
        }
        return !app.running();
      },
      180000);
  if (player.window) player.pid = asrE2eWindowPid(display, player.window);
  return player;
}

// Shows the player's controls (the pointer moving over the bottom of the picture) and opens
// "Audio & subtitles"; the subtitle column's rows are then in the tree.
bool asrE2eOpenTracks(const QString& display, quint64 window, AsrE2eTree& player) {
  const QRect frame = test::xWindowGeometry(display, window);
  // A busy machine may hide the controls between the look and the click: then the click lands
  // on the picture, the panel stays shut, and the controls are brought up again.
  for (int opening = 0; opening < 4; ++opening) {
    test::Accessible tracks;
    for (int attempt = 0; attempt < 12 && tracks.isNull(); ++attempt) {
      for (int dy : {60, 30}) {
        test::xdotool(display, {"mousemove", "--window", QString::number(window),
                                QString::number(frame.width() / 2 + attempt),
                                QString::number(frame.height() - dy)});
      }
      tracks = player.control(QStringLiteral("Audio & subtitles"), false, 5000);
    }
    if (tracks.isNull() || !player.click(tracks)) return false;
    if (!player.label(QStringLiteral("Recognised subtitles"), false, 15000).isNull()) return true;
  }
  return false;
}

// The playback position the player's time label shows ("m:ss / m:ss"), in seconds; -1 when
// none is read. The label is read while the controls are hidden too.
double asrE2ePosition(AsrE2eTree& player) {
  static const QRegularExpression time(QStringLiteral("^(\\d+):(\\d\\d) / "));
  for (const test::Accessible& a : player.all({.role = "label", .showingOnly = false})) {
    const QRegularExpressionMatch m = time.match(a.name());
    if (m.hasMatch()) return m.captured(1).toInt() * 60 + m.captured(2).toInt();
  }
  return -1;
}

TEST(RecognisedSubtitlesRunningProgramInner,
     ARecognisedSubtitleIsSavedPlayedAndOfferedAfterARestart) {
  const QString display = qEnvironmentVariable(kAsrE2eDisplay);
  if (display.isEmpty()) GTEST_SKIP() << "runs inside Xvfb only";
  test::TestCa ca;
  ASSERT_TRUE(ca.error().isEmpty()) << ca.error().toStdString();
  test::FakeOpenAiAsrServer asr(ca);
  ASSERT_TRUE(asr.listen(0));
  asr.requireToken(QString::fromLatin1(kAsrE2eToken));
  asr.setSegments({{kAsrE2eCueStart, kAsrE2eCueEnd, QString::fromLatin1(kAsrE2eCueText), {}},
                   {50.0, 58.0, QStringLiteral("The tide turns at midnight"), {}}});
  qputenv("CDL_TEST_EXTRA_CA_FILE", ca.caFile().toUtf8());
  test::seedProgramLibrary(QStringLiteral("films"), QStringLiteral("Films"),
                           qEnvironmentVariable(kAsrE2eMedia) + "/Films");
  asrE2eDeveloperTools();
  test::AccessibilityBus bus(display);
  ASSERT_TRUE(bus.start()) << bus.error().toStdString();
  const QString keyring = test::unlockSessionKeyring(bus);
  ASSERT_TRUE(keyring.isEmpty()) << keyring.toStdString();

  QString listed;  // the saved subtitle's row in the player, as the first run showed it
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "first run" : "after a restart");
    test::RunningProgram app(display);
    app.useAccessibility(bus);
    ASSERT_TRUE(app.start()) << app.log();
    AsrE2eTree main(bus, app.processId(), display);
    ASSERT_FALSE(main.isNull()) << app.log();
    auto state = [&] { return main.text() + app.log(); };

    if (first) {
      // Settings → Subtitles → Speech recognition → Add HTTP service, under Custom API.
      test::Accessible settings = main.control(QStringLiteral("Settings"));
      ASSERT_FALSE(settings.isNull()) << state();
      ASSERT_TRUE(main.click(settings));
      test::Accessible subtitles = main.control(QStringLiteral("Subtitles"));
      ASSERT_FALSE(subtitles.isNull()) << state();
      ASSERT_TRUE(main.click(subtitles));
      test::Accessible speech = main.control(QStringLiteral("Speech recognition"));
      ASSERT_FALSE(speech.isNull()) << state();
      ASSERT_TRUE(main.click(speech));
      ASSERT_FALSE(main.label(QStringLiteral("Custom API")).isNull()) << state();
      test::Accessible add = main.control(QStringLiteral("Add HTTP service"));
      ASSERT_FALSE(add.isNull()) << state();
      ASSERT_TRUE(main.click(add));

      // The service page: OpenAI-compatible (the protocol a new service starts with), the
      // fake's address, a name and the token; model and language keep their defaults.
      ASSERT_FALSE(main.label(QStringLiteral("OpenAI-compatible")).isNull()) << state();
      for (const auto& [field, text] :
           {std::pair{QStringLiteral("Name"), QStringLiteral("Harbour ASR")},
            std::pair{QStringLiteral("Service URL"), asr.url()},
            std::pair{QStringLiteral("Access token"), QString::fromLatin1(kAsrE2eToken)}}) {
        SCOPED_TRACE(field.toStdString());
        test::Accessible input = main.control(field, false, 60000, true);
        ASSERT_FALSE(input.isNull()) << state();
        ASSERT_TRUE(main.type(input, text)) << input.describe().toStdString() << state();
      }
      test::saveProgramShot(test::grabProgramWindow(app.window()), "asr-e2e-service-page");
      test::Accessible save = main.control(QStringLiteral("Save"));
      ASSERT_FALSE(save.isNull()) << state();
      ASSERT_TRUE(main.click(save));
      // Saved, the page closes and the section lists the service, in use.
      const test::Accessible service = main.control(QStringLiteral("Harbour ASR"));
      ASSERT_FALSE(service.isNull()) << state();
      EXPECT_TRUE(test::waitUntil([&] {
        return service.description().contains(QStringLiteral("127.0.0.1")) &&
               service.description().contains(QStringLiteral("in use"));
      })) << service.describe().toStdString()
          << " " << service.description().toStdString();
      test::saveProgramShot(test::grabProgramWindow(app.window()), "asr-e2e-speech-settings");
      EXPECT_EQ(asr.uploads(), 0);

      // Home: the film's tile opens its detail page; its developer button opens the debug page.
      test::Accessible home = main.control(QStringLiteral("Home"));
      ASSERT_FALSE(home.isNull()) << state();
      ASSERT_TRUE(main.click(home));
    }
    test::Accessible tile = main.control(QString::fromLatin1(kAsrE2eTitle), true, 180000);
    ASSERT_FALSE(tile.isNull()) << state();

    if (first) {
      ASSERT_TRUE(main.click(tile));
      test::Accessible debug = main.control(QStringLiteral("Audio & subtitle debug"));
      ASSERT_FALSE(debug.isNull()) << state();
      ASSERT_TRUE(main.click(debug));
      test::Accessible recognise = main.control(QStringLiteral("Extract and recognise subtitles"));
      ASSERT_FALSE(recognise.isNull()) << state();
      ASSERT_TRUE(
          test::waitUntil([&] { return recognise.has(test::AccessibleState::enabled); }, 120000))
          << state();
      ASSERT_TRUE(main.click(recognise));
      // Asked before the audio leaves: nothing was uploaded until "Allow upload".
      test::Accessible allow = main.control(QStringLiteral("Allow upload"));
      ASSERT_FALSE(allow.isNull()) << state();
      test::saveProgramShot(test::grabProgramWindow(0), "asr-e2e-upload-consent");
      EXPECT_EQ(asr.uploads(), 0);
      ASSERT_TRUE(main.click(allow));
      ASSERT_FALSE(main.label(QStringLiteral("Finished"), true, 240000).isNull()) << state();
      // The fake's segments are on the page.
      EXPECT_FALSE(main.label(QString::fromLatin1(kAsrE2eCueText), true, 10000).isNull())
          << state();
      test::Accessible save = main.control(QStringLiteral("Save subtitle"));
      ASSERT_FALSE(save.isNull()) << state();
      ASSERT_TRUE(main.reveal(save)) << save.describe().toStdString();
      ASSERT_TRUE(main.click(save));
      ASSERT_FALSE(
          main.label(QStringLiteral("Choose it in the player's subtitle list"), true).isNull())
          << state();
      test::saveProgramShot(test::grabProgramWindow(0), "asr-e2e-debug-saved");

      // One upload, with the token.
      EXPECT_EQ(asr.uploads(), 1);
      for (const test::OpenAiAsrUpload& upload : asr.requests())
        EXPECT_EQ(upload.authorization().toStdString(), std::string("Bearer ") + kAsrE2eToken);

      // Back on the detail page, its Play opens the player.
      test::Accessible back = main.control(QStringLiteral("Back"));
      ASSERT_FALSE(back.isNull()) << state();
      ASSERT_TRUE(main.click(back));
      tile = main.control(QStringLiteral("Play"));
      ASSERT_FALSE(tile.isNull()) << state();
    }

    // Playing the film: its player window lists the saved subtitle under "Recognised subtitles".
    const AsrE2ePlayer window = asrE2eOpenPlayer(display, app, main, tile);
    ASSERT_NE(window.window, 0u) << state();
    ASSERT_GT(window.pid, 0);
    AsrE2eTree player(bus, window.pid, display);
    ASSERT_FALSE(player.isNull()) << app.log();
    ASSERT_TRUE(asrE2eOpenTracks(display, window.window, player)) << player.text();
    ASSERT_FALSE(player.label(QStringLiteral("Recognised subtitles")).isNull()) << player.text();
    test::Accessible recognised = player.control(QStringLiteral("Recognised · "), true);
    ASSERT_FALSE(recognised.isNull()) << player.text();
    test::saveProgramShot(test::grabProgramWindow(window.window),
                          first ? "asr-e2e-player-tracks" : "asr-e2e-player-tracks-restarted");
    if (!first) {
      // The same saved subtitle, and no second one.
      EXPECT_EQ(recognised.name().toStdString(), listed.toStdString());
      EXPECT_EQ(player
                    .all({.role = recognised.role(),
                          .name = QStringLiteral("Recognised · "),
                          .nameContains = true})
                    .size(),
                1);
      break;
    }
    listed = recognised.name();

    ASSERT_TRUE(player.click(recognised));
    ASSERT_TRUE(test::pressKeys(display, {"Escape"}));
    // A busy machine may have played the film close to the cue by now: the keyboard's jump
    // back (ctrl+Left) takes it to its start, so the cue's time comes while the test looks.
    ASSERT_TRUE(test::waitUntil(
        [&] {
          const double at = asrE2ePosition(player);
          if (at >= 0 && at < kAsrE2eCueStart - 8) return true;
          test::pressKeys(display, {"ctrl+Left"});
          return !app.running();
        },
        60000))
        << asrE2ePosition(player);
    // The pointer leaves the control bar, which stays up under it.
    const QRect playerFrame = test::xWindowGeometry(display, window.window);
    test::xdotool(display, {"mousemove", "--window", QString::number(window.window),
                            QString::number(playerFrame.width() / 2),
                            QString::number(playerFrame.height() / 3)});
    // With the controls hidden over the playing film, the picture shows no text before the cue
    // (when the choice came early enough to see it) and the cue's text while its time plays.
    auto controlsHidden = [&] {
      return player.all({.name = QStringLiteral("Audio & subtitles")}).isEmpty();
    };
    QImage shot;
    double at = -1;
    bool sawBefore = false;
    int inkBefore = 0, inkDuring = 0;
    QString seen;  // position and ink of each look, for a failure's message
    QElapsedTimer sinceResume;
    const bool shown = test::waitUntil(
        [&] {
          if (!app.running()) return true;
          // Paused (a click that a busy machine delivered after the panel went lands on the
          // picture): played again, at most every few seconds, as a person would.
          if (!player.all({.role = "push button", .name = QStringLiteral("Play")}).isEmpty() &&
              (!sinceResume.isValid() || sinceResume.elapsed() > 3000)) {
            seen += QStringLiteral("paused, played again, ");
            test::pressKeys(display, {"space"});
            sinceResume.start();
            return false;
          }
          if (!controlsHidden()) {
            seen += QStringLiteral("controls up, ");
            return false;
          }
          const double before = asrE2ePosition(player);
          shot = test::grabProgramWindow(window.window);
          const double after = asrE2ePosition(player);
          if (before < 0 || after < 0) {
            seen += QStringLiteral("no position, ");
            return false;
          }
          const int ink = asrE2eSubtitleInk(shot);
          seen += QStringLiteral("%1s: %2, ").arg(after).arg(ink);
          if (after < kAsrE2eCueStart - 1) {
            if (!sawBefore) test::saveProgramShot(shot, "asr-e2e-player-before-cue");
            sawBefore = true;
            inkBefore = std::max(inkBefore, ink);
            return false;
          }
          if (before >= kAsrE2eCueStart + 1 && after <= kAsrE2eCueEnd - 1 && ink > 100) {
            at = after;
            inkDuring = ink;
            return true;
          }
          return after > kAsrE2eCueEnd;
        },
        180000);
    test::saveProgramShot(shot, "asr-e2e-player-cue");
    ASSERT_TRUE(app.running()) << app.log();
    ASSERT_TRUE(shown) << seen.right(3000).toStdString() << "\n" << player.text();
    EXPECT_GE(at, kAsrE2eCueStart) << "ink " << inkDuring << "\n"
                                   << seen.toStdString() << "\n"
                                   << player.text();
    EXPECT_LE(at, kAsrE2eCueEnd);
    if (sawBefore) {
      EXPECT_LT(inkBefore, 20);
    }
  }
  EXPECT_EQ(asr.uploads(), 1);
}

}  // namespace
}  // namespace cdl
