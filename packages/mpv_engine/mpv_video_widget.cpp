#include "packages/mpv_engine/mpv_video_widget.h"

#include <mpv/client.h>
#include <mpv/render_gl.h>

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QResizeEvent>
#include <algorithm>
#include <cmath>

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

QCoro::Task<void> setWidgetSubPos(QPointer<MpvBackend> backend, int position) {
  if (!backend) co_return;
  try {
    co_await backend->setProperty(mpv::property::kSubPos, position);
  } catch (const std::exception& e) {
    CDL_DEBUG("playback") << "Could not place bitmap subtitles:" << e.what();
  }
}
}  // namespace

bool MpvVideoWidget::warmUp(bool draw) {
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

MpvVideoWidget::MpvVideoWidget(MpvBackend* backend, QWidget* parent)
    : QOpenGLWidget(parent), backend_(backend) {
  setAttribute(Qt::WA_OpaquePaintEvent);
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
}

MpvVideoWidget::~MpvVideoWidget() { freeRenderContext(); }

void MpvVideoWidget::freeRenderContext() {
  if (!render_) return;
  makeCurrent();
  mpv_render_context_free(render_);
  render_ = nullptr;
  doneCurrent();
}

void MpvVideoWidget::initializeGL() {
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
        QMetaObject::invokeMethod(static_cast<MpvVideoWidget*>(ctx), qOverload<>(&QWidget::update),
                                  Qt::QueuedConnection);
      },
      this);
  backend_->videoAttached();
}

void MpvVideoWidget::paintGL() {
  if (!render_) {
    QOpenGLContext::currentContext()->functions()->glClearColor(0, 0, 0, 1);
    QOpenGLContext::currentContext()->functions()->glClear(GL_COLOR_BUFFER_BIT);
    return;
  }
  const qreal ratio = devicePixelRatioF();
  mpv_opengl_fbo fbo{int(defaultFramebufferObject()), int(width() * ratio), int(height() * ratio),
                     0};
  int flip = 1;
  mpv_render_param params[] = {
      {MPV_RENDER_PARAM_OPENGL_FBO, &fbo},
      {MPV_RENDER_PARAM_FLIP_Y, &flip},
      {MPV_RENDER_PARAM_INVALID, nullptr},
  };
  mpv_render_context_render(render_, params);
  if (mpv_render_context_update(render_) & MPV_RENDER_UPDATE_FRAME) update();
  ++renderedFrames_;
  emit frameRendered();
}

void MpvVideoWidget::resizeEvent(QResizeEvent* event) {
  QOpenGLWidget::resizeEvent(event);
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
  const int maxWidth = std::max(10, width() - 32);
  overlay_->setMaximumWidth(maxWidth);
  overlay_->adjustSize();
  const QSize hint = overlay_->sizeHint().boundedTo(QSize(maxWidth, height()));
  const int lineHeight = int(32 * scale_ * 1.4);
  const int h =
      std::max(hint.height(), lineHeight * int(overlay_->text().count(QLatin1String("<br>")) + 1));
  // Above the controls while they cover the bottom of the view, never above the top.
  const int top = std::max(0, height() - int(24 * scale_) - h - lift_);
  overlay_->setGeometry((width() - hint.width()) / 2, top, hint.width(), h);
  overlay_->raise();
}

}  // namespace cdl::media
