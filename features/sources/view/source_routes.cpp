/*
 * Lets pages be opened by name and hand back a result. Factories wait in one table; push() builds
 * a page, opens a result slot for it in a second table and shows it on the navigator. finish()
 * fills that slot, and the destruction of the page delivers it to the caller.
 */
#include "features/sources/view/source_routes.h"

#include <QHash>
#include <QPointer>
#include <memory>

#include "ui/adaptive/app_navigator.h"

namespace cdl {

namespace {

QHash<QString, SourceRoutes::Factory>& sourceRouteFactories() {
  static QHash<QString, SourceRoutes::Factory> factories;
  return factories;
}

// The result a pushed page leaves behind, read when the page is destroyed.
QHash<const QObject*, std::shared_ptr<std::any>>& sourceRouteResults() {
  // The table and the destroyed handler in push() share each slot, so finish() can write what the
  // handler later reads.
  static QHash<const QObject*, std::shared_ptr<std::any>> results;
  return results;
}

}  // namespace

namespace SourceRoutes {

void registerRoute(const QString& name, Factory factory) {
  if (factory)
    sourceRouteFactories().insert(name, std::move(factory));
  else
    sourceRouteFactories().remove(name);
}

bool registered(const QString& name) { return sourceRouteFactories().contains(name); }

bool push(QWidget* context, const QString& name, const SourceRouteArgs& args,
          std::function<void(std::any)> onReturn) {
  const Factory factory = sourceRouteFactories().value(name);
  AppNavigator* navigator = AppNavigator::of(context);
  // Checked before the factory runs, so no page is built that nothing could show.
  if (!factory || !navigator) return false;
  QWidget* page = factory(args);
  if (!page) return false;
  auto result = std::make_shared<std::any>();
  sourceRouteResults().insert(page, result);
  // The page is already being destroyed here, so its pointer serves only as the key to remove.
  QObject::connect(page, &QObject::destroyed, [page, result, onReturn] {
    sourceRouteResults().remove(page);
    if (onReturn) onReturn(std::move(*result));
  });
  // A page may refuse to be left: a browser climbs a folder instead, a form that works says no
  // through an invokable mayLeave().
  QPointer<QWidget> guard(page);
  auto* back = dynamic_cast<SourceRouteBack*>(page);
  navigator->push(page, name, [guard, back] {
    if (!guard) return true;
    if (back) return back->willPop();
    bool leave = true;
    if (guard->metaObject()->indexOfMethod("mayLeave()") >= 0)
      QMetaObject::invokeMethod(guard, "mayLeave", Qt::DirectConnection, Q_RETURN_ARG(bool, leave));
    return leave;
  });
  return true;
}

void finish(QWidget* page, std::any result) {
  if (auto it = sourceRouteResults().find(page); it != sourceRouteResults().end())
    **it = std::move(result);
  // A covered page keeps its stored result but pops nothing, since the pop would hit the page
  // above it.
  if (AppNavigator* navigator = AppNavigator::of(page);
      navigator && navigator->top() && navigator->top()->page == page)
    navigator->maybePop();
}

}  // namespace SourceRoutes

}  // namespace cdl
