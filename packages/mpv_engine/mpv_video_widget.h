#pragma once

#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

struct mpv_render_context;

namespace cdl::media {

class MpvBackend;
class MpvGlView;
class MpvSoftwareRenderer;

// Draws the player's frames through libmpv's render API on black, letterboxed by the player,
// with the text subtitle lines drawn over it by Qt. With a graphics device the frames are drawn
// with OpenGL on the UI thread; without one (OpenGL would be a software rasteriser, whose shader
// compiler and compositing then run on the UI thread) libmpv draws into memory on a thread of its
// own and the widget only copies the finished picture.
class MpvVideoWidget : public QWidget {
  Q_OBJECT
 public:
  enum class Output { openGl, software };

  explicit MpvVideoWidget(MpvBackend* backend, QWidget* parent = nullptr);
  ~MpvVideoWidget() override;

  // The output new widgets use: software when the machine has no graphics device.
  static Output defaultOutput();
  // Tests: the output new widgets use from now on; none: the default again.
  static void setOutputForTesting(std::optional<Output> output);

  // Loads and starts the OpenGL driver with a throwaway off-screen context, so that the first
  // video view of the process does not wait for it (a software driver takes seconds). With
  // `draw`, one textured draw also compiles and runs a shader. Nothing to do for the software
  // output. False when there is no OpenGL.
  static bool warmUp(bool draw = true);

  Output output() const { return output_; }
  // Draws the picture again as the player has it now.
  void redraw();
  // Frames drawn so far (tests, benchmarks).
  int renderedFrames() const { return renderedFrames_; }
  QLabel* subtitleOverlay() const { return overlay_; }

 signals:
  void frameRendered();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  friend class MpvGlView;
  // The OpenGL output's render context, made once the view's context exists.
  void createGlRenderContext();
  void startSoftwareOutput();
  void freeRenderContext();
  void frameDrawn();
  QSize pixelSize() const;
  // The software output's picture before the turn.
  QSize renderSize() const;
  void showSubtitle(const QString& text);
  void placeOverlay();
  void applyOverlayStyle();
  // Bitmap subtitles are libmpv's to draw: they rise by the lift through "sub-pos".
  void applyBitmapLift();

  QPointer<MpvBackend> backend_;
  const Output output_;
  mpv_render_context* render_ = nullptr;
  MpvGlView* gl_ = nullptr;
  std::unique_ptr<MpvSoftwareRenderer> software_;
  QLabel* overlay_ = nullptr;
  double scale_ = 1.0;
  int lift_ = 0;
  int subPos_ = 100;
  int renderedFrames_ = 0;
  // Quarter turns the software output gives the picture.
  int turns_ = 0;
  // The number of the software output's picture drawn last.
  quint64 drawnPicture_ = 0;
};

}  // namespace cdl::media
