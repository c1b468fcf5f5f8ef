#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QVariant>
#include <QWidget>
#include <map>
#include <memory>

#include "platform/channels/method_channel.h"

namespace cdl::runner {

inline const QString kPictureInPictureChannelName = QStringLiteral("cinderlux/picture_in_picture");

// The small frame's figures, in the screen's pixels.
inline constexpr int kPipFrameWidth = 420;
inline constexpr int kPipEdgeGap = 20;
inline constexpr double kPipDefaultAspect = 16.0 / 9.0;
inline constexpr double kPipMaxAspect = 2.39;
inline constexpr QSize kPipMinimumSize{240, 135};
inline constexpr int kPipDragStripHeight = 24;
inline constexpr int kPipDragStripRightGap = 60;
// How far in from the frame's edges a press resizes it (the frame has no border of its own).
inline constexpr int kPipResizeBorder = 8;

// The aspect ratio an "enter" argument asks for: a floating-point "aspectRatio" within
// 1/2.39..2.39, else 16/9 (integers, NaN, missing or out of range).
double pictureInPictureAspect(const QVariant& arguments);
// Where the frame goes: 420 wide at the work area's bottom right, 20 pixels in from both edges.
QRect pictureInPictureFrame(const QRect& workArea, double aspect);
// The edges a press at `at` of a frame of `size` resizes: within kPipResizeBorder of the left,
// right and bottom edges, and of the top edge outside the drag strip; none elsewhere.
Qt::Edges pictureInPictureResizeEdges(QPointF at, QSize size);
// The frame's geometry after its `edges` were dragged by `delta` from `start`, never below
// kPipMinimumSize.
QRect pictureInPictureResized(const QRect& start, Qt::Edges edges, QPoint delta);

// One player window's "cinderlux/picture_in_picture": shrinks the top-level window into a
// frameless always-on-top frame and back, and tells the application "changed" each time.
class PictureInPictureState : public QObject {
  Q_OBJECT
 public:
  // Calls arrive on `fromApp`; "changed" goes to `toApp`.
  PictureInPictureState(QWidget* window, platform::BinaryMessenger* fromApp,
                        platform::BinaryMessenger* toApp);
  ~PictureInPictureState() override;

  bool active() const { return active_; }
  void handle(const platform::MethodCall& call, platform::MethodResult& result);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void enter(const QVariant& arguments);
  void exit();
  void sendChanged(bool value);
  void watchWindowHandle();
  void showResizeCursor(Qt::Edges edges);

  QPointer<QWidget> window_;
  QPointer<platform::BinaryMessenger> fromApp_;
  QPointer<platform::BinaryMessenger> toApp_;
  platform::MethodChannel channel_;
  bool active_ = false;
  // What "exit" puts back.
  Qt::WindowFlags savedFlags_;
  Qt::WindowStates savedStates_;
  QRect savedNormalGeometry_;
  QSize savedMinimumSize_;
  bool savedTopmost_ = false;
  // A resize this state runs itself where the window system does not take it.
  Qt::Edges resizing_;
  QPoint resizeFrom_;
  QRect resizeStart_;
  Qt::Edges cursorEdges_;
};

// The process-wide table of player windows' states, keyed by the top-level window.
class PictureInPictureTable {
 public:
  static PictureInPictureTable& instance();
  void attach(QWidget* window, platform::BinaryMessenger* fromApp,
              platform::BinaryMessenger* toApp);
  void remove(const QWidget* window);
  PictureInPictureState* find(const QWidget* window);
  void clear();

 private:
  std::map<const QWidget*, std::unique_ptr<PictureInPictureState>> states_;
};

}  // namespace cdl::runner
