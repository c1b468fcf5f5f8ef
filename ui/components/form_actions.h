#pragma once

#include <QList>
#include <QWidget>
#include <functional>
#include <optional>

namespace cdl {

class AppButton;

enum class FormActionKind { primary, secondary, destructive };
enum class FormStatusKind { idle, busy, success, error };

struct FormAction {
  QString label;
  std::function<void()> onPressed;  // empty: shown disabled
  FormActionKind kind = FormActionKind::primary;
  QString key;  // the button's object name
};

struct FormStatus {
  FormStatusKind kind = FormStatusKind::idle;
  QString text;
};

// The buttons of a settings form with its status line. Wide: one line, destructive first and
// primary at the end edge, the status at the start. Compact: a stack, primary on top, the status
// last.
class FormActions : public QWidget {
  Q_OBJECT
 public:
  explicit FormActions(QList<FormAction> actions, std::optional<FormStatus> status = std::nullopt,
                       QWidget* parent = nullptr);
  // The buttons in sorted order (destructive, secondary, primary; stable within a kind).
  const QList<AppButton*>& buttons() const { return buttons_; }
  // The status line ("form-status"), or null.
  QWidget* statusLine() const { return status_; }
  bool compact() const { return compact_; }
  // The actions sorted by kind, stable within one.
  static QList<FormAction> sorted(QList<FormAction> actions);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void rebuild();
  // Rebuilds when the settings width class changed.
  void followCompactness();

  QList<FormAction> actions_;
  std::optional<FormStatus> statusValue_;
  QList<AppButton*> buttons_;
  QWidget* status_ = nullptr;
  QWidget* content_ = nullptr;
  bool compact_ = false;
};

}  // namespace cdl
