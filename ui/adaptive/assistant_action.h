#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

namespace cdl {

class AppButton;
class PageContextSource;

// The shell's way to open the assistant from any page: attached to a widget above the pages,
// found by the assistant buttons in page headers.
class AssistantAction : public QObject {
  Q_OBJECT
 public:
  using PageContextCallback = std::function<void(std::shared_ptr<PageContextSource>)>;
  AssistantAction(QString label, std::function<void()> onOpen, PageContextCallback onPageContext,
                  QWidget* host);

  const QString& label() const { return label_; }
  void setLabel(const QString& label);
  // Hands the page's context source (or none) to the shell, then opens the assistant.
  void open(const QWidget* context);
  // The action attached to the nearest widget above context, or null.
  static AssistantAction* maybeOf(const QWidget* context);

 Q_SIGNALS:
  void changed();

 private:
  QString label_;
  std::function<void()> onOpen_;
  PageContextCallback onPageContext_;
};

// The assistant button of a page header: a 40 by 40 ghost icon button when an action is in
// scope, nothing (zero size) without one. A builder may supply a custom button.
class AssistantButton : public QWidget {
  Q_OBJECT
 public:
  using Builder = std::function<QWidget*(QWidget* context, AssistantAction* action)>;
  explicit AssistantButton(Builder builder = {}, QWidget* parent = nullptr);
  AssistantAction* action() const { return action_; }
  QWidget* button() const { return button_; }
  // Looks the action up again (after the button moved into a new tree).
  void refresh();

 Q_SIGNALS:
  void actionChanged();

 protected:
  bool event(QEvent* event) override;

 private:
  Builder builder_;
  QPointer<AssistantAction> action_;
  QWidget* button_ = nullptr;
};

}  // namespace cdl
