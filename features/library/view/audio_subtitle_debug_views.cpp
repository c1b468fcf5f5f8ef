/*
 * Supplies the card, the label and value row and the error line that the debug page is built from.
 * A card stores its colours and radius when Qt polishes it or when applyTheme is called again, and
 * painting reads only those stored values.
 */
#include "features/library/view/audio_subtitle_debug_views.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "ui/components/app_text.h"

namespace cdl {

DebugCard::DebugCard(QWidget* parent) : QFrame(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 14, 16, 16);
  layout->setSpacing(10);
  title_ = new AppText(QString(), AppTextRole::H4, this);
  layout->addWidget(title_);
  body_ = new QVBoxLayout;
  body_->setSpacing(8);
  layout->addLayout(body_);
}

void DebugCard::setTitle(const QString& title) {
  title_->setText(title);
  setAccessibleName(title);
}

void DebugCard::applyTheme(const AppTheme& theme) {
  fill_ = theme.colors.card;
  border_ = theme.colors.border;
  radius_ = theme.cardRadius;
  update();
}

// Polish comes before the first showing, so the colours are set ahead of the first paint.
bool DebugCard::event(QEvent* event) {
  if (event->type() == QEvent::Polish) applyTheme(AppTheme::of(this));
  return QFrame::event(event);
}

void DebugCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  // The half-pixel inset centres the one-pixel border on whole pixels: a card 100 wide is outlined
  // from 0.5 to 99.5, so no edge is cut off.
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
  painter.fillPath(path, fill_);
  painter.setPen(border_);
  painter.drawPath(path);
}

QWidget* debugRow(const QString& label, const QString& value, const QString& name,
                  QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  auto* key = new AppText(label, AppTextRole::Muted, row);
  key->setFixedWidth(170);
  key->setWordWrap(true);
  layout->addWidget(key, 0, Qt::AlignTop);
  auto* shown = new AppText(value, AppTextRole::P, row);
  shown->setWordWrap(true);
  shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Rows without a name share this one, so a lookup by it cannot tell them apart.
  shown->setObjectName(name.isEmpty() ? QStringLiteral("asr-row-value") : name);
  shown->setAccessibleName(label.isEmpty() ? value : label + QStringLiteral(": ") + value);
  layout->addWidget(shown, 1);
  return row;
}

AppText* debugErrorText(const QString& text, QWidget* parent) {
  auto* shown = new AppText(text, AppTextRole::Small, parent);
  shown->setWordWrap(true);
  // Given as a function of the theme, so no fixed colour is stored here.
  shown->setColorOverride([](const AppTheme& theme) { return theme.colors.destructive; });
  return shown;
}

}  // namespace cdl
