/*
 * Keeps routes_ and the stacked widget in step. A change updates routes_ first, then the visible
 * page, then tells the observers and last emits stackChanged(), so observers already find the new
 * top(). A route that leaves lives on in a local until they have run, and its page is deleted
 * later by the event loop.
 */
#include "ui/adaptive/app_navigator.h"

#include "ui/theme/app_theme.h"

namespace cdl {

AppNavigator::AppNavigator(QWidget* parent) : QStackedWidget(parent) {}

AppNavigator::~AppNavigator() { observers_.clear(); }

void AppNavigator::addObserver(NavigatorObserver* observer) { observers_.push_back(observer); }

void AppNavigator::removeObserver(NavigatorObserver* observer) { std::erase(observers_, observer); }

void AppNavigator::setRouteBuilder(const QString& name, RouteBuilder builder) {
  builders_.insert(name, std::move(builder));
}

void AppNavigator::push(QWidget* page, const QString& name, std::function<bool()> willPop) {
  // Stays valid when routes_ grows, because the vector holds pointers to the routes.
  const NavigatorRoute* previous = top();
  auto route = std::make_unique<NavigatorRoute>();
  route->name = name.isEmpty() && routes_.empty() ? QStringLiteral("/") : name;
  route->page = page;
  route->willPop = std::move(willPop);
  // Recorded first: the page asks whether it can pop when it is shown.
  routes_.push_back(std::move(route));
  addWidget(page);
  setCurrentWidget(page);
  // Loops over a copy, so an observer may add or remove observers during the call.
  for (NavigatorObserver* o : std::vector(observers_)) o->didPush(top(), previous);
  Q_EMIT stackChanged();
}

bool AppNavigator::pushNamed(const QString& name) {
  auto it = builders_.constFind(name);
  if (it == builders_.constEnd()) return false;
  push((*it)(), name);
  return true;
}

bool AppNavigator::maybePop() {
  if (!canPop()) return false;
  if (routes_.back()->willPop && !routes_.back()->willPop()) return false;
  std::unique_ptr<NavigatorRoute> popped = std::move(routes_.back());
  routes_.pop_back();
  setCurrentWidget(routes_.back()->page);
  for (NavigatorObserver* o : std::vector(observers_)) o->didPop(popped.get(), top());
  // The QPointer is null if the page was destroyed elsewhere. removeWidget() does not delete a
  // page, hence deleteLater(), which also lets a page finish a handler that asked for the pop.
  if (popped->page) {
    removeWidget(popped->page);
    popped->page->deleteLater();
  }
  Q_EMIT stackChanged();
  return true;
}

void AppNavigator::replace(QWidget* page, const QString& name) {
  if (routes_.empty()) {
    push(page, name);
    return;
  }
  std::unique_ptr<NavigatorRoute> old = std::move(routes_.back());
  // The move left a null entry; it is refilled at once because top() reads it. The depth does not
  // change, so size() == 1 means the first page is being replaced.
  routes_.back() = std::make_unique<NavigatorRoute>();
  routes_.back()->name = name.isEmpty() && routes_.size() == 1 ? QStringLiteral("/") : name;
  routes_.back()->page = page;
  addWidget(page);
  setCurrentWidget(page);
  for (NavigatorObserver* o : std::vector(observers_)) o->didReplace(top(), old.get());
  if (old->page) {
    removeWidget(old->page);
    old->page->deleteLater();
  }
  Q_EMIT stackChanged();
}

bool AppNavigator::canPopPage(const QWidget* page) const {
  // Starts at 1 because the first page can never be popped.
  for (size_t i = 1; i < routes_.size(); ++i)
    if (routes_[i]->page == page) return true;
  return false;
}

AppNavigator* AppNavigator::of(const QWidget* context) {
  for (const QWidget* w = context ? enclosingWidget(context) : nullptr; w; w = enclosingWidget(w)) {
    if (auto* nav = qobject_cast<const AppNavigator*>(w)) return const_cast<AppNavigator*>(nav);
  }
  return nullptr;
}

}  // namespace cdl
