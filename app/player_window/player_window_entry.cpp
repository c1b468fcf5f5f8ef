#include "app/player_window/player_window_entry.h"

#include <QApplication>
#include <QTimer>

#include <stdexcept>

#include "app/cinderlux_app.h"
#include "app/player_window/player_window_page.h"
#include "app/player_window/player_windows.h"
#include "core/async/detach.h"
#include "core/util/json.h"
#include "core/util/logging.h"
#include "data/analytics/analytics_service.h"
#include "data/sync/account_sync_service.h"
#include "features/player/adapters/player_engines.h"
#include "features/settings/app_theme_controller.h"
#include "platform/channels/window_processes.h"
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

QCoro::Task<void> forwardWindowAnalytics(qint64 owner, QString event, OrderedJson properties) {
  auto* facility = platform::MultiWindow::instance();
  if (!facility) co_return;
  QVariantMap call{{QStringLiteral("event"), event},
                   {QStringLiteral("properties"), jsonToVariant(Json::parse(properties.dump()))}};
  QCoro::Task<QVariant> sending = facility->invokeMethod(owner, kAnalyticsEventMethod, call);
  co_await std::move(sending);
}

void endPlayerWindowProcess(const char* why) {
  CDL_WARN("player-window") << "The player window ends:" << why;
  QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(1); });
}

QCoro::Task<void> showPlayerWindowHost() {
  auto* engine = platform::Engine::current();
  if (!engine) co_return;
  platform::MethodChannel channel(QStringLiteral("multi_window"), engine->messenger());
  QCoro::Task<QVariant> showing = channel.invokeMethod(QStringLiteral("show"));
  co_await std::move(showing);
}

void forwardAnalyticsTo(const Json& args) {
  const auto owner = jsonString(args, "analyticsOwner");
  if (!owner) return;
  bool ok = false;
  const qint64 ownerId = owner->toLongLong(&ok);
  if (!ok) return;
  AnalyticsService::instance().forwarder = [ownerId](QString event, OrderedJson properties) {
    return forwardWindowAnalytics(ownerId, std::move(event), std::move(properties));
  };
}

// Waits for the members that did not go on the command line (a spare window waits until it is
// taken), then lets the page start. Analytics go to the main window only from then on: until it
// is taken, a spare is nobody's window.
QCoro::Task<void> awaitWindowMembers(QCoro::Task<Json> joining, QPointer<PlayerWindowPage> page,
                                     Json args) {
  Json members;
  try {
    members = co_await std::move(joining);
  } catch (const std::exception& e) {
    endPlayerWindowProcess(e.what());
    co_return;
  }
  forwardAnalyticsTo(args);
  if (page) page->addArguments(members);
}

}  // namespace

void sendWithoutMainWindow(AccountSyncService& engine, platform::MultiWindow* facility) {
  auto* owner = qobject_cast<platform::ChildMultiWindow*>(facility);
  if (!owner || owner->ownerLost()) {
    engine.runCyclesOffThread();
    return;
  }
  QObject::connect(owner, &platform::ChildMultiWindow::ownerGone, &engine,
                   [raw = &engine] { raw->runCyclesOffThread(); });
}

std::unique_ptr<LibrarySync> playerWindowSync(LibraryService& service) {
  std::unique_ptr<AccountSyncService> engine = AccountSyncService::forPlayerWindow(service);
  sendWithoutMainWindow(*engine, platform::MultiWindow::instance());
  return engine;
}

std::optional<ServerTarget> playerWindowServerTarget(const QStringList& arguments) {
  if (arguments.size() <= 2 || !isPlayerWindow(arguments)) return std::nullopt;
  const auto name = jsonString(windowArguments(arguments), "serverEnvironment");
  if (!name) return std::nullopt;
  return parseServerTarget(*name);
}

void readPlayerWindowEngineAhead(const QStringList& arguments) {
  if (isPlayerWindow(arguments)) player::listPlaybackEngineLibrariesAhead();
}

QCoro::Task<bool> runPlayerWindowIfRequested(QStringList arguments) {
  if (!isPlayerWindow(arguments)) co_return false;
  // A player window plays soon: its engine's library loads, and the engine starts, while the
  // window sets itself up.
  player::startPlaybackEngineAhead();
  Json args = windowArguments(arguments);
  const auto spare = args.find(platform::kWindowSpareMember);
  const bool aheadOfTime = spare != args.end() && spare->is_boolean() && spare->get<bool>();
  if (spare != args.end()) args.erase(spare);
  const qint64 windowId = arguments.size() >= 2 ? arguments.at(1).toLongLong() : 0;
  // The main window's socket is joined while the window sets itself up.
  platform::ChildMultiWindow* facility = nullptr;
  std::optional<QCoro::Task<Json>> joining;
  if (const auto socket = jsonString(args, platform::kWindowSocketMember)) {
    const QByteArray token = platform::readWindowTokenFromStdin();
    facility = platform::ChildMultiWindow::create(*socket, windowId).release();
    facility->setParent(qApp);
    platform::MultiWindow::setInstance(facility);
    facility->setShowAction(
        [] { detach(showPlayerWindowHost(), QStringLiteral("Showing the player window")); });
    joining.emplace(facility->join(token));
    args.erase(platform::kWindowSocketMember);
  }
  QCoro::Task<void> appearance = AppThemeController::forWindow().load();
  co_await std::move(appearance);
  PlayerWindowPage::Options pageOptions;
  pageOptions.argumentsLater = joining.has_value();
  pageOptions.aheadOfTime = aheadOfTime;
  auto* page = new PlayerWindowPage(args, pageOptions);
  auto* root = playerWindowRoot(page);
  if (auto* engine = platform::Engine::current()) {
    engine->setRootView(root);
  } else {
    delete root;
    page = nullptr;
  }
  QPointer<PlayerWindowPage> prepared(page);
  // A window asked for at once has its members soon: it shows with them, while its engine still
  // prepares. A spare gets them only once it is taken, after it reported ready.
  if (joining) {
    detach(awaitWindowMembers(std::move(*joining), prepared, args),
           QStringLiteral("Joining the main window"));
  } else {
    forwardAnalyticsTo(args);
  }
  // Ahead of the selection: a spare window is ready for it once this is done.
  if (prepared) {
    QCoro::Task<void> preparing = prepared->prepare();
    co_await std::move(preparing);
  }
  if (facility) facility->reportReady();
  co_return true;
}

}  // namespace cdl
