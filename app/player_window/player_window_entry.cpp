#include "app/player_window/player_window_entry.h"

#include <QLabel>
#include <QVBoxLayout>

#include <stdexcept>

#include "app/cinderlux_app.h"
#include "core/util/json.h"
#include "platform/engine/engine.h"

namespace cdl {

namespace {

bool isPlayerWindow(const QStringList& arguments) {
  return !arguments.isEmpty() && arguments.first() == QLatin1String(kPlayerWindowArgument);
}

Json windowArguments(const QStringList& arguments) {
  const QString text = arguments.size() >= 3 ? arguments.at(2) : QStringLiteral("{}");
  auto parsed = tryParseJson(text.toUtf8());
  if (!parsed || !parsed->is_object())
    throw std::invalid_argument("Player window arguments are not a JSON object.");
  return *parsed;
}

// Stands in for the player page until the window's player is built on it.
QWidget* makePlayerWindowPage(const Json& args) {
  auto* page = new QWidget();
  page->setObjectName(QStringLiteral("player-window-page"));
  auto* layout = new QVBoxLayout(page);
  auto* title = new QLabel(jsonString(args, "name").value_or(QString()), page);
  title->setObjectName(QStringLiteral("player-window-title"));
  layout->addWidget(title);
  return page;
}

}  // namespace

std::optional<ServerTarget> playerWindowServerTarget(const QStringList& arguments) {
  if (arguments.size() <= 2 || !isPlayerWindow(arguments)) return std::nullopt;
  const auto name = jsonString(windowArguments(arguments), "serverEnvironment");
  if (!name) return std::nullopt;
  return parseServerTarget(*name);
}

QCoro::Task<bool> runPlayerWindowIfRequested(QStringList arguments) {
  if (!isPlayerWindow(arguments)) co_return false;
  const Json args = windowArguments(arguments);
  // The window's own appearance controller and the forwarding of its analytics to the
  // "analyticsOwner" window plug in here, before the page is shown.
  auto* root = new CinderluxApp(makePlayerWindowPage(args));
  if (auto* engine = platform::Engine::current()) {
    engine->setRootView(root);
  } else {
    delete root;
  }
  co_return true;
}

}  // namespace cdl
