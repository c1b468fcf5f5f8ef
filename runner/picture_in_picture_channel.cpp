/*
 * Turns a window into a small frameless frame that stays on top, and back again, on calls from the
 * application. Entering saves the window's state, flags, minimum size and geometry, places the
 * frame at the bottom right of the screen's work area and filters the native window's mouse
 * events; leaving restores what was saved. The filter makes edges resize and the top strip move
 * the frame, handing the drag to the window system where it accepts. The table holds one state per
 * window, and both changes are reported back to the application.
 */
#include "runner/picture_in_picture_channel.h"

#include <QGuiApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QScreen>
#include <QWindow>
#include <cmath>

#include "platform/channels/standard_codec.h"

namespace cdl::runner {

double pictureInPictureAspect(const QVariant& arguments) {
  if (arguments.typeId() != QMetaType::QVariantMap) return kPipDefaultAspect;
  const QVariantMap map = arguments.toMap();
  const auto it = map.constFind(QStringLiteral("aspectRatio"));
  // Integers are refused on purpose: the application always sends a double.
  if (it == map.constEnd() || it->typeId() != QMetaType::Double) return kPipDefaultAspect;
  const double ratio = it->toDouble();
  // The range is symmetric for wide and tall pictures: a limit of 4 would allow 0.25 to 4. A ratio
  // outside it gives the default and is not clamped. NaN needs its own test because it passes both
  // comparisons.
  if (std::isnan(ratio) || ratio < 1.0 / kPipMaxAspect || ratio > kPipMaxAspect)
    return kPipDefaultAspect;
  return ratio;
}

QRect pictureInPictureFrame(const QRect& workArea, double aspect) {
  // The width is fixed and the height follows from it, rounded down: a width of 400 at aspect 1.5
  // gives 266. The aspect must not be zero.
  const int height = static_cast<int>(kPipFrameWidth / aspect);
  // QRect's right() is one short of the edge.
  const int right = workArea.x() + workArea.width();
  const int bottom = workArea.y() + workArea.height();
  return QRect(right - kPipFrameWidth - kPipEdgeGap, bottom - height - kPipEdgeGap, kPipFrameWidth,
               height);
}

Qt::Edges pictureInPictureResizeEdges(QPointF at, QSize size) {
  Qt::Edges edges;
  // A point outside the frame touches no edge; without this a negative x would count as the left
  // one.
  if (at.x() < 0 || at.y() < 0 || at.x() >= size.width() || at.y() >= size.height()) return edges;
  if (at.x() < kPipResizeBorder) edges |= Qt::LeftEdge;
  if (at.x() >= size.width() - kPipResizeBorder) edges |= Qt::RightEdge;
  if (at.y() >= size.height() - kPipResizeBorder) edges |= Qt::BottomEdge;
  // The top edge over the drag strip moves the frame instead.
  if (at.y() < kPipResizeBorder &&
      (edges != Qt::Edges() || at.x() >= size.width() - kPipDragStripRightGap))
    edges |= Qt::TopEdge;
  return edges;
}

// Works from the rectangle at the press and the whole movement since, so nothing accumulates
// between moves. The opposite edge stays put when the minimum size is reached. As right() is
// left() + width - 1, a start.right() of 499 and a minimum width of 200 stop the left edge at 300,
// exactly 200 wide.
QRect pictureInPictureResized(const QRect& start, Qt::Edges edges, QPoint delta) {
  QRect g = start;
  const int minW = kPipMinimumSize.width(), minH = kPipMinimumSize.height();
  if (edges & Qt::LeftEdge)
    g.setLeft(std::min(start.left() + delta.x(), start.right() - minW + 1));
  if (edges & Qt::RightEdge)
    g.setRight(std::max(start.right() + delta.x(), start.left() + minW - 1));
  if (edges & Qt::TopEdge) g.setTop(std::min(start.top() + delta.y(), start.bottom() - minH + 1));
  if (edges & Qt::BottomEdge)
    g.setBottom(std::max(start.bottom() + delta.y(), start.top() + minH - 1));
  return g;
}

PictureInPictureState::PictureInPictureState(QWidget* window, platform::BinaryMessenger* fromApp,
                                             platform::BinaryMessenger* toApp)
    : window_(window),
      fromApp_(fromApp),
      toApp_(toApp),
      channel_(kPictureInPictureChannelName, fromApp) {
  channel_.setMethodCallHandler(
      [this](const platform::MethodCall& call, std::shared_ptr<platform::MethodResult> result) {
        handle(call, *result);
      });
}

PictureInPictureState::~PictureInPictureState() {
  // The override cursor belongs to the whole application and would outlast this object.
  showResizeCursor({});
  if (fromApp_) channel_.setMethodCallHandler({});
}

void PictureInPictureState::handle(const platform::MethodCall& call,
                                   platform::MethodResult& result) {
  if (call.method == QLatin1String("isSupported")) {
    result.success(true);
  } else if (call.method == QLatin1String("enter")) {
    // A second enter is answered but changes nothing; running it again would save the small frame
    // as the geometry to return to.
    if (!active_) enter(call.arguments);
    result.success(true);
  } else if (call.method == QLatin1String("exit")) {
    if (active_) exit();
    result.success();
  } else {
    result.notImplemented();
  }
}

void PictureInPictureState::enter(const QVariant& arguments) {
  if (!window_) return;
  QWidget& window = *window_;
  savedStates_ = window.windowState();
  // For a maximised window this is the size it returns to, not the full-screen one.
  savedNormalGeometry_ =
      window.normalGeometry().isValid() ? window.normalGeometry() : window.geometry();
  savedFlags_ = window.windowFlags();
  savedTopmost_ = savedFlags_.testFlag(Qt::WindowStaysOnTopHint);
  savedMinimumSize_ = window.minimumSize();
  active_ = true;
  // Leaves the maximised or minimised state first, so that the frame's geometry applies.
  window.showNormal();
  // No title bar or buttons; the frame is moved by its top strip instead.
  window.setWindowFlags(savedFlags_ | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  QScreen* screen = QGuiApplication::screenAt(window.geometry().center());
  if (!screen) screen = window.screen();
  const QRect workArea = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 720);
  window.setMinimumSize(kPipMinimumSize);
  window.setGeometry(pictureInPictureFrame(workArea, pictureInPictureAspect(arguments)));
  // Changing the window flags hides a widget, so it has to be shown again.
  window.show();
  window.raise();
  watchWindowHandle();
  sendChanged(true);
}

void PictureInPictureState::exit() {
  // Cleared first, so the event filter passes on whatever the changes below trigger.
  active_ = false;
  if (window_) {
    QWidget& window = *window_;
    // Taken off before the flags change, which may replace this native window.
    if (QWindow* handle = window.windowHandle()) handle->removeEventFilter(this);
    resizing_ = {};
    showResizeCursor({});
    window.setWindowFlags(savedFlags_);
    // The minimum goes back before the geometry, which it would otherwise limit. The normal
    // geometry is set before maximising, so that the window has it to return to.
    window.setMinimumSize(savedMinimumSize_);
    window.setGeometry(savedNormalGeometry_);
    if (savedStates_.testFlag(Qt::WindowMaximized)) {
      window.showMaximized();
    } else if (savedStates_.testFlag(Qt::WindowMinimized)) {
      window.showMinimized();
    } else {
      window.showNormal();
    }
  }
  sendChanged(false);
}

void PictureInPictureState::watchWindowHandle() {
  // Changing the flags may give the widget a new native window.
  if (QWindow* handle = window_ ? window_->windowHandle() : nullptr) {
    handle->removeEventFilter(this);
    handle->installEventFilter(this);
  }
}

void PictureInPictureState::showResizeCursor(Qt::Edges edges) {
  // Override cursors stack, so cursorEdges_ records whether one of ours is set: it is restored
  // before another is pushed, and repeated moves over the same edge push nothing.
  if (edges == cursorEdges_) return;
  if (cursorEdges_) QGuiApplication::restoreOverrideCursor();
  cursorEdges_ = edges;
  if (!edges) return;
  Qt::CursorShape shape = Qt::SizeAllCursor;
  const bool horizontal = edges & (Qt::LeftEdge | Qt::RightEdge);
  const bool vertical = edges & (Qt::TopEdge | Qt::BottomEdge);
  if (horizontal && vertical) {
    // Left with top, or right with bottom, takes the diagonal falling to the right; the other two
    // corners take the rising one.
    const bool falling = edges == (Qt::LeftEdge | Qt::TopEdge) ||
                         edges == (Qt::RightEdge | Qt::BottomEdge);
    shape = falling ? Qt::SizeFDiagCursor : Qt::SizeBDiagCursor;
  } else {
    shape = horizontal ? Qt::SizeHorCursor : Qt::SizeVerCursor;
  }
  // Over the player's own widgets, whose cursors would win otherwise.
  QGuiApplication::setOverrideCursor(QCursor(shape));
}

// Returning true keeps the event from the player's widgets. Presses inside the frame, and moves
// without a resize, go on to them.
bool PictureInPictureState::eventFilter(QObject* watched, QEvent* event) {
  auto* handle = qobject_cast<QWindow*>(watched);
  if (!active_ || !window_ || !handle) return QObject::eventFilter(watched, event);
  const QEvent::Type type = event->type();
  if (type == QEvent::MouseButtonPress) {
    const auto* press = static_cast<QMouseEvent*>(event);
    const QPointF at = press->position();
    if (press->button() == Qt::LeftButton) {
      // The frame has no border: its edges resize it.
      if (const Qt::Edges edges = pictureInPictureResizeEdges(at, window_->size())) {
        // When the system refuses the resize, the filter does it itself: the start is kept here,
        // moves apply it and the release ends it.
        if (handle->startSystemResize(edges)) return true;
        resizing_ = edges;
        resizeFrom_ = press->globalPosition().toPoint();
        resizeStart_ = window_->geometry();
        return true;
      }
      if (at.y() < kPipDragStripHeight && at.x() < window_->width() - kPipDragStripRightGap) {
        // The strip drags like a title bar.
        if (handle->startSystemMove()) return true;
      }
    }
  } else if (type == QEvent::MouseMove) {
    const auto* move = static_cast<QMouseEvent*>(event);
    if (resizing_) {
      // Global positions are compared because dragging the left or top edge moves the window's own
      // origin.
      window_->setGeometry(pictureInPictureResized(
          resizeStart_, resizing_, move->globalPosition().toPoint() - resizeFrom_));
      return true;
    }
    // With a button held, the drag belongs to the content, so no resize cursor appears.
    showResizeCursor(move->buttons() == Qt::NoButton
                         ? pictureInPictureResizeEdges(move->position(), window_->size())
                         : Qt::Edges());
  } else if (type == QEvent::MouseButtonRelease) {
    if (resizing_) {
      resizing_ = {};
      return true;
    }
  } else if (type == QEvent::Leave) {
    // The pointer may leave the frame during a resize; the cursor then stays.
    if (!resizing_) showResizeCursor({});
  }
  return QObject::eventFilter(watched, event);
}

void PictureInPictureState::sendChanged(bool value) {
  if (!toApp_) return;
  // No reply is awaited.
  toApp_->send(kPictureInPictureChannelName,
               platform::StandardMethodCodec::encodeMethodCall({QStringLiteral("changed"), QVariant(value)}));
}

PictureInPictureTable& PictureInPictureTable::instance() {
  static PictureInPictureTable table;
  return table;
}

void PictureInPictureTable::attach(QWidget* window, platform::BinaryMessenger* fromApp,
                                   platform::BinaryMessenger* toApp) {
  // A window already attached keeps its first state, along with the geometry saved in it.
  if (!window || states_.count(window)) return;
  states_.emplace(window, std::make_unique<PictureInPictureState>(window, fromApp, toApp));
}

// Destroying the state also removes its method handler and resize cursor.
void PictureInPictureTable::remove(const QWidget* window) { states_.erase(window); }

PictureInPictureState* PictureInPictureTable::find(const QWidget* window) {
  auto it = states_.find(window);
  return it == states_.end() ? nullptr : it->second.get();
}

void PictureInPictureTable::clear() { states_.clear(); }

}  // namespace cdl::runner
