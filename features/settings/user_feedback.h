#pragma once

#include <QCoroTask>
#include <QWidget>
#include <functional>

#include "ui/adaptive/app_page.h"

class QPlainTextEdit;

namespace cdl {

class FormActions;
class SettingsTextInput;

// Sends a report (message, name, e-mail) to the crash-report service; false when refused.
using FeedbackSender = std::function<QCoro::Task<bool>(QString, QString, QString)>;
// Whether the crash-report client runs, and how feedback reaches it (tests replace both).
void setFeedbackServiceForTesting(std::function<bool()> enabled, FeedbackSender sender);

// Opens the feedback form as a page ("UserFeedbackPage"), or, without crash reporting, the toast
// "Feedback is currently unavailable. Please try again later.".
void openUserFeedback(QWidget* context);

// The feedback form: a required description, optional name and e-mail, "Send feedback" and
// "Cancel". An empty description is refused before anything is sent.
class UserFeedbackPage : public AppPage {
  Q_OBJECT
 public:
  explicit UserFeedbackPage(FeedbackSender sender, QWidget* parent = nullptr);
  QCoro::Task<void> submit();
  bool sending() const { return sending_; }

 private:
  void refreshActions();

  FeedbackSender sender_;
  QPlainTextEdit* description_;
  SettingsTextInput* name_;
  SettingsTextInput* email_;
  QWidget* actionsHolder_;
  FormActions* actions_ = nullptr;
  QString status_;
  bool statusIsError_ = false;
  bool sending_ = false;
};

}  // namespace cdl
