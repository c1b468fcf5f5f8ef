#pragma once

#include <QFrame>
#include <QList>
#include <QPointer>
#include <functional>

#include "ui/components/app_icons.h"
#include "ui/theme/app_theme.h"

class QMenu;
class QVBoxLayout;
class QHBoxLayout;

namespace cdl {

class AppText;
class IconView;

// Marks widgets that draw themselves as one settings row: sections give them no extra margins.
class SettingsRowContent {
 public:
  virtual ~SettingsRowContent() = default;
};

// One entry of an action sheet.
struct SettingsSheetAction {
  QString label;
  std::function<void()> callback;
  bool destructive = false;
  bool selected = false;
};

// Tells the sections below it to hide their headers.
class SettingsHeaderScope : public QWidget {
  Q_OBJECT
 public:
  explicit SettingsHeaderScope(bool hidden, QWidget* child = nullptr, QWidget* parent = nullptr);
  bool hidden() const { return hidden_; }
  // The flag of the nearest scope above context; false without one.
  static bool hiddenOf(const QWidget* context);

 private:
  bool hidden_;
};

// The optional parts of a settings row.
struct SettingsRowOptions {
  QString description;
  QWidget* trailing = nullptr;
  std::optional<char32_t> icon;
  QWidget* leading = nullptr;
  std::function<void()> onTap;
  bool chevron = false;
  bool stacked = false;
  bool destructive = false;
  bool emphasised = false;
};

// The standard settings row: optional leading control or icon, label with an optional
// description, optional trailing control, optional chevron. With a tap action the whole row is
// one button.
class SettingsRow : public QFrame, public SettingsRowContent, public ThemeAware {
  Q_OBJECT
 public:
  using Options = SettingsRowOptions;
  SettingsRow(const QString& label, Options options = {}, QWidget* parent = nullptr);
  // A form's field: the label above its input; the row is named "<key>-row".
  static SettingsRow* field(const QString& label, QWidget* input, const QString& key);

  QString label() const;
  AppText* labelView() const { return label_; }
  AppText* descriptionView() const { return description_; }
  QWidget* trailing() const { return trailing_; }
  QWidget* leading() const { return leading_; }
  IconView* iconView() const { return icon_; }
  IconView* chevronView() const { return chevron_; }
  bool isStacked() const { return stackedLayout_; }
  bool tappable() const { return bool(onTap_); }
  void setDescription(const QString& text);
  // A new label (also the row's accessible name).
  void setLabel(const QString& text);
  // Runs the tap action (a click, Enter or Space on the focused row).
  void activate();
  void applyTheme(const AppTheme& theme) override;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  AppText* label_;
  AppText* description_ = nullptr;
  QWidget* trailing_;
  QWidget* leading_ = nullptr;
  IconView* icon_ = nullptr;
  IconView* chevron_ = nullptr;
  std::function<void()> onTap_;
  bool destructive_, emphasised_;
  bool stackedLayout_ = false;
  bool pressed_ = false;
};

// A card of rows with an optional header above and footnote below; thin dividers between rows.
class SettingsSection : public QWidget, public ThemeAware {
  Q_OBJECT
 public:
  SettingsSection(const QString& title, QList<QWidget*> children, const QString& description = {},
                  QWidget* parent = nullptr);
  AppText* header() const { return header_; }
  AppText* footnote() const { return footnote_; }
  QWidget* card() const { return card_; }
  bool headerShown() const;
  int dividerCount() const { return dividers_.size(); }
  const QList<QWidget*>& children() const { return children_; }
  void applyTheme(const AppTheme& theme) override;

 protected:
  bool event(QEvent* event) override;

 private:
  void refreshHeader();
  AppText* header_ = nullptr;
  AppText* footnote_ = nullptr;
  QFrame* card_;
  QList<QWidget*> children_;
  QList<QFrame*> dividers_;
};

struct SettingsMenuItem {
  QString label;
  std::function<void()> callback;
  bool selected = false;
};

// A row offering a choice: a drop-down menu on wide windows, an action sheet on compact ones.
class SettingsMenuRow : public QWidget, public SettingsRowContent {
  Q_OBJECT
 public:
  SettingsMenuRow(const QString& label, QList<SettingsMenuItem> items,
                  std::optional<QString> value = std::nullopt, const QString& description = {},
                  QWidget* parent = nullptr);
  SettingsRow* row() const { return row_; }
  QMenu* menu() const { return menu_; }
  bool compact() const { return compact_; }
  // The value text or selector icon in the trailing area (wide form).
  QWidget* anchor() const { return anchor_; }
  void toggleMenu();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void rebuild();
  // Rebuilds when the settings width class changed.
  void followCompactness();
  void focusMenu();
  void colorIcons();

  QString label_, description_;
  QList<SettingsMenuItem> items_;
  std::optional<QString> value_;
  bool compact_ = false;
  bool built_ = false;
  QVBoxLayout* layout_;
  SettingsRow* row_ = nullptr;
  QWidget* anchor_ = nullptr;
  QMenu* menu_ = nullptr;
};

}  // namespace cdl
