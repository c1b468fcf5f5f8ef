#include "ui/theme/stock_widget_style.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "tests/support/test_support.h"
#include "tests/support/ui_host.h"

namespace cdl {
namespace {

// The root of a window themed as the program themes its own: the palette and the style sheet on
// the root widget, so popups (their own windows) get only what the sheet gives them.
struct StockThemedWindow {
  explicit StockThemedWindow(Brightness brightness) : theme(AppTheme::build(brightness)) {
    root.setPalette(StockWidgetStyle::palette(theme));
    root.setStyleSheet(StockWidgetStyle::styleSheet(theme));
    root.setAutoFillBackground(true);
    QPalette fill = root.palette();
    fill.setColor(QPalette::Window, theme.colors.background);
    root.setPalette(fill);
    auto* column = new QVBoxLayout(&root);
    combo = new QComboBox;
    combo->setObjectName("stock-combo");
    for (const char* item : {"System", "English", "中文"}) combo->addItem(item);
    column->addWidget(combo);
    area = new QScrollArea;
    auto* tall = new QWidget;
    tall->setMinimumSize(200, 2000);
    area->setWidget(tall);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    column->addWidget(area, 1);
    root.resize(320, 300);
    root.show();
    QApplication::processEvents();
  }
  AppTheme theme;
  QWidget root;
  QComboBox* combo;
  QScrollArea* area;
};

// The mean lightness of a widget's pixels as its window shows them.
double stockLightness(QWidget* window, QWidget* w) {
  const QImage shot = window->grab().toImage();
  const QRect box(w->mapTo(window, QPoint(0, 0)), w->size());
  double sum = 0;
  int n = 0;
  for (int y = box.top(); y <= box.bottom(); y += 2)
    for (int x = box.left(); x <= box.right(); x += 2, ++n)
      sum += QColor(shot.pixel(x, y)).lightnessF();
  return n ? sum / n : 0;
}

TEST(StockWidgetStyle, ScrollBarsAndDropDownsTakeTheThemesColours) {
  for (Brightness b : {Brightness::Dark, Brightness::Light}) {
    const bool dark = b == Brightness::Dark;
    SCOPED_TRACE(dark ? "dark" : "light");
    StockThemedWindow window(b);
    test::screenshot(&window.root, dark ? "stock_controls_dark" : "stock_controls_light");
    QScrollBar* bar = window.area->verticalScrollBar();
    ASSERT_TRUE(bar->isVisible());
    // A dark look has no white bar or field; a light one keeps them light.
    const double barLight = stockLightness(&window.root, bar);
    const double comboLight = stockLightness(&window.root, window.combo);
    if (dark) {
      EXPECT_LT(barLight, 0.35);
      EXPECT_LT(comboLight, 0.35);
    } else {
      EXPECT_GT(barLight, 0.6);
      EXPECT_GT(comboLight, 0.6);
    }
    // The handle stands out from its groove.
    const QImage shot = window.root.grab().toImage();
    const QPoint barAt = bar->mapTo(&window.root, QPoint(bar->width() / 2, 0));
    const QColor top(shot.pixel(barAt + QPoint(0, 6)));
    const QColor bottom(shot.pixel(barAt + QPoint(0, bar->height() - 6)));
    EXPECT_NE(top.rgb(), bottom.rgb());
    // The open list is a window of its own and still takes the popover colours.
    window.combo->showPopup();
    QAbstractItemView* list = window.combo->view();
    ASSERT_TRUE(test::waitUntil([&] { return list->isVisible(); }));
    QApplication::processEvents();
    test::screenshot(list->window(), dark ? "stock_combo_list_dark" : "stock_combo_list_light");
    const QColor listBackground(list->viewport()->grab().toImage().pixel(
        list->viewport()->width() - 4, list->viewport()->height() - 4));
    EXPECT_EQ(listBackground.rgb(), window.theme.colors.popover.rgb());
    window.combo->hidePopup();
  }
}

// A menu or a drop-down's list opened from a row reads at the size of the row's text.
TEST(StockWidgetStyle, MenusAndDropDownListsUseTheRowsTextSize) {
  StockThemedWindow window(Brightness::Dark);
  const int rowSize = window.theme.p.pixelSize;
  ASSERT_NE(rowSize, QApplication::font().pixelSize());
  auto* menu = new QMenu(&window.root);
  menu->addAction(QStringLiteral("English"));
  menu->popup(window.root.mapToGlobal(QPoint(10, 10)));
  ASSERT_TRUE(test::waitUntil([&] { return menu->isVisible(); }));
  EXPECT_EQ(menu->font().pixelSize(), rowSize);
  menu->hide();
  window.combo->showPopup();
  ASSERT_TRUE(test::waitUntil([&] { return window.combo->view()->isVisible(); }));
  EXPECT_EQ(window.combo->font().pixelSize(), rowSize);
  EXPECT_EQ(window.combo->view()->font().pixelSize(), rowSize);
  window.combo->hidePopup();
}

}  // namespace
}  // namespace cdl
