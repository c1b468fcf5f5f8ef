#include "packages/mpv_engine/mpv_video_widget.h"
#include "packages/mpv_engine/subtitle_box.h"

#include <mpv/client.h>
#include <mpv/render_gl.h>

#include <QDir>
#include <QFile>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QOpenGLWidget>
#include <QPainter>
#include <QResizeEvent>
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "core/util/logging.h"
#include "packages/mpv_engine/mpv_backend.h"
#include "packages/mpv_engine/mpv_library.h"
#include "packages/mpv_engine/mpv_names.h"

namespace cdl::media {

namespace {
void* procAddress(void*, const char* name) {
  QOpenGLContext* context = QOpenGLContext::currentContext();
  return context ? reinterpret_cast<void*>(context->getProcAddress(name)) : nullptr;
}

std::optional<MpvVideoWidget::Output>& outputOverride() {
  static std::optional<MpvVideoWidget::Output> output;
  return output;
}

// A graphics device: a DRM node, or NVIDIA's own driver.
bool hasGraphicsDevice() {
  const QStringList nodes =
      QDir(QStringLiteral("/dev/dri"))
          .entryList({QStringLiteral("card*"), QStringLiteral("renderD*")}, QDir::System);
  return !nodes.isEmpty() || QFile::exists(QStringLiteral("/dev/nvidiactl"));
}

QCoro::Task<void> setWidgetSubPos(QPointer<MpvBackend> backend, int position) {
  if (!backend) co_return;
  try {
    co_await backend->setProperty(mpv::property::kSubPos, position);
  } catch (const std::exception& e) {
    CDL_DEBUG("playback") << "Could not place bitmap subtitles:" << e.what();
  }
}
}  // namespace

MpvVideoWidget::Output MpvVideoWidget::defaultOutput() {
  if (outputOverride()) return *outputOverride();
  static const Output output =
      hasGraphicsDevice() && qEnvironmentVariableIntValue("LIBGL_ALWAYS_SOFTWARE") == 0
          ? Output::openGl
          : Output::software;
  return output;
}

void MpvVideoWidget::setOutputForTesting(std::optional<Output> output) {
  outputOverride() = output;
}

bool MpvVideoWidget::warmUp(bool draw) {
  if (defaultOutput() == Output::software) return true;
  QOffscreenSurface surface;
  surface.setFormat(QSurfaceFormat::defaultFormat());
  surface.create();
  QOpenGLContext context;
  context.setFormat(QSurfaceFormat::defaultFormat());
  if (!surface.isValid() || !context.create() || !context.makeCurrent(&surface)) return false;
  if (draw) {
    // One textured draw compiles and runs a shader: the driver's code generator is then up.
    QOpenGLFramebufferObject target(16, 16);
    target.bind();
    QOpenGLShaderProgram program;
    program.addShaderFromSourceCode(QOpenGLShader::Vertex,
                                    "attribute vec2 p; varying vec2 t;"
                                    "void main() { t = p; gl_Position = vec4(p, 0.0, 1.0); }");
    program.addShaderFromSourceCode(QOpenGLShader::Fragment,
                                    "uniform sampler2D s; varying vec2 t;"
                                    "void main() { gl_FragColor = texture2D(s, t); }");
    if (program.link() && program.bind()) {
      static const float points[] = {-1.f, -1.f, 3.f, -1.f, -1.f, 3.f};
      program.enableAttributeArray(0);
      program.setAttributeArray(0, points, 2);
      context.functions()->glDrawArrays(GL_TRIANGLES, 0, 3);
      program.release();
    }
    target.release();
    context.functions()->glFinish();
  }
  context.doneCurrent();
  return true;
}

// The OpenGL output: a child of the video widget that fills it.
class MpvGlView : public QOpenGLWidget {
 public:
  explicit MpvGlView(MpvVideoWidget* owner) : QOpenGLWidget(owner), owner_(owner) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void initializeGL() override { owner_->createGlRenderContext(); }
  void paintGL() override {
    mpv_render_context* render = owner_->render_;
    if (!render) {
      QOpenGLContext::currentContext()->functions()->glClearColor(0, 0, 0, 1);
      QOpenGLContext::currentContext()->functions()->glClear(GL_COLOR_BUFFER_BIT);
      return;
    }
    const QSize pixels = owner_->pixelSize();
    mpv_opengl_fbo fbo{int(defaultFramebufferObject()), pixels.width(), pixels.height(), 0};
    int flip = 1;
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_OPENGL_FBO, &fbo},
        {MPV_RENDER_PARAM_FLIP_Y, &flip},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    mpv_render_context_render(render, params);
    if (mpv_render_context_update(render) & MPV_RENDER_UPDATE_FRAME) update();
    owner_->frameDrawn();
  }

 private:
  MpvVideoWidget* owner_;
};

// The software output: libmpv draws each frame into memory on this object's thread, which then
// hands it to the widget. Two pictures: the thread draws into one while the widget copies the
// other out, under the lock, in its paint event.
class MpvSoftwareRenderer {
 public:
  MpvSoftwareRenderer(mpv_render_context* render, MpvVideoWidget* widget, QSize size)
      : render_(render), widget_(widget), wanted_(size) {
    mpv_render_context_set_update_callback(
        render_, [](void* self) { static_cast<MpvSoftwareRenderer*>(self)->wake(false); }, this);
    thread_ = std::thread([this] { run(); });
  }
  // Before the render context is freed.
  ~MpvSoftwareRenderer() {
    if (releasing_) return;  // deleted by its own thread, the context already freed
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Once this returns libmpv calls back no more: a frame due now would find this gone.
    mpv_render_context_set_update_callback(render_, nullptr, nullptr);
  }

  // Ends drawing for the widget at once, and frees the render context on this object's thread,
  // which then deletes the object: the free waits for libmpv to take the video down (up to a
  // fifth of a second while its video thread waits for a frame to be drawn), not the UI thread.
  // The handle must outlive the free: the answer is ready once it is done.
  static std::shared_future<void> release(std::unique_ptr<MpvSoftwareRenderer> renderer) {
    MpvSoftwareRenderer* self = renderer.release();
    std::shared_future<void> freed = self->freed_.get_future().share();
    {
      std::lock_guard lock(self->mutex_);
      self->stopping_ = true;
      self->releasing_ = true;
    }
    self->thread_.detach();
    self->changed_.notify_all();
    return freed;
  }

  void resize(QSize size) {
    {
      std::lock_guard lock(mutex_);
      if (size == wanted_) return;
      wanted_ = size;
    }
    wake(true);
  }

  // Draws the picture again, as it is now.
  void redraw() { wake(true); }

  // Copies the last finished picture into `target`, turned by `quarterTurns` clockwise about
  // its centre, and gives its number; false when there is none yet.
  bool draw(QPainter& painter, const QRect& target, qreal ratio, int quarterTurns,
            quint64* number) {
    std::lock_guard lock(mutex_);
    if (!front_.pixels) return false;
    *number = finished_;
    QImage picture(front_.pixels.get(), front_.size.width(), front_.size.height(),
                   qsizetype(front_.stride), QImage::Format_RGB32);
    picture.setDevicePixelRatio(ratio);
    if (quarterTurns == 0) {
      painter.drawImage(QRectF(target), picture);
      return true;
    }
    const QSizeF upright = quarterTurns % 2 ? target.size().transposed() : target.size();
    painter.save();
    painter.translate(QRectF(target).center());
    painter.rotate(90.0 * quarterTurns);
    painter.drawImage(QRectF(QPointF(-upright.width() / 2, -upright.height() / 2), upright),
                      picture);
    painter.restore();
    return true;
  }

 private:
  struct Picture {
    std::unique_ptr<uchar, decltype(&std::free)> pixels{nullptr, &std::free};
    QSize size;
    size_t stride = 0;
  };

  // From libmpv's threads (a frame is due) or the UI thread (`redraw`: the size changed).
  void wake(bool redraw) {
    {
      std::lock_guard lock(mutex_);
      if (redraw)
        redraw_ = true;
      else
        due_ = true;
    }
    changed_.notify_all();
  }

  void run() {
    for (;;) {
      QSize size;
      bool due = false;
      bool redraw = false;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopping_ || due_ || redraw_; });
        if (releasing_) break;
        if (stopping_) return;
        due = std::exchange(due_, false);
        redraw = std::exchange(redraw_, false);
        size = wanted_;
      }
      if (due && (mpv_render_context_update(render_) & MPV_RENDER_UPDATE_FRAME)) redraw = true;
      if (redraw && !size.isEmpty()) render(size);
    }
    // Released: the widget is gone. A frame libmpv waits to see drawn is taken first, so that
    // its video thread stops at once.
    if ((mpv_render_context_update(render_) & MPV_RENDER_UPDATE_FRAME) && back_.pixels)
      draw(back_);
    mpv_render_context_set_update_callback(render_, nullptr, nullptr);
    mpv_render_context_free(render_);
    freed_.set_value();
    delete this;
  }

  void render(QSize size) {
    // libmpv's fast paths want rows and the start of the picture on 64 bytes.
    const size_t stride = (size_t(size.width()) * 4 + 63) / 64 * 64;
    if (back_.size != size || !back_.pixels) {
      back_.pixels.reset(static_cast<uchar*>(std::aligned_alloc(64, stride * size.height())));
      if (!back_.pixels) return;
      back_.size = size;
      back_.stride = stride;
    }
    if (!draw(back_)) return;
    std::lock_guard lock(mutex_);
    if (releasing_) return;  // the widget may be gone
    std::swap(front_, back_);
    ++finished_;
    QMetaObject::invokeMethod(widget_, qOverload<>(&QWidget::update), Qt::QueuedConnection);
  }

  // libmpv draws its current frame into `picture`.
  bool draw(Picture& picture) {
    int dimensions[2] = {picture.size.width(), picture.size.height()};
    char format[] = "bgr0";  // Qt's RGB32 in memory on a little-endian machine
    size_t bytesPerLine = picture.stride;
    // Drawn when libmpv hands the frame over, not held until its time: the view's close waits for
    // this thread, and the frame still waits for the UI thread's next paint.
    int block = 0;
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_SW_SIZE, dimensions},
        {MPV_RENDER_PARAM_SW_FORMAT, format},
        {MPV_RENDER_PARAM_SW_STRIDE, &bytesPerLine},
        {MPV_RENDER_PARAM_SW_POINTER, picture.pixels.get()},
        {MPV_RENDER_PARAM_BLOCK_FOR_TARGET_TIME, &block},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    return mpv_render_context_render(render_, params) >= 0;
  }

  mpv_render_context* const render_;
  MpvVideoWidget* const widget_;
  std::mutex mutex_;
  std::condition_variable changed_;
  QSize wanted_;
  bool due_ = false;
  bool redraw_ = false;
  bool stopping_ = false;
  bool releasing_ = false;
  std::promise<void> freed_;
  Picture front_;
  quint64 finished_ = 0;  // pictures finished so far
  Picture back_;          // the thread's alone
  std::thread thread_;
};

MpvVideoWidget::MpvVideoWidget(MpvBackend* backend, QWidget* parent)
    : QWidget(parent), backend_(backend), output_(defaultOutput()) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  if (output_ == Output::openGl) gl_ = new MpvGlView(this);
  overlay_ = new QLabel(this);
  overlay_->setAlignment(Qt::AlignCenter);
  overlay_->setWordWrap(true);
  overlay_->setAttribute(Qt::WA_TransparentForMouseEvents);
  overlay_->hide();
  if (backend) {
    scale_ = backend->subtitleScale();
    connect(backend, &MpvBackend::subtitleTextChanged, this, &MpvVideoWidget::showSubtitle);
    connect(backend, &MpvBackend::subtitleScaleChanged, this, [this](double scale) {
      scale_ = scale;
      applyOverlayStyle();
      placeOverlay();
    });
    connect(backend, &MpvBackend::subtitleLiftChanged, this, [this](int pixels) {
      lift_ = pixels;
      placeOverlay();
      applyBitmapLift();
    });
    lift_ = backend->subtitleLift();
    connect(backend, &MpvBackend::shuttingDown, this, &MpvVideoWidget::freeRenderContext);
    showSubtitle(backend->subtitleText());
  }
  applyOverlayStyle();
  // Without OpenGL nothing waits for a context: the player gets its video output at once.
  if (output_ == Output::software) startSoftwareOutput();
}

MpvVideoWidget::~MpvVideoWidget() { freeRenderContext(); }

QSize MpvVideoWidget::pixelSize() const {
  const qreal ratio = devicePixelRatioF();
  return QSize(int(width() * ratio), int(height() * ratio));
}

QSize MpvVideoWidget::renderSize() const {
  return turns_ % 2 ? pixelSize().transposed() : pixelSize();
}

void MpvVideoWidget::freeRenderContext() {
  if (!render_) return;
  if (software_ && backend_) {
    backend_->destroyAfter(MpvSoftwareRenderer::release(std::move(software_)));
    render_ = nullptr;
    return;
  }
  if (gl_) gl_->makeCurrent();
  software_.reset();  // its thread ends before the context goes
  mpv_render_context_free(render_);
  render_ = nullptr;
  if (gl_) gl_->doneCurrent();
}

void MpvVideoWidget::createGlRenderContext() {
  if (!backend_ || !backend_->handle() || render_) return;
  mpv_opengl_init_params gl{procAddress, nullptr};
  int advanced = 0;
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_OPENGL)},
      {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl},
      {MPV_RENDER_PARAM_ADVANCED_CONTROL, &advanced},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  const int rc = mpv_render_context_create(&render_, backend_->handle(), params);
  if (rc < 0) {
    CDL_WARN("playback") << "mpv render context failed:" << mpv_error_string(rc);
    render_ = nullptr;
    return;
  }
  mpv_render_context_set_update_callback(
      render_,
      [](void* ctx) {
        // From a player thread: ask for a repaint on the UI thread.
        QMetaObject::invokeMethod(static_cast<QWidget*>(ctx), qOverload<>(&QWidget::update),
                                  Qt::QueuedConnection);
      },
      gl_);
  backend_->videoAttached();
}

void MpvVideoWidget::startSoftwareOutput() {
  if (!backend_ || !backend_->handle()) return;
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_SW)},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  const int rc = mpv_render_context_create(&render_, backend_->handle(), params);
  if (rc < 0) {
    CDL_WARN("playback") << "mpv render context failed:" << mpv_error_string(rc);
    render_ = nullptr;
    return;
  }
  turns_ = backend_->pictureTurn();
  connect(backend_, &MpvBackend::pictureTurnChanged, this, [this](int quarterTurns) {
    turns_ = quarterTurns;
    if (software_) software_->resize(renderSize());
    update();
  });
  software_ = std::make_unique<MpvSoftwareRenderer>(render_, this, renderSize());
  backend_->videoAttached(true);
}

void MpvVideoWidget::frameDrawn() {
  ++renderedFrames_;
  emit frameRendered();
}

void MpvVideoWidget::redraw() {
  if (gl_) gl_->update();
  if (software_) software_->redraw();
}

void MpvVideoWidget::paintEvent(QPaintEvent*) {
  if (gl_) return;
  QPainter painter(this);
  quint64 number = 0;
  if (software_ && software_->draw(painter, rect(), devicePixelRatioF(), turns_, &number)) {
    // A repaint with no new picture asks for one: the state may have changed since.
    if (number == drawnPicture_) {
      software_->redraw();
      return;
    }
    drawnPicture_ = number;
    frameDrawn();
    return;
  }
  painter.fillRect(rect(), Qt::black);
}

void MpvVideoWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (gl_) gl_->setGeometry(rect());
  if (software_) software_->resize(renderSize());
  placeOverlay();
  applyBitmapLift();
}

void MpvVideoWidget::applyBitmapLift() {
  if (!backend_ || height() <= 0) return;
  const int position = std::clamp(100 - int(std::lround(100.0 * lift_ / height())), 0, 100);
  if (position == subPos_) return;
  subPos_ = position;
  auto placing = setWidgetSubPos(backend_, position);
  Q_UNUSED(placing);
}

void MpvVideoWidget::showSubtitle(const QString& text) {
  overlay_->setText(text.toHtmlEscaped().replace('\n', QLatin1String("<br>")));
  overlay_->setVisible(!text.trimmed().isEmpty());
  placeOverlay();
}

void MpvVideoWidget::applyOverlayStyle() {
  const int size = std::max(1, int(32 * scale_));
  overlay_->setStyleSheet(
      QStringLiteral("QLabel { color: white; background: rgba(0,0,0,170); font-size: %1px;"
                     " font-weight: 400; padding: 0px %2px; }")
          .arg(size)
          .arg(int(16 * scale_)));
}

void MpvVideoWidget::placeOverlay() {
  if (!overlay_->isVisible()) return;
  overlay_->setGeometry(subtitleBoxGeometry(overlay_, size(), scale_, lift_));
  overlay_->raise();
}

}  // namespace cdl::media
