/*
 * Keeps an episode shelf's scroll offset apart from its scroll bar, so that a rebuilt shelf can
 * take it over. Once attach() has bound a bar, jumpTo() and animateTo() move that bar, and its
 * changes run through track(), which stores the offset and derives the chunk from it.
 */
#include "features/library/detail/sections/episode_shelf_state.h"

#include <QEasingCurve>
#include <QScrollBar>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

namespace cdl {

EpisodeShelfState::EpisodeShelfState(QObject* parent) : QObject(parent) {}

EpisodeShelfState::~EpisodeShelfState() {
  if (animation_) animation_->stop();
}

// The added 0.5 rounds to the nearest card: at 2213 the tenth card is still nearest (chunk 0), at
// 2214 the eleventh is (chunk 1).
int EpisodeShelfState::chunkForOffset(double offset) {
  return static_cast<int>((offset / kCardStep + 0.5) / kChunkSize);
}

void EpisodeShelfState::attach(QScrollBar* bar) {
  // A running animation carries over to the rebuilt shelf.
  if (tracking_) disconnect(tracking_);
  bar_ = bar;
  if (!bar) return;
  // The new shelf starts where the old one was, as far as its extent allows.
  bar->setValue(static_cast<int>(std::lround(offset_)));
  // Connected only after the value is set: a bar without its full range may cut the value short,
  // and tracking that would overwrite the kept offset.
  tracking_ = connect(bar, &QScrollBar::valueChanged, this, &EpisodeShelfState::track);
  // A rebuilt shelf may only learn its extent once laid out: restore the offset then too.
  connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
    if (bar_ != bar) return;
    const int kept = static_cast<int>(std::lround(offset_));
    if (bar->value() != kept && kept <= maximum) bar->setValue(kept);
  });
}

bool EpisodeShelfState::attached() const { return !bar_.isNull(); }

double EpisodeShelfState::maxExtent() const { return bar_ ? bar_->maximum() : 0.0; }

void EpisodeShelfState::jumpTo(double offset) {
  if (!bar_) return;
  if (animation_) animation_->stop();
  const double clamped = std::clamp(offset, 0.0, maxExtent());
  bar_->setValue(static_cast<int>(std::lround(clamped)));
  // setValue() emits nothing when the value is unchanged, so the chunk is brought up to date
  // directly.
  track(bar_->value());
}

void EpisodeShelfState::animateTo(double target) {
  if (!bar_) return;
  // Also turns an infinite target into the end of the shelf.
  const double clamped = std::clamp(target, 0.0, maxExtent());
  if (animation_) animation_->stop();
  auto* animation = new QVariantAnimation(this);
  animation_ = animation;
  animation->setDuration(380);
  animation->setEasingCurve(QEasingCurve::OutCubic);
  animation->setStartValue(static_cast<double>(bar_->value()));
  animation->setEndValue(clamped);
  connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    if (bar_) bar_->setValue(static_cast<int>(std::lround(value.toDouble())));
  });
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void EpisodeShelfState::setChunk(int chunk) {
  if (chunk == chunk_) return;
  chunk_ = chunk;
  emit chunkChanged(chunk_);
}

void EpisodeShelfState::track(int value) {
  const double offset = value;
  if (offset != offset_) {
    offset_ = offset;
    emit offsetChanged(offset_);
  }
  setChunk(chunkForOffset(offset_));
}

}  // namespace cdl
