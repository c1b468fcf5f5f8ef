#pragma once

#include <QString>
#include <QWidget>
#include <functional>

namespace cdl {

// A surface that gives its content keyboard, pointer and accessibility behaviour. With an action
// it is enabled: reachable by Tab (never focused by a click), a pointing-hand cursor, Enter,
// Return and Space run the action as a click does, and it is announced as a button with its
// semantic label. Without one it is disabled: not focusable, default cursor, no button, never
// active. Active = enabled and (focused or hovered); content restyles on activeChanged.
class Pressable : public QWidget {
  Q_OBJECT
 public:
  using Action = std::function<void()>;

  explicit Pressable(Action action = {}, QWidget* parent = nullptr);

  void setAction(Action action);
  bool hasAction() const { return static_cast<bool>(action_); }
  void setSemanticLabel(const QString& label);
  const QString& semanticLabel() const { return label_; }

  bool active() const { return hasAction() && (focused_ || hovered_); }
  bool focused() const { return focused_; }
  bool hovered() const { return hovered_; }
  // Runs the action as a tap does; false when disabled.
  bool activate();

 signals:
  void activeChanged(bool active);
  // The action ran (after it returned).
  void tapped();

 protected:
  // Called on every change of the active flag or of the action; the default repaints.
  virtual void activeStateChanged(bool active);
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void setFlags(bool focused, bool hovered);
  void applyEnabled();

  Action action_;
  QString label_;
  bool focused_ = false;
  bool hovered_ = false;
  bool pressing_ = false;
  bool lastActive_ = false;
};

}  // namespace cdl
