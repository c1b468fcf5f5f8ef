#pragma once

#include <QAbstractButton>
#include <QWidget>
#include <array>
#include <functional>

#include "ui/components/app_icons.h"
#include "ui/theme/app_theme.h"

namespace cdl {

class AppText;

// The four top-level destinations, in this order.
enum class AppDestination { home, sources, plugins, settings };
inline constexpr int kDestinationCount = 4;

// The destination's name ("home" …): its element keys and its navigator's first route.
QString destinationName(AppDestination destination);
// "Home", "Sources", "Ask", "Settings" in the language of context.
QString destinationLabel(AppDestination destination, const QWidget* context);
AppIcon destinationIcon(AppDestination destination);

enum class ShellLayout { TopBar, SideBar, SideBarCollapsed, BottomBar };

// The layout for an available width W and a text scale: w = W / t with t clamped to 1..2; the
// top bar on television, else the side bar from w = 600 (collapsed below 840), else the bottom
// bar.
ShellLayout chooseShellLayout(double availableWidth, double textScale, bool television);
// The text scale the layout rule reads: the scaled size of 16-point text divided by 16.
double shellTextScale();

using SelectFn = std::function<void(int)>;

// One destination of a bar: an accessibility button marked selected, keyed "nav-<name>" (or
// "tv-nav-<name>" on the top bar).
class NavigationItem : public QAbstractButton, public ThemeAware {
  Q_OBJECT
 public:
  enum class Style { Side, SideCollapsed, Bottom, Tv };
  NavigationItem(AppDestination destination, Style style, QWidget* parent = nullptr);
  AppDestination destination() const { return destination_; }
  void setSelected(bool selected);
  bool selected() const { return isChecked(); }
  void setStyle(Style style) {
    style_ = style;
    relabel();
  }
  void applyTheme(const AppTheme& theme) override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void relabel();

  AppDestination destination_;
  Style style_;
  AppTheme theme_;
  bool themed_ = false;
};

// The side bar: 208 wide, or 80 collapsed (icons alone, the label as tooltip).
class AppSidebar : public QWidget, public ThemeAware {
  Q_OBJECT
 public:
  AppSidebar(int selectedIndex, SelectFn onSelect, bool collapsed, QWidget* parent = nullptr);
  void setSelectedIndex(int index);
  void setCollapsed(bool collapsed);
  bool collapsed() const { return collapsed_; }
  NavigationItem* item(AppDestination destination) const { return items_[int(destination)]; }
  void applyTheme(const AppTheme& theme) override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool collapsed_;
  AppText* mark_;
  std::array<NavigationItem*, 4> items_{};
  QColor card_, border_;
};

// The floating bottom bar of narrow windows.
class AppBottomBar : public QWidget, public ThemeAware {
  Q_OBJECT
 public:
  AppBottomBar(int selectedIndex, SelectFn onSelect, QWidget* parent = nullptr);
  void setSelectedIndex(int index);
  NavigationItem* item(AppDestination destination) const { return items_[int(destination)]; }
  // 62 + 1.4 × (s − 12), s the scaled size of 12-point text.
  static int barHeight();
  // Its place inside a host of that size: 21 from the sides, 12 from the bottom.
  static QRect placement(const QSize& host);
  void applyTheme(const AppTheme& theme) override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::array<NavigationItem*, 4> items_{};
  QColor card_, border_;
};

// The television top bar: the product name, a gap and the four destinations.
class TvNavigation : public QWidget, public ThemeAware {
  Q_OBJECT
 public:
  TvNavigation(int selectedIndex, SelectFn onSelect, QWidget* parent = nullptr);
  void setSelectedIndex(int index);
  NavigationItem* item(AppDestination destination) const { return items_[int(destination)]; }
  void applyTheme(const AppTheme& theme) override;

 private:
  AppText* name_;
  std::array<NavigationItem*, 4> items_{};
};

}  // namespace cdl
