#pragma once

#include <QHash>
#include <QPointer>
#include <QStackedWidget>
#include <functional>
#include <vector>

namespace cdl {

// One page on a navigator's stack with its route name ("/" for the first page when unnamed).
struct NavigatorRoute {
  QString name;
  QPointer<QWidget> page;
  // Asked before a pop; false keeps the page.
  std::function<bool()> willPop;
};

// Told about every change of a navigator's stack.
class NavigatorObserver {
 public:
  virtual ~NavigatorObserver() = default;
  virtual void didPush(const NavigatorRoute* route, const NavigatorRoute* previous) = 0;
  virtual void didPop(const NavigatorRoute* route, const NavigatorRoute* previous) = 0;
  virtual void didReplace(const NavigatorRoute* newRoute, const NavigatorRoute* oldRoute) = 0;
  virtual void didRemove(const NavigatorRoute*, const NavigatorRoute*) {}
};

// A stack of pages, the top one shown.
class AppNavigator : public QStackedWidget {
  Q_OBJECT
 public:
  using RouteBuilder = std::function<QWidget*()>;
  explicit AppNavigator(QWidget* parent = nullptr);
  ~AppNavigator() override;

  void addObserver(NavigatorObserver* observer);
  void removeObserver(NavigatorObserver* observer);
  void setRouteBuilder(const QString& name, RouteBuilder builder);
  bool hasRoute(const QString& name) const { return builders_.contains(name); }

  void push(QWidget* page, const QString& name = {}, std::function<bool()> willPop = {});
  // Builds and pushes a named route; false when the name is unknown.
  bool pushNamed(const QString& name);
  // Pops the top page unless it is the first or its route refuses; true when popped.
  bool maybePop();
  void replace(QWidget* page, const QString& name = {});
  bool canPop() const { return routes_.size() > 1; }
  // Whether the page is on this stack above the first page.
  bool canPopPage(const QWidget* page) const;
  int depth() const { return int(routes_.size()); }
  const NavigatorRoute* top() const { return routes_.empty() ? nullptr : routes_.back().get(); }
  // The navigator that hosts context, or null.
  static AppNavigator* of(const QWidget* context);

 Q_SIGNALS:
  void stackChanged();

 private:
  std::vector<std::unique_ptr<NavigatorRoute>> routes_;
  std::vector<NavigatorObserver*> observers_;
  QHash<QString, RouteBuilder> builders_;
};

}  // namespace cdl
