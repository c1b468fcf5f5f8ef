#include "ui/theme/settings_list_view.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/tokens/app_spacing.h"

namespace cdl {

SettingsListView::SettingsListView(QWidget* parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  viewport()->setAutoFillBackground(false);
  auto* content = new QWidget;
  auto* row = new QHBoxLayout(content);
  column_ = new QWidget;
  column_->setMaximumWidth(640);
  layout_ = new QVBoxLayout(column_);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->addStretch(1);
  row->addWidget(column_, 1, Qt::AlignTop | Qt::AlignHCenter);
  setWidget(content);
  // setWidget turns the content's auto-fill on, which would paint the stock window colour over
  // the themed background.
  content->setAutoFillBackground(false);
}

void SettingsListView::addChild(QWidget* child) {
  layout_->insertWidget(layout_->count() - 1, child);
}

void SettingsListView::resizeEvent(QResizeEvent* event) {
  const QMargins margins = AppSpacing::page(width());
  widget()->layout()->setContentsMargins(margins);
  // Centred columns take their hint width in a box layout: give the column the full width.
  column_->setFixedWidth(std::max(0, std::min(640, width() - margins.left() - margins.right())));
  QScrollArea::resizeEvent(event);
}

}  // namespace cdl
