#pragma once

#include <QList>
#include <QPointer>

#include "l10n/localized_text.h"
#include "ui/adaptive/page_context.h"
#include "ui/theme/app_theme.h"

class QHBoxLayout;

namespace cdl {

class AppBackground;
class AssistantButton;
class AppButton;
class AppText;

// The frame of every full page: a header (back button, title, page actions, assistant
// button) over the body, on the application background, publishing the page's context.
class AppPage : public PageContextScope, public ThemeAware {
  Q_OBJECT
 public:
  AppPage(const QString& title, QWidget* body, PageContextData pageContext,
          QList<QWidget*> actions = {}, bool bottomSafeArea = true, QWidget* parent = nullptr);
  // A title that follows the window's language.
  AppPage(LocalizedText title, QWidget* body, PageContextData pageContext,
          QList<QWidget*> actions = {}, bool bottomSafeArea = true, QWidget* parent = nullptr);

  // A fixed title (a name, not a text of the application).
  void setTitle(const QString& title);
  // A title read again whenever the window's language changes.
  void setTitle(LocalizedText title);
  QString title() const;
  // Rebuilds the page's context (the page's state changed).
  void setPageContext(PageContextData pageContext);
  QWidget* body() const { return body_; }
  bool bottomSafeArea() const { return bottomSafeArea_; }
  AppButton* backButton() const { return back_; }
  AppText* titleView() const { return title_; }
  AssistantButton* assistantButton() const { return assistant_; }
  QWidget* header() const { return header_; }
  void applyTheme(const AppTheme& theme) override;

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  PageContextData effectiveContext() const;
  void applyTitle(const QString& title);
  void refreshHeader();

  PageContextData pageContext_;
  LocalizedText titleText_;
  QWidget* body_;
  bool bottomSafeArea_;
  AppBackground* background_;
  QWidget* header_;
  QHBoxLayout* headerRow_;
  AppButton* back_;
  AppText* title_;
  QWidget* assistantGap_;
  AssistantButton* assistant_;
};

}  // namespace cdl
