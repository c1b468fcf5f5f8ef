#pragma once

#include <QAbstractButton>
#include <QFrame>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "ui/theme/app_theme.h"

class QHBoxLayout;
class QVBoxLayout;

namespace cdl {

class AppButton;
class AppText;

// One entry of a row's actions menu. Without onPressed the entry is shown, muted and disabled.
struct SourceRowAction {
  QString label;
  char32_t icon = 0;
  std::function<void()> onPressed;
  QString key;  // the entry's object name; empty for none
  bool destructive = false;
};

class SourceActionsPopup;

// The actions button at the end of a source row (tooltip "Actions for <title>"); while enabled
// it opens a drop-down of the actions 4 pixels below it, or closes it when it is open. Click,
// Space and Enter open it; Escape closes it and gives the focus back to the button.
class SourceActionsMenu : public QWidget {
  Q_OBJECT
 public:
  SourceActionsMenu(QString title, QList<SourceRowAction> actions, bool enabled = true,
                    QWidget* parent = nullptr);
  ~SourceActionsMenu() override;

  const QList<SourceRowAction>& actions() const { return actions_; }
  bool menuEnabled() const { return enabled_; }
  AppButton* button() const { return button_; }
  // The open drop-down, or null while closed.
  SourceActionsPopup* popup() const { return popup_; }
  bool isOpen() const;
  void toggle();
  void close();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void open();

  QString title_;
  QList<SourceRowAction> actions_;
  bool enabled_;
  AppButton* button_;
  QPointer<SourceActionsPopup> popup_;
};

// One entry of the drop-down: glyph and label, coloured by the action's kind.
class SourceActionEntry : public QAbstractButton {
  Q_OBJECT
 public:
  SourceActionEntry(const SourceRowAction& action, QWidget* parent);
  bool destructive() const { return destructive_; }
  // The colour of its glyph and label in a theme.
  QColor colorIn(const AppTheme& theme) const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  char32_t icon_;
  bool destructive_;
};

// The drop-down of a SourceActionsMenu, whose entries are SourceActionEntry buttons keyed by
// their actions' keys; choosing one closes it, then runs the action. It lies over the owner's
// window rather than in a popup window of its own, so that it is part of that window's
// accessibility tree (popup windows are left out of it); a press or a wheel turn outside it, a
// resize of the window or Escape closes it.
class SourceActionsPopup : public QFrame {
  Q_OBJECT
 public:
  SourceActionsPopup(const QList<SourceRowAction>& actions, SourceActionsMenu* owner,
                     const QString& title);
  ~SourceActionsPopup() override;
  QList<SourceActionEntry*> entries() const { return entries_; }
  // Dividers (8 pixels high) before destructive entries.
  int dividerCount() const { return dividers_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<SourceActionsMenu> owner_;
  QList<SourceActionEntry*> entries_;
  int dividers_ = 0;
};

// The tappable part of a SourceListRow: hover in the accent colour, 8-pixel corners.
class SourceRowArea : public QWidget {
  Q_OBJECT
 public:
  SourceRowArea(std::function<void()> onTap, std::optional<bool> expanded, QWidget* parent);
  bool tappable() const { return static_cast<bool>(onTap_); }
  std::optional<bool> expanded() const { return expanded_; }
  void activate();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::function<void()> onTap_;
  std::optional<bool> expanded_;
  bool hovered_ = false;
};

// The row of a connection, an offered source or a file source: leading view, title, subtitle,
// optional side text (meta) and the actions menu. Compact (meta under the subtitle) below 480
// pixels of width or above a text scale of 1.5; otherwise meta sits at the right, at most 35 %
// of the row. The leading, title and subtitle area runs onTap and is announced as a button
// only when onTap is given.
class SourceListRow : public QWidget {
  Q_OBJECT
 public:
  struct Parts {
    QString title;
    QWidget* leading = nullptr;
    QWidget* subtitle = nullptr;
    QWidget* trailing = nullptr;
    AppText* meta = nullptr;
    std::function<void()> onTap;
    std::optional<bool> expanded;
  };
  explicit SourceListRow(Parts parts, QWidget* parent = nullptr);

  // The layout rule for a width and a text scale.
  static bool compactFor(int width, double textScale);
  bool compact() const { return compact_; }
  bool tappable() const { return static_cast<bool>(onTap_); }
  std::optional<bool> expanded() const { return expanded_; }
  SourceRowArea* tapArea() const { return area_; }
  AppText* titleView() const { return title_; }
  AppText* meta() const { return meta_; }
  QWidget* trailing() const { return trailing_; }
  void activate();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place(int width);

  std::function<void()> onTap_;
  std::optional<bool> expanded_;
  SourceRowArea* area_;
  QWidget* gap_;
  AppText* title_;
  AppText* meta_;
  QWidget* trailing_;
  QHBoxLayout* row_;
  QVBoxLayout* column_;
  bool compact_ = false;
  bool placed_ = false;
};

// Text of a subtitle or a status line in the muted style.
AppText* sourceRowText(const QString& text, QWidget* parent = nullptr);

}  // namespace cdl
