#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QProcess>
#include <QScreen>

#include "packages/vlc_engine/lib_vlc_backend.h"
#include "packages/vlc_engine/vlc_player.h"
#include "platform/vlc_player/vlc_player_plugin.h"
#include "tests/support/test_support.h"
#include "tests/support/xvfb_display.h"

using namespace std::chrono_literals;
using cdl::test::run;
using cdl::test::waitUntil;

namespace {

// Counts the paint events a widget gets.
class PaintCounter : public QObject {
 public:
  PaintCounter(QWidget* widget, int* paints) : paints_(paints) { widget->installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++*paints_;
    return false;
  }

 private:
  int* paints_;
};

// Inside the X server: plays a film in the view with a label over it and takes a screenshot
// of the whole X screen.
int showFrameUnderLabel(const QString& mediaDir, const QString& shot) {
  cdl::platform::BinaryMessenger messenger;
  cdl::platform::VlcPlayerPlugin plugin(&messenger);
  cdl::playback::LibVlcBackend backend({QStringLiteral("--aout=adummy")}, &messenger);
  QWidget window;
  window.setWindowFlag(Qt::FramelessWindowHint);
  window.setGeometry(0, 0, 640, 480);
  QWidget* view = backend.buildVideo(&window);
  view->setGeometry(0, 0, 640, 480);
  auto* label = new QLabel(QStringLiteral("Overlay over the picture"), view);
  label->setStyleSheet(
      QStringLiteral("background: rgb(255,0,0); color: white; font-size: 20px; padding: 8px;"));
  label->move(20, 20);
  label->resize(300, 50);
  window.show();
  if (!waitUntil([&] { return backend.controller()->isAttached(); }, 10000)) return 2;
  run(backend.open(QUrl::fromLocalFile(mediaDir + "/main.mkv")));
  if (!waitUntil([&] { return backend.snapshot()->position > 1s; }, 15000)) return 3;
  run(backend.pause());
  if (!waitUntil(
          [&] { return backend.snapshot()->status == cdl::playback::PlaybackStatus::paused; },
          10000))
    return 5;
  // One paint after the pause, so the screen holds the frame it stopped on with the label over it.
  int paints = 0;
  PaintCounter counter(view, &paints);
  view->update();
  if (!waitUntil([&] { return paints > 0; }, 10000)) return 6;
  const QImage image = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  if (!image.save(shot)) return 4;
  return 0;
}

}  // namespace

// The picture is an ordinary image in the widget tree: a real X server shows the decoded frame
// with a child widget drawn over it.
TEST(VlcVideoViewScreen, DecodedFrameUnderAChildWidget) {
  if (!qEnvironmentVariableIsEmpty("CDL_VLC_SCREEN_CHILD")) {
    ASSERT_EQ(showFrameUnderLabel(qEnvironmentVariable("CDL_VLC_SCREEN_MEDIA"),
                                  qEnvironmentVariable("CDL_VLC_SCREEN_SHOT")),
              0);
    return;
  }
  QTemporaryDir media(cdl::test::makeTempDir().path() + "-screen");
  QByteArray out;
  ASSERT_EQ(cdl::test::runMediaScript(CDL_SOURCE_DIR "/tests/support/make_vlc_test_media.sh",
                                      media.path(), {}, &out),
            0);
  cdl::test::XvfbDisplay xvfb(QStringLiteral("640x480x24"));
  ASSERT_TRUE(xvfb.start()) << xvfb.error().toStdString();
  const QString shot = cdl::test::artifactsDir() + "/vlc_view_under_xvfb.png";
  QFile::remove(shot);
  QProcess child;
  QProcessEnvironment env = xvfb.childEnvironment();
  env.insert("CDL_VLC_SCREEN_CHILD", "1");
  env.insert("CDL_VLC_SCREEN_MEDIA", media.path());
  env.insert("CDL_VLC_SCREEN_SHOT", shot);
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=VlcVideoViewScreen.*"});
  ASSERT_TRUE(child.waitForFinished(60000));
  const QByteArray log = child.readAll();
  ASSERT_EQ(child.exitCode(), 0) << log.toStdString();

  QImage image(shot);
  ASSERT_FALSE(image.isNull());
  // The label is drawn over the picture.
  EXPECT_EQ(QColor(image.pixel(25, 25)), QColor(255, 0, 0));
  // Around it the decoded test pattern: many colours, not a black or empty surface.
  QSet<QRgb> colours;
  for (int y = 120; y < 440; y += 16)
    for (int x = 40; x < 600; x += 16) colours.insert(image.pixel(x, y) & 0xF0F0F0);
  EXPECT_GT(colours.size(), 6);
}
