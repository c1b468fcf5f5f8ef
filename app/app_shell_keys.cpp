#include "app/app_shell.h"

#include <QKeyEvent>
#include <QMouseEvent>

#include "app/cinderlux_app.h"
#include "app/player_ask_button.h"
#include "app/plugins_shell_service.h"
#include "app/shell_play_requests.h"
#include "capabilities/sources/source_manager.h"
#include "core/async/detach.h"
#include "core/util/logging.h"
#include "data/updates/app_update_service.h"
#include "l10n/app_localizations.h"
#include "l10n/ui_texts.h"
#include "ui/adaptive/app_experience.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/adaptive/assistant_action.h"
#include "ui/theme/app_theme.h"

namespace cdl {

bool AppShell::handleBack() {
  if (!layouts_) return false;
  if (playing_) {
    // The player closes; the destination beneath stays as it was.
    detach(exitPlayer(), QStringLiteral("leave the player"));
    return true;
  }
  if (index_ == 0 && atRoot(0)) return false;
  AppNavigator* nav = navigator(AppDestination(index_));
  // A root page may keep itself (the sources page goes up a folder while browsing).
  bool kept = false;
  if (nav && nav->depth() == 1 && nav->top() && nav->top()->page &&
      nav->top()->page->metaObject()->indexOfMethod("interceptBack()") >= 0)
    QMetaObject::invokeMethod(nav->top()->page, "interceptBack", Q_RETURN_ARG(bool, kept));
  if (kept) return true;
  if (!(nav && nav->maybePop())) select(AppDestination::home);
  return true;
}

bool AppShell::tvBackKey(QKeyEvent* event) {
  if (!AppExperience::isTelevision(this) || playing_ || !layouts_) return false;
  if (event->key() != Qt::Key_Escape && event->key() != Qt::Key_Back) return false;
  // Only while the shell's page is on top of the root navigator.
  if (auto* root = AppNavigator::of(this);
      root && root->top() && root->top()->page != this && !root->top()->page->isAncestorOf(this))
    return false;
  if (index_ == 0 && atRoot(0)) return false;
  return true;
}

void AppShell::keyPressEvent(QKeyEvent* event) {
  if (tvBackKey(event)) {
    event->accept();
    if (!event->isAutoRepeat()) {
      AppNavigator* nav = navigator(AppDestination(index_));
      if (!(nav && nav->maybePop())) select(AppDestination::home);
    }
    return;
  }
  if (event->key() == Qt::Key_Back && !AppExperience::isTelevision(this)) {
    if (handleBack()) {
      event->accept();
      return;
    }
  }
  event->ignore();
}

void AppShell::keyReleaseEvent(QKeyEvent* event) {
  if (tvBackKey(event)) {
    event->accept();
    return;
  }
  event->ignore();
}

void AppShell::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::BackButton && handleBack()) {
    event->accept();
    return;
  }
  event->ignore();
}

bool AppShell::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::KeyPress && type != QEvent::MouseButtonPress) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  if (!widget || !layouts_ || !isVisible() || widget->window() != window()) return false;
  if (type == QEvent::MouseButtonPress) {
    // The widgets under the pointer (the player's surface) take every press: the back button
    // is the shell's before theirs.
    if (static_cast<QMouseEvent*>(event)->button() != Qt::BackButton) return false;
    if (widget != this && !isAncestorOf(widget)) return false;
    return handleBack();
  }
  // The back key reaches the shell through its own widgets (the player closes a panel first);
  // focus left on a widget around the shell would never pass it down.
  const auto* key = static_cast<QKeyEvent*>(event);
  if (key->key() != Qt::Key_Back || AppExperience::isTelevision(this)) return false;
  if (widget == this || isAncestorOf(widget) || !widget->isAncestorOf(this)) return false;
  return handleBack();
}

void AppShell::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  updateChrome();
}

void AppShell::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LanguageChange && assistantAction_)
    assistantAction_->setLabel(AppLocalizations::of(this).assistantAsk());
  if (event->type() == QEvent::LanguageChange && library_ && factories_.followUiLanguage) {
    try {
      factories_.followUiLanguage(*library_, AppLocalizations::of(this).localeName());
    } catch (const std::exception& e) {
      CDL_WARN("shell") << "The interface language was not stored:" << e.what();
    }
  }
  QWidget::changeEvent(event);
}

}  // namespace cdl
