#pragma once

#include <QCoroTask>
#include <QLineEdit>
#include <QObject>
#include <QStringList>
#include <functional>
#include <optional>

#include "ui/theme/app_theme.h"

class QLineEdit;

namespace cdl {

class AppButton;

// The text of a secret field and whether a secret is already stored for it. The stored secret
// itself never comes back into the form: the controller learns only that one exists, and the
// field then shows a fixed mask as its placeholder.
class SecretController : public QObject {
  Q_OBJECT
 public:
  using Loader = std::function<QCoro::Task<bool>()>;
  static inline const QString kStoredMask = QStringLiteral("••••••••");

  explicit SecretController(QObject* parent = nullptr) : QObject(parent) {}
  QString text() const { return text_; }
  void setText(const QString& text);
  bool hasStored() const { return hasStored_; }
  bool disposed() const { return disposed_; }
  // Asks whether a secret is stored; any failure of the loader counts as none. A load that ends
  // after dispose() changes nothing; typed text is never replaced.
  QCoro::Task<void> loadStored(Loader loader);
  // The typed text, trimmed: empty means there is nothing new to save.
  QString edited() const { return text_.trimmed(); }
  // After a successful save: a non-empty field means a secret is stored now.
  void markSaved();
  void dispose();

 Q_SIGNALS:
  void textChanged(const QString& text);
  void storedChanged();

 private:
  QString text_;
  bool hasStored_ = false;
  bool disposed_ = false;
};

// A single-line field for secrets: obscured until revealed, a reveal toggle
// ("secret-input-reveal") and, while revealed and allowed, a copy button ("secret-input-copy")
// that copies the typed text.
class SecretInput : public QWidget, public ThemeAware {
  Q_OBJECT
 public:
  SecretInput(SecretController* controller, const QString& placeholder = {}, bool enabled = true,
              bool allowCopy = false, QStringList autofillHints = {}, QWidget* parent = nullptr);
  QLineEdit* field() const { return field_; }
  AppButton* revealButton() const { return reveal_; }
  AppButton* copyButton() const { return copy_; }
  bool revealed() const { return revealed_; }
  const QStringList& autofillHints() const { return hints_; }
  void applyTheme(const AppTheme& theme) override;

 Q_SIGNALS:
  void submitted();

 protected:
  bool event(QEvent* e) override;

 private:
  void setRevealed(bool revealed);
  void refreshPlaceholder();
  void copy();

  SecretController* controller_;
  QString placeholder_;
  bool allowCopy_;
  QStringList hints_;
  bool revealed_ = false;
  QLineEdit* field_;
  AppButton* reveal_;
  AppButton* copy_;
};

// Both fields carry the theme's field look themselves: under a parent with a style sheet (a
// settings card) Qt hands stock widgets the application's palette, not their window's.

// The single-line text field of settings rows. With a default text, that text is the placeholder
// and resolved() gives it while the field holds nothing but spaces.
class SettingsTextInput : public QLineEdit, public ThemeAware {
  Q_OBJECT
 public:
  explicit SettingsTextInput(const QString& placeholder = {},
                             std::optional<QString> defaultText = std::nullopt,
                             QWidget* parent = nullptr);
  const std::optional<QString>& defaultText() const { return defaultText_; }
  // The trimmed text, or the default when it is empty.
  QString resolved() const;
  void applyTheme(const AppTheme& theme) override;

 protected:
  bool event(QEvent* e) override;

 private:
  std::optional<QString> defaultText_;
};

}  // namespace cdl
