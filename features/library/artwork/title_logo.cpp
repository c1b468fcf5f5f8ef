/*
 * Shows a title's logo image or, failing that, the caller's fallback widget, and fades between
 * them. resolve() starts a round: it takes a cached answer at once, or shows an empty box, starts
 * the time-out and detaches resolution(), which finds, loads and decodes a logo. A result goes to
 * settle(), which moves shown_ and restarts the fade, while placeFallback() and paintEvent() turn
 * the shared progress_ into the opacity of text and logo. generation_ ties a round to its
 * candidates, so one that has been overtaken stops at its next check.
 */
#include "features/library/artwork/title_logo.h"

#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <cmath>

#include "core/async/detach.h"
#include "features/library/artwork/metadata_artwork.h"

namespace cdl {

namespace {

QString titleLogoIds(const QList<ArtworkDescriptor>& candidates) {
  QStringList ids;
  for (const auto& candidate : candidates) ids << candidate.id;
  return ids.join(QLatin1Char('\n'));
}

}  // namespace

TitleLogo::TitleLogo(ArtworkService* service, QList<ArtworkDescriptor> candidates,
                     QWidget* fallback, TitleLogoOptions options, QWidget* parent)
    : QWidget(parent),
      service_(service),
      candidates_(std::move(candidates)),
      fallback_(fallback ? fallback : new QWidget),
      options_(options) {
  // fallback_ is never null, an empty widget standing in for a missing one, so the other methods
  // use it unchecked. As a child it is deleted with this widget.
  fallback_->setParent(this);
  fallbackOpacity_ = new QGraphicsOpacityEffect(fallback_);
  fallback_->setGraphicsEffect(fallbackOpacity_);
  fallback_->hide();
  timeout_.setSingleShot(true);
  connect(&timeout_, &QTimer::timeout, this, [this] {
    // The text shows; the resolution goes on and may still bring the logo.
    failed_ = true;
    settle(State::Text);
  });
  crossFade_.setDuration(kCrossFadeMs);
  crossFade_.setStartValue(0.0);
  crossFade_.setEndValue(1.0);
  crossFade_.setEasingCurve(QEasingCurve::Linear);
  connect(&crossFade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    progress_ = value.toReal();
    placeFallback();
    update();
  });
  resolve();
  // The first state shows without a fade.
  crossFade_.stop();
  progress_ = 1;
  previous_ = shown_;
  placeFallback();
}

TitleLogo::~TitleLogo() { timeout_.stop(); }

void TitleLogo::setCandidates(ArtworkService* service, const QList<ArtworkDescriptor>& candidates) {
  const bool same = service == service_ && titleLogoIds(candidates) == titleLogoIds(candidates_);
  service_ = service;
  // Taken over even when the ids match, since blankHeight() reads the sizes in the descriptors.
  candidates_ = candidates;
  if (!same) resolve();
}

TitleLogo::State TitleLogo::state() const { return shown_; }

void TitleLogo::resolve() {
  // From here on a resolution() still waiting for the last list finds its number outdated and ends
  // without touching the widget.
  const int generation = ++generation_;
  timeout_.stop();
  chosen_.reset();
  file_.reset();
  logo_ = QImage();
  failed_ = candidates_.isEmpty() || !service_;
  if (failed_) {
    settle(State::Text);
    return;
  }
  if (auto known = service_->cachedLogo(candidates_)) {
    // A known answer without a logo or its file is final: the text shows with no wait and no
    // time-out.
    if (!known->descriptor || !known->file) {
      failed_ = true;
      settle(State::Text);
      return;
    }
    const QImage image =
        ArtworkImageCache::instance().decodeNow(*known->file, options_.decodeWidth);
    if (image.isNull()) {
      failed_ = true;
      settle(State::Text);
      return;
    }
    chosen_ = known->descriptor;
    file_ = known->file;
    logo_ = image;
    settle(State::Logo);
    return;
  }
  settle(State::Resolving);
  timeout_.start(options_.timeoutMs);
  detach(resolution(candidates_, generation), QStringLiteral("title logo"));
}

// Runs detached, so the widget or the service may be gone after a co_await; both are held by
// QPointer, and self and the generation are checked again before members are used. The candidates
// come by value, as the coroutine may outlive the caller's list.
QCoro::Task<void> TitleLogo::resolution(QList<ArtworkDescriptor> candidates, int generation) {
  QPointer<TitleLogo> self(this);
  QPointer<ArtworkService> service = service_;
  std::optional<ArtworkDescriptor> chosen;
  QCoro::Task<std::optional<ArtworkDescriptor>> resolving = service->resolveLogo(candidates);
  try {
    chosen = co_await std::move(resolving);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const std::exception&) {
    // Unresolvable counts as no logo.
  }
  if (!self || generation != self->generation_) co_return;
  QString file;
  if (chosen && service && !service->disposed()) {
    QCoro::Task<QString> loading = service->load(*chosen);
    try {
      file = co_await std::move(loading);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (const std::exception&) {
      // A logo that cannot be loaded shows the text.
    }
    if (!self || generation != self->generation_) co_return;
  }
  if (file.isEmpty()) {
    self->timeout_.stop();
    self->failed_ = true;
    self->settle(State::Text);
    co_return;
  }
  QCoro::Task<QImage> decoding =
      ArtworkImageCache::instance().decode(file, self->options_.decodeWidth);
  QImage image = co_await std::move(decoding);  // g++ 12: see docs/ARCHITECTURE.md
  if (!self || generation != self->generation_) co_return;
  self->timeout_.stop();
  if (image.isNull()) {
    self->failed_ = true;
    self->settle(State::Text);
    co_return;
  }
  self->chosen_ = chosen;
  self->file_ = file;
  self->logo_ = image;
  self->failed_ = false;
  self->settle(State::Logo);
}

void TitleLogo::settle(State next) {
  // Settling on the state already shown repaints without a fade or a signal, for instance when the
  // text is decided after the time-out has shown it.
  if (next == shown_) {
    update();
    return;
  }
  previous_ = shown_;
  shown_ = next;
  progress_ = 0;
  // start() does nothing on a running animation, so a fade under way is stopped first to begin
  // again at 0.
  crossFade_.stop();
  crossFade_.start();
  updateGeometry();
  placeFallback();
  update();
  emit stateChanged(next);
}

int TitleLogo::blankHeight(int availableWidth) const {
  int height = options_.maxHeight;
  if (!candidates_.isEmpty()) {
    const auto& first = candidates_.first();
    if (first.width && first.height && *first.width >= 1 && *first.height >= 1 &&
        availableWidth > 0) {
      // A 1000 x 200 logo has aspect 5: at 300 wide it needs 60, at 600 it would need 120 and is
      // held to the default limit of 80.
      const double aspect = double(*first.width) / double(*first.height);
      height = std::min(height, int(std::ceil(availableWidth / aspect)));
    }
  }
  return height;
}

int TitleLogo::heightForWidth(int width) const {
  switch (shown_) {
    case State::Logo: {
      if (logo_.isNull() || logo_.width() <= 0) return options_.maxHeight;
      const double natural = double(width) * logo_.height() / logo_.width();
      return std::min(options_.maxHeight, int(std::ceil(natural)));
    }
    case State::Text:
      return fallback_->hasHeightForWidth() ? fallback_->heightForWidth(width)
                                            : fallback_->sizeHint().height();
    case State::Resolving:
      return blankHeight(width);
  }
  return options_.maxHeight;
}

QSize TitleLogo::sizeHint() const {
  const int width = std::max(fallback_->sizeHint().width(), 200);
  return {width, heightForWidth(width)};
}

QSize TitleLogo::minimumSizeHint() const { return {0, heightForWidth(std::max(width(), 1))}; }

QRectF TitleLogo::logoRect() const {
  if (logo_.isNull()) return {};
  const QSizeF box(width(), std::min(height(), options_.maxHeight));
  const QSizeF drawn = QSizeF(logo_.size()).scaled(box, Qt::KeepAspectRatio);
  // Centred and on the bottom edge: an 800 x 100 logo in a 400 x 80 widget is drawn 400 x 50 at
  // (0, 30).
  return QRectF((width() - drawn.width()) / 2, height() - drawn.height(), drawn.width(),
                drawn.height());
}

void TitleLogo::placeFallback() {
  // A quarter of the way from text to logo the text stands at 0.75 and the logo at 0.25; between
  // the empty box and the logo the text stays hidden.
  const qreal weight = shown_ == State::Text      ? progress_
                       : previous_ == State::Text ? 1 - progress_
                                                  : 0;
  fallbackOpacity_->setOpacity(weight);
  fallback_->setVisible(weight > 0);
  const int h = fallback_->hasHeightForWidth() ? fallback_->heightForWidth(width())
                                               : fallback_->sizeHint().height();
  fallback_->setGeometry(0, height() - h, width(), h);
}

void TitleLogo::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeFallback();
}

void TitleLogo::paintEvent(QPaintEvent*) {
  if (logo_.isNull()) return;
  // The logo fades in but not out: resolve() drops the image before the state moves away from it.
  const qreal weight = shown_ == State::Logo ? progress_ : 0;
  if (weight <= 0) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.setOpacity(weight);
  painter.drawImage(logoRect(), logo_);
}

}  // namespace cdl
