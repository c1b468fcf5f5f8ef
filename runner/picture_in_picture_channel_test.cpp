/*
 * Checks the small always-on-top video frame at three depths: the pure geometry functions, the
 * channel with its state in one process, and the real window on an X screen. PipAppSide plays the
 * application, with calls going in through one messenger and "changed" notices coming back through
 * another into a list. The on-screen test starts Xvfb and openbox, then reruns this binary's inner
 * test against that display, where xwininfo and xprop results are polled. In the tests with a
 * window, the widget and the PipAppSide are declared before the state, so the state is destroyed
 * while both still exist.
 */
#include "runner/picture_in_picture_channel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QProcess>
#include <QMouseEvent>
#include <QTest>
#include <QWindow>
#include <cmath>

#include "platform/channels/standard_codec.h"
#include "tests/support/test_support.h"
#include "tests/support/window_manager.h"
#include "tests/support/xvfb_display.h"

using namespace cdl;
using namespace cdl::runner;

namespace {

// Carries the display's name from the outer on-screen test to the inner one; while it is unset the
// inner test skips itself.
constexpr char kPipScreenVariable[] = "CDL_PIP_SCREEN_DISPLAY";

// The application's end of the channel: calls go in, "changed" calls are recorded.
struct PipAppSide {
  // The two directions have a messenger each, so a call into the runner cannot land in the handler
  // that records "changed".
  platform::BinaryMessenger toRunner;
  platform::BinaryMessenger fromRunner;
  QList<QVariant> changed;

  PipAppSide() {
    // The handler captures this, so the list and the messenger have to stay in one object. It
    // leaves the reply unanswered and just records the arguments.
    fromRunner.setMessageHandler(
        kPictureInPictureChannelName,
        [this](const QByteArray& message, platform::BinaryMessenger::Reply) {
          const auto call = platform::StandardMethodCodec::decodeMethodCall(message);
          EXPECT_EQ(call.method, QStringLiteral("changed"));
          changed << call.arguments;
        });
  }
  // The reply, or the error code, or "notImplemented".
  QVariant call(const QString& method, const QVariant& arguments = {}) {
    // A channel is just the name and the messenger here, so a new one for each call reaches the
    // same handler. The coroutine is run to its end before this returns, which lets the tests
    // compare replies directly.
    platform::MethodChannel channel(kPictureInPictureChannelName, &toRunner);
    try {
      return test::run(channel.invokeMethod(method, arguments));
    } catch (const platform::MissingPluginException&) {
      // Turning the exception into a plain value lets an unknown method be checked with the same
      // EXPECT_EQ as a normal reply.
      return QStringLiteral("notImplemented");
    }
  }
};

QVariantMap pipAspect(const QVariant& value) { return {{QStringLiteral("aspectRatio"), value}}; }

// Runs the argument parser and the frame placement together, so a refused argument shows up as the
// 236-pixel height of the 16/9 default.
TEST(PictureInPictureGeometry, TheFrameIs420WideAtTheWorkAreasBottomRight) {
  const QRect workArea(0, 0, 1920, 1040);
  struct Case {
    QVariant arguments;
    int height;
  };
  // Heights are 420 divided by the aspect with the fraction dropped: 420 / 2.39 = 175.7 gives 175,
  // and 420 * 2.39 = 1003.8 gives 1003. The two limits themselves are accepted, while 2.4 and 0.4
  // lie just outside and fall back to 16/9. The integer 2, the text "2.0" and the list would give
  // 210 if they were read as a ratio, so 236 proves they were refused.
  const Case cases[] = {
      {pipAspect(1.7777777777777777), 236},
      {pipAspect(2.39), 175},
      {pipAspect(0.5), 840},
      {pipAspect(1.0 / 2.39), 1003},
      {pipAspect(2.4), 236},
      {pipAspect(0.4), 236},
      {pipAspect(2), 236},  // an integer
      {pipAspect(std::nan("")), 236},
      {pipAspect(QStringLiteral("2.0")), 236},
      {QVariantMap{}, 236},
      {QVariant(), 236},
      {QVariantList{2.0}, 236},
  };
  for (const Case& c : cases) {
    // The type id tells apart cases whose text is the same, such as the empty map and the invalid
    // variant, which both print as nothing.
    SCOPED_TRACE(testing::Message()
                 << c.arguments.toString().toStdString() << " of type " << c.arguments.typeId());
    const QRect frame = pictureInPictureFrame(workArea, pictureInPictureAspect(c.arguments));
    EXPECT_EQ(frame.size(), QSize(420, c.height));
    // 1920 - 420 - 20 = 1480 whatever the height, because the width is fixed and the aspect
    // changes the height alone.
    EXPECT_EQ(frame.x(), 1480);
    EXPECT_EQ(frame.y(), 1040 - c.height - 20);
  }
  EXPECT_EQ(pictureInPictureFrame(workArea, 16.0 / 9.0).topLeft(), QPoint(1480, 784));
  // A work area off the origin (a panel on the left and top).
  EXPECT_EQ(pictureInPictureFrame(QRect(100, 30, 1820, 1010), 16.0 / 9.0),
            QRect(1480, 784, 420, 236));
}

// Covers the hit test for the borderless frame and the arithmetic of a drag, both without a
// window.
TEST(PictureInPictureGeometry, TheFramesEdgesResizeItAndTheTopStripStillDrags) {
  const QSize frame(420, 236);
  struct Case {
    QPointF at;
    Qt::Edges edges;
  };
  // With a border of 8 in a 420 by 236 frame, x = 417 counts as the right edge (from 412) and y =
  // 233 as the bottom edge (from 228). Along the top, the last 60 pixels begin at x = 360, so 380
  // resizes where 200 drags. Near a corner two edges are returned together, and a point outside
  // the frame returns none.
  const Case cases[] = {
      {{2, 120}, Qt::LeftEdge},
      {{417, 120}, Qt::RightEdge},
      {{200, 233}, Qt::BottomEdge},
      {{2, 233}, Qt::LeftEdge | Qt::BottomEdge},
      {{417, 233}, Qt::RightEdge | Qt::BottomEdge},
      {{417, 2}, Qt::RightEdge | Qt::TopEdge},
      {{2, 2}, Qt::LeftEdge | Qt::TopEdge},
      {{380, 3}, Qt::TopEdge},  // over the rightmost 60, outside the strip
      {{200, 3}, {}},           // the drag strip
      {{200, 120}, {}},
      {{-1, 120}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.at.x() << "," << c.at.y());
    EXPECT_EQ(pictureInPictureResizeEdges(c.at, frame), c.edges);
  }
  const QRect start(1480, 784, 420, 236);
  // A drag along an edge that was not pressed is ignored: the 40 pixels down leave the height
  // alone, while 80 to the left move x to 1400 and widen the frame to 500.
  EXPECT_EQ(pictureInPictureResized(start, Qt::LeftEdge, {-80, 40}), QRect(1400, 784, 500, 236));
  EXPECT_EQ(pictureInPictureResized(start, Qt::RightEdge | Qt::BottomEdge, {30, 20}),
            QRect(1480, 784, 450, 256));
  // Never below the minimum size, whichever edge is pulled.
  EXPECT_EQ(pictureInPictureResized(start, Qt::LeftEdge | Qt::TopEdge, {400, 400}),
            QRect(1660, 885, 240, 135));
}

// Walks through one whole cycle in a single process: refused and idle calls, enter, a second
// enter, a resize by mouse events, exit and a second exit.
TEST(PictureInPictureChannel, EnterAndExitEachTellTheApplicationOnce) {
  QWidget window;
  window.resize(640, 360);
  PipAppSide app;
  PictureInPictureState state(&window, &app.toRunner, &app.fromRunner);
  EXPECT_EQ(app.call(QStringLiteral("isSupported")), QVariant(true));
  EXPECT_EQ(app.call(QStringLiteral("exit")), QVariant());  // not active: nothing
  EXPECT_EQ(app.call(QStringLiteral("setAutoEnter"), QVariantMap{{"enabled", true}}),
            QVariant(QStringLiteral("notImplemented")));
  EXPECT_TRUE(app.changed.isEmpty());

  EXPECT_EQ(app.call(QStringLiteral("enter"), pipAspect(2.39)), QVariant(true));
  // The notice travels on its own messenger and may arrive after the reply to "enter", so it is
  // waited for.
  ASSERT_TRUE(test::waitUntil([&] { return app.changed.size() == 1; }));
  EXPECT_EQ(app.changed.first(), QVariant(true));
  EXPECT_TRUE(state.active());
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_EQ(window.size(), QSize(420, 175));
  EXPECT_EQ(window.minimumSize(), QSize(240, 135));

  EXPECT_EQ(app.call(QStringLiteral("enter"), pipAspect(0.5)), QVariant(true));
  // An aspect of 0.5 would have made the frame 840 high, so an unchanged 175 shows the second
  // argument was not applied.
  EXPECT_EQ(window.size(), QSize(420, 175));  // a second enter changes nothing

  // Where the window system takes no resize request, the frame resizes itself from its edges.
  QWindow* handle = window.windowHandle();
  // A widget has a window handle only once its native window exists, and the mouse events below
  // are sent to that handle.
  ASSERT_NE(handle, nullptr);
  const QRect before = window.geometry();
  // Two pixels in from the left edge, and halfway down so that neither the top nor the bottom edge
  // is hit.
  const QPointF edge(2, 80);
  const QPointF global = QPointF(before.topLeft()) + edge;
  QMouseEvent press(QEvent::MouseButtonPress, edge, edge, global, Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(handle, &press);
  // Just the global position changes between press and move. A local position would shift along
  // with the left edge, so the drag has to be measured on the screen.
  QMouseEvent move(QEvent::MouseMove, edge, edge, global + QPointF(-60, 0), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(handle, &move);
  QMouseEvent release(QEvent::MouseButtonRelease, edge, edge, global + QPointF(-60, 0),
                      Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(handle, &release);
  // The left edge moves 60 pixels out and the right edge stays, so the width grows from 420 to
  // 480.
  EXPECT_EQ(window.geometry(), before.adjusted(-60, 0, 0, 0));

  EXPECT_EQ(app.call(QStringLiteral("exit")), QVariant());
  ASSERT_TRUE(test::waitUntil([&] { return app.changed.size() == 2; }));
  EXPECT_EQ(app.changed.last(), QVariant(false));
  EXPECT_FALSE(window.windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_FALSE(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  // The size from before "enter" comes back, not the 480 by 175 the frame was dragged to.
  EXPECT_EQ(window.size(), QSize(640, 360));
  EXPECT_EQ(app.call(QStringLiteral("exit")), QVariant());
  // Gives a stray notice the chance to arrive before the count is checked.
  QCoreApplication::processEvents();
  EXPECT_EQ(app.changed.size(), 2);
}

// Under Xvfb with openbox: xwininfo finds the frame where it belongs and xprop keeps it above;
// leaving it gives a maximised window its maximised state back.
TEST(PictureInPictureOnScreen, TheFrameSitsAtTheBottomRightAboveOtherWindows) {
  if (QString why = test::XvfbDisplay::unavailableReason(); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  if (QString why = test::WindowManager::unavailableReason(); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  // The screen is the work area: nothing on it reserves an edge.
  test::XvfbDisplay xvfb(QStringLiteral("1920x1040x24"));
  // The display has to run before openbox, which connects to it.
  ASSERT_TRUE(xvfb.start()) << xvfb.error().toStdString();
  test::WindowManager openbox(xvfb.display());
  ASSERT_TRUE(openbox.start()) << openbox.error().toStdString();
  auto env = xvfb.childEnvironment();
  env.insert(QString::fromLatin1(kPipScreenVariable), xvfb.display());
  const test::InnerTestRun run =
      test::runInnerTests(QStringLiteral("PictureInPictureOnScreenInner.*"), env, 240000);
  EXPECT_TRUE(run.passedOne()) << run.log.toStdString();
}

// Runs against a real window manager: maximise, enter, drag by the strip, resize by the edge,
// enter again, exit. Window managers act on requests later, so the results are polled.
TEST(PictureInPictureOnScreenInner, FoundThereKeptAboveAndMaximisedAgainAfterExit) {
  const QString display = qEnvironmentVariable(kPipScreenVariable);
  if (display.isEmpty()) GTEST_SKIP() << "runs inside Xvfb only";
  QWidget window;
  window.setWindowTitle(QStringLiteral("Player"));
  window.resize(800, 450);
  window.showMaximized();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const quint64 id = window.winId();
  // Entering must wait for the maximised state, since that is the state "exit" is later expected
  // to restore.
  ASSERT_TRUE(test::waitUntil(
      [&] { return test::xWindowStates(display, id).contains("_NET_WM_STATE_MAXIMIZED_VERT"); }));
  // Proves that the title finds this window and no other, which the lookups by name below depend
  // on.
  ASSERT_EQ(test::xWindowsNamed(display, QStringLiteral("Player")), QList<quint64>{id});

  PipAppSide app;
  PictureInPictureState state(&window, &app.toRunner, &app.fromRunner);
  EXPECT_EQ(app.call(QStringLiteral("enter"), pipAspect(1.7777777777777777)), QVariant(true));
  // Qt may give the frame a new X window: look it up by its name each time.
  auto shown = [&]() -> quint64 {
    const auto ids = test::xWindowsNamed(display, QStringLiteral("Player"));
    // Zero stands for no window of that name at this moment.
    return ids.isEmpty() ? 0 : ids.first();
  };
  // Position and stacking are polled together, because the window manager may apply one before the
  // other.
  ASSERT_TRUE(test::waitUntil([&] {
    return test::xWindowGeometry(display, shown()) == QRect(1480, 784, 420, 236) &&
           test::xWindowStates(display, shown()).contains("_NET_WM_STATE_ABOVE");
  })) << "xwininfo: "
      << test::xWindowGeometry(display, shown()).x() << ","
      << test::xWindowGeometry(display, shown()).y() << " "
      << test::xWindowGeometry(display, shown()).width() << "x"
      << test::xWindowGeometry(display, shown()).height() << " "
      << test::xWindowStates(display, shown()).join(' ').toStdString();
  EXPECT_FALSE(test::xWindowStates(display, shown()).contains("_NET_WM_STATE_MAXIMIZED_VERT"));

  // The top strip drags the frame like a title bar, except over its rightmost 60 pixels.
  struct PressSeen : QObject {
    int presses = 0;
    // Returning false lets the event travel on. Qt runs the filter installed last first, so the
    // press is counted even if an earlier filter on the handle consumes it.
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::MouseButtonPress) ++presses;
      return false;
    }
  } seen;
  window.windowHandle()->installEventFilter(&seen);
  // Runs one xdotool command on the test's display; false means it did not finish in 20 seconds or
  // ended with an error.
  auto pipTool = [&](const QStringList& arguments) {
    QProcess tool;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    tool.setProcessEnvironment(env);
    tool.start(QStringLiteral("xdotool"), arguments);
    return tool.waitForFinished(20000) && tool.exitCode() == 0;
  };
  // Presses at (x, y) of the frame and moves the pointer up and left while `moving` holds.
  auto pipDrag = [&](int x, int y, const std::function<bool()>& done) {
    const int before = seen.presses;
    pipTool({"mousemove", QString::number(1480 + x), QString::number(784 + y), "mousedown", "1"});
    // The pointer moves only after the window has received the press, so that the motion belongs
    // to a drag.
    EXPECT_TRUE(test::waitUntil([&] { return seen.presses > before; }));
    const bool finished = test::waitUntil([&] {
      // The "--" ends the options, so that -4 and -3 are read as distances.
      pipTool({"mousemove_relative", "--", "-4", "-3"});
      return done();
    });
    // Released even when the wait ran out, or the next drag would begin with the button already
    // down.
    pipTool({"mouseup", "1"});
    return finished;
  };
  const QPoint home(1480, 784);
  int steps = 0;
  // At x = 400, y = 10 the press is past the strip's end at 360, short of the right border at 412
  // and below the top border of 8, so it neither drags nor resizes. Twenty steps move the pointer
  // 80 left and 60 up, enough to show that the frame stays.
  pipDrag(400, 10, [&] { return ++steps >= 20; });  // over the last 60 pixels
  EXPECT_EQ(test::xWindowGeometry(display, shown()).topLeft(), home);
  EXPECT_TRUE(pipDrag(100, 10, [&] {
    return test::xWindowGeometry(display, shown()).topLeft() != home;
  })) << "the strip did not drag the frame";
  const QRect moved = test::xWindowGeometry(display, shown());
  EXPECT_LT(moved.x(), home.x());
  EXPECT_EQ(moved.size(), QSize(420, 236));
  // The frame has no border: its left edge resizes it through the window manager.
  EXPECT_TRUE(pipDrag(2 - (home.x() - moved.x()), 100 - (home.y() - moved.y()), [&] {
    return test::xWindowGeometry(display, shown()).width() > 440;
  })) << "the left edge did not resize the frame";
  const QRect dragged = test::xWindowGeometry(display, shown());
  EXPECT_GT(dragged.width(), 440);
  // A fixed right edge tells a resize from the left apart from a move.
  EXPECT_EQ(dragged.right(), moved.right());
  window.windowHandle()->removeEventFilter(&seen);

  // A second enter changes nothing: the frame stays where the user dragged it.
  EXPECT_EQ(app.call(QStringLiteral("enter"), pipAspect(2.39)), QVariant(true));
  QCoreApplication::processEvents();
  EXPECT_EQ(test::xWindowGeometry(display, shown()), dragged);
  EXPECT_EQ(app.call(QStringLiteral("exit")), QVariant());
  ASSERT_TRUE(test::waitUntil([&] {
    const QStringList states = test::xWindowStates(display, shown());
    return states.contains("_NET_WM_STATE_MAXIMIZED_VERT") &&
           states.contains("_NET_WM_STATE_MAXIMIZED_HORZ") &&
           !states.contains("_NET_WM_STATE_ABOVE");
  })) << test::xWindowStates(display, shown()).join(' ').toStdString();
  // Two notices in all: the second "enter" added none.
  EXPECT_EQ(app.changed, (QList<QVariant>{true, false}));
}

}  // namespace
