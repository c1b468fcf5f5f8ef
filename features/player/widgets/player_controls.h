#pragma once

#include <QAbstractButton>
#include <QFrame>
#include <QList>
#include <QMargins>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>
#include <functional>
#include <optional>

#include "features/player/widgets/player_style.h"

class QTimer;

namespace cdl::player {

// A dark, slightly translucent panel with a thin light border and a soft shadow.
class PlayerGlass : public QFrame {
  Q_OBJECT
 public:
  explicit PlayerGlass(QWidget* child = nullptr, QMargins padding = QMargins(12, 8, 12, 8),
                       int radius = 12, std::optional<int> width = std::nullopt,
                       QWidget* parent = nullptr);
  // Replaces the content; the old one is deleted.
  void setChild(QWidget* child);
  QWidget* child() const { return child_; }
  int radius() const { return radius_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPointer<QWidget> child_;
  int radius_;
};

struct PlayerChipSpec {
  PlayerGlyph icon = PlayerGlyph::speed;
  QString label;
  std::function<void()> onTap;        // optional
  std::function<void()> onSecondary;  // optional: long press and right click
  QString tooltip;                    // optional
};

// A 26-high pill: an accent icon, then the label in tabular figures. Announced as a button
// named by the tooltip, else the label.
class PlayerChip : public QAbstractButton {
  Q_OBJECT
 public:
  explicit PlayerChip(PlayerChipSpec spec, QWidget* parent = nullptr);
  void setSpec(PlayerChipSpec spec);
  const PlayerChipSpec& spec() const { return spec_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void applySpec();
  PlayerChipSpec spec_;
  QTimer* longPress_;
  bool longPressed_ = false;
};

struct PlayerMenuRowSpec {
  QString label;
  std::optional<PlayerGlyph> icon;
  QString value;   // optional trailing text
  QString detail;  // optional second line
  bool selected = false;
  bool enabled = true;
  bool submenu = false;
  std::function<void()> onTap;  // optional
  int minHeight = 40;
};

// One row of a menu or panel list. Announced as a button with its selected (checked) and
// enabled states.
class PlayerMenuRow : public QAbstractButton {
  Q_OBJECT
 public:
  explicit PlayerMenuRow(PlayerMenuRowSpec spec, QWidget* parent = nullptr);
  void setSpec(PlayerMenuRowSpec spec);
  const PlayerMenuRowSpec& spec() const { return spec_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void applySpec();
  PlayerMenuRowSpec spec_;
  bool hovered_ = false;
};

struct PlayerChoiceWrapSpec {
  QVariantList values;
  QVariant current;
  std::function<QString(const QVariant&)> label;
  std::function<void(const QVariant&)> onSelected;
};

// The values as small pills in rows that wrap, 6 px apart; the current one in the accent colour.
class PlayerChoiceWrap : public QWidget {
  Q_OBJECT
 public:
  explicit PlayerChoiceWrap(PlayerChoiceWrapSpec spec, QWidget* parent = nullptr);
  void setSpec(PlayerChoiceWrapSpec spec);
  const PlayerChoiceWrapSpec& spec() const { return spec_; }
  // The pills, in the order of the values.
  QList<QAbstractButton*> pills() const { return pills_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  int layoutPills(int width, bool apply) const;
  PlayerChoiceWrapSpec spec_;
  QList<QAbstractButton*> pills_;
};

struct PlayerIconButtonSpec {
  QString label;  // tooltip and accessible name
  PlayerGlyph icon = PlayerGlyph::play;
  std::function<void()> onPressed;  // none: disabled
  int size = 40;
  int iconSize = 20;
  bool active = false;  // accent icon
  QString badge;        // optional short text over the icon
};

// A square borderless icon button.
class PlayerIconButton : public QAbstractButton {
  Q_OBJECT
 public:
  explicit PlayerIconButton(PlayerIconButtonSpec spec, QWidget* parent = nullptr);
  void setSpec(PlayerIconButtonSpec spec);
  const PlayerIconButtonSpec& spec() const { return spec_; }
  QSize sizeHint() const override;
  // The icon's colour now: the accent when active, else near-white.
  QColor iconColor() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void applySpec();
  PlayerIconButtonSpec spec_;
  bool hovered_ = false;
};

// A message bubble over the video: icon, semi-bold text and an optional muted detail line.
// Ignores the pointer.
class PlayerOsd : public PlayerGlass {
  Q_OBJECT
 public:
  PlayerOsd(PlayerGlyph icon, const QString& text, const QString& detail = {},
            QWidget* parent = nullptr);
  void setMessage(PlayerGlyph icon, const QString& text, const QString& detail = {});
  QString text() const { return text_; }
  QString detail() const { return detail_; }
  PlayerGlyph icon() const { return icon_; }

 private:
  PlayerGlyph icon_;
  QString text_;
  QString detail_;
};

// A small muted heading row of a panel section, with an optional control at its end.
class PlayerSectionLabel : public QWidget {
  Q_OBJECT
 public:
  explicit PlayerSectionLabel(const QString& label, QWidget* trailing = nullptr,
                              QWidget* parent = nullptr);
  QString label() const { return label_; }
  QWidget* trailing() const { return trailing_; }

 private:
  QString label_;
  QPointer<QWidget> trailing_;
};

struct SegmentedTabsSpec {
  QVariantList values;
  QVariant value;  // the current tab
  std::function<QString(const QVariant&)> label;
  std::function<bool(const QVariant&)> modified;  // optional: a dot after the label
  std::function<void(const QVariant&)> onChanged;
};

// A rounded bar of equally wide, 28-high segments; a modified tab's marker carries the key
// "tab-modified-" followed by the tab's object-name key (`keyOf`).
class SegmentedTabs : public QWidget {
  Q_OBJECT
 public:
  // keyOf names a value in object names ("picture", "sync", "info"); defaults to its text.
  explicit SegmentedTabs(SegmentedTabsSpec spec, std::function<QString(const QVariant&)> keyOf = {},
                         QWidget* parent = nullptr);
  void setSpec(SegmentedTabsSpec spec);
  const SegmentedTabsSpec& spec() const { return spec_; }
  QList<QAbstractButton*> segments() const { return segments_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void rebuild();
  SegmentedTabsSpec spec_;
  std::function<QString(const QVariant&)> keyOf_;
  QList<QAbstractButton*> segments_;
};

// Shows what `builder` makes for the hover state, rebuilt once per change of the flag. Takes
// the hover itself (areas behind it do not see the pointer) and sets no cursor.
class HoverExpand : public QWidget {
  Q_OBJECT
 public:
  explicit HoverExpand(std::function<QWidget*(bool hovered)> builder, QWidget* parent = nullptr);
  bool hovered() const { return hovered_; }
  QWidget* content() const { return content_; }

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void rebuild();
  std::function<QWidget*(bool)> builder_;
  QPointer<QWidget> content_;
  bool hovered_ = false;
};

}  // namespace cdl::player
