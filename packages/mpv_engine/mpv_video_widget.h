#pragma once

#include <QLabel>
#include <QOpenGLWidget>
#include <QPointer>

struct mpv_render_context;

namespace cdl::media {

class MpvBackend;

// Draws the player's frames through libmpv's OpenGL render API (flipped, no advanced control)
// on black, letterboxed by the player, with the text subtitle lines drawn over it by Qt.
class MpvVideoWidget : public QOpenGLWidget {
  Q_OBJECT
 public:
  explicit MpvVideoWidget(MpvBackend* backend, QWidget* parent = nullptr);
  ~MpvVideoWidget() override;

  // Loads and starts the OpenGL driver with a throwaway off-screen context, so that the first
  // video view of the process does not wait for it (a software driver takes seconds). With
  // `draw`, one textured draw also compiles and runs a shader. False when there is no OpenGL.
  static bool warmUp(bool draw = true);

  // Frames rendered so far (tests, benchmarks).
  int renderedFrames() const { return renderedFrames_; }
  QLabel* subtitleOverlay() const { return overlay_; }

 signals:
  void frameRendered();

 protected:
  void initializeGL() override;
  void paintGL() override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void freeRenderContext();
  void showSubtitle(const QString& text);
  void placeOverlay();
  void applyOverlayStyle();
  // Bitmap subtitles are libmpv's to draw: they rise by the lift through "sub-pos".
  void applyBitmapLift();

  QPointer<MpvBackend> backend_;
  mpv_render_context* render_ = nullptr;
  QLabel* overlay_ = nullptr;
  double scale_ = 1.0;
  int lift_ = 0;
  int subPos_ = 100;
  int renderedFrames_ = 0;
};

}  // namespace cdl::media
