#include "ui/theme/settings_list_view.h"

#include <QCoreApplication>
#include <QEvent>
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
  if (!column_->isVisible()) return;
  // A child added to a shown list (a page rebuilt as it is shown) would otherwise be shown by a
  // queued call and sized by layout requests over several turns of the event loop; a frame
  // painted between them draws its rows over each other in cards too short for them.
  child->show();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

void SettingsListView::resizeEvent(QResizeEvent* event) {
  const QMargins margins = AppSpacing::page(width());
  widget()->layout()->setContentsMargins(margins);
  // Centred columns take their hint width in a box layout: give the column the full width.
  column_->setFixedWidth(std::max(0, std::min(640, width() - margins.left() - margins.right())));
  QScrollArea::resizeEvent(event);
}

}  // namespace cdl
