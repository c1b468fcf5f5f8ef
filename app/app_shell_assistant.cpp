/*
 * Ties the assistant to the shell: it tells the assistant where the user is, puts the chat page on
 * the root navigator and takes it off again, and turns a media row from a chat card into something
 * playable. The row becomes a SourceEntry, the launcher turns that into a selection, and play()
 * takes it from there. The services are reached by dynamic_cast from the shell's generic pointers,
 * so a service of another type counts as absent. Version lookup and choice run in local helpers.
 * Code that resumes after a wait checks a QPointer before it touches the shell, which may have
 * gone meanwhile.
 */
#include "app/app_shell.h"

#include <QApplication>
#include <QCoroFuture>
#include <QCoroTimer>
#include <QDialog>
#include <QPromise>
#include <QVBoxLayout>

#include "app/assistant_shell_service.h"
#include "app/cinderlux_app.h"
#include "app/player_ask_button.h"
#include "app/plugins_shell_service.h"
#include "app/shell_play_requests.h"
#include "capabilities/library/library_scanner.h"
#include "capabilities/playback/playback_launcher.h"
#include "capabilities/sources/source_manager.h"
#include "data/library/library_service.h"
#include "data/storage/sqlite_database.h"
#include "data/updates/app_update_service.h"
#include "features/assistant/chat/ai_chat_view.h"
#include "features/settings/account_sync_page.h"
#include "features/settings/app_update_widgets.h"
#include "features/settings/settings_page.h"
#include "l10n/app_localizations.h"
#include "l10n/ui_texts.h"
#include "ui/adaptive/app_experience.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/adaptive/app_page.h"
#include "ui/adaptive/assistant_action.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/components/app_toast.h"
#include "ui/components/content_state.h"
#include "ui/theme/app_theme.h"

namespace cdl {

// --- assistant ---------------------------------------------------------------------------------

OrderedJson AppShell::aiContext() const {
  // While the player shows, the page is "player" whatever destination lies beneath it.
  const QString page = playing_ ? QStringLiteral("player") : destinationName(selected());
  OrderedJson context = OrderedJson::object();
  // A context source set earlier wins over the current page, so "pageContext" and "page" can name
  // different places.
  context["pageContext"] = pageContext_ ? pageContext_->read() : PageContextData{page}.toJson();
  context["page"] = page.toStdString();
  std::optional<QVariantMap> windowSnapshot;
  // A separate window comes before the embedded page. An open window that has not sent a snapshot
  // yet falls through to the page's own snapshot, and without a page the status is "idle".
  if (playerWindows_ && playerWindows_->isOpen()) windowSnapshot = playerWindows_->lastSnapshot();
  if (windowSnapshot)
    context["playback"] = OrderedJson(variantToJson(QVariant(*windowSnapshot)));
  else if (playerPage_)
    context["playback"] = OrderedJson(variantToJson(QVariant(playerPage_->assistantSnapshot())));
  else
    context["playback"] = OrderedJson{{"status", "idle"}};
  return context;
}

void AppShell::openAssistant() {
  auto* chat = dynamic_cast<ChatShellService*>(chat_.get());
  if (!chat) return;
  // The view is built from a callback, so it holds guarded pointers to the shell and the chat
  // service rather than raw ones.
  QPointer<AppShell> self(this);
  QPointer<ChatShellService> service(chat);
  assistant::showAiChatPage(this, [self, service](std::function<void()> close) -> QWidget* {
    return assistantChatView(self, service, std::move(close));
  });
}

void AppShell::openPlayerAssistant() {
  // Replaces the shared context source instead of changing it; whoever still holds the old one
  // keeps reading the old page. It must be set before the chat page is built.
  pageContext_ = std::make_shared<PageContextSource>(PageContextData{QStringLiteral("player")});
  openAssistant();
}

void AppShell::closeAssistant() {
  // Closes whichever popup and modal dialog are active in the application, not just the
  // assistant's own. Rejecting a dialog counts as dismissing it.
  if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
  if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) dialog->reject();
  AppNavigator* root = AppNavigator::of(this);
  // Pops only while the top page is the chat: a stack of shell, "ai-chat" loses one page, while
  // another page on top of the chat ends the loop at once. A maybePop() that returns false ends it
  // too, so a page that stays cannot make this spin.
  while (root && root->canPop() && root->top() && root->top()->name == QLatin1String("ai-chat") &&
         root->maybePop()) {
  }
}

void AppShell::modelSettings() {
  auto* service = dynamic_cast<AssistantShellService*>(assistant_.get());
  assistant::AssistantModule* module = service ? service->module() : nullptr;
  // The active turn is checked before any navigation, so a refused call leaves the screens as they
  // were.
  if (!module || module->coordinator().activeTurn()) return;
  if (AppNavigator* root = AppNavigator::of(this))
    while (root->canPop() && root->maybePop()) {
    }
  // Selecting comes before asking for the navigator, which is null until its destination is built.
  select(AppDestination::settings);
  AppNavigator* settings = navigator(AppDestination::settings);
  if (!settings) return;
  // Settings goes back to its root first, so repeated calls do not stack one plugin page on
  // another.
  while (settings->canPop() && settings->maybePop()) {
  }
  std::function<QWidget*(const QString&)> pages = PluginsShellService::groupPages(context());
  QWidget* page = pages ? pages(QStringLiteral("model")) : nullptr;
  if (page) settings->push(page, QStringLiteral("PluginGroupPage"));
}

namespace {

// The versions' dialog: the chosen row's id, or none when it was dismissed.
QCoro::Task<std::optional<QString>> chooseShellVersion(QWidget* parent,
                                                       QList<MediaVersion> versions) {
  // The dialog deletes itself on closing, so the answer lives in a shared value that both the
  // button handlers and this coroutine hold. It stays empty unless a version is clicked.
  auto* dialog = new QDialog(parent);
  dialog->setObjectName(QStringLiteral("shell-version-dialog"));
  dialog->setModal(true);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  const QString title = AppLocalizations::of(parent).shellChooseVersion();
  dialog->setWindowTitle(title);
  dialog->setAccessibleName(title);
  auto* column = new QVBoxLayout(dialog);
  auto* heading = new AppText(title, AppTextRole::H4, dialog);
  heading->setObjectName(QStringLiteral("shell-version-title"));
  heading->setWordWrap(true);
  column->addWidget(heading);
  auto* list = new QWidget(dialog);
  list->setObjectName(QStringLiteral("shell-version-list"));
  list->setFixedSize(480, 320);
  auto* rows = new QVBoxLayout(list);
  rows->setContentsMargins(0, 0, 0, 0);
  auto chosen = std::make_shared<std::optional<QString>>();
  for (int i = 0; i < versions.size(); ++i) {
    const MediaVersion& version = versions.at(i);
    QString name = assistant::MediaTools::safeText(version.name);
    auto* button = new AppButton(name, AppButtonVariant::Ghost, list);
    button->setObjectName(QStringLiteral("shell-version-%1").arg(i));
    button->setAccessibleName(name);
    const QString id = version.id;
    QObject::connect(button, &QAbstractButton::clicked, dialog, [dialog, chosen, id] {
      *chosen = id;
      // The id is stored before accept(), because accept() emits finished, which completes the
      // future awaited below.
      dialog->accept();
    });
    rows->addWidget(button);
  }
  rows->addStretch(1);
  column->addWidget(list);
  auto closed = std::make_shared<QPromise<void>>();
  closed->start();
  // finished comes for acceptance and dismissal alike, so both end the wait; only the stored id
  // tells them apart.
  QObject::connect(dialog, &QDialog::finished, dialog, [closed] { closed->finish(); });
  dialog->open();
  QFuture<void> waiting = closed->future();  // g++ 12: see docs/ARCHITECTURE.md
  co_await waiting;
  co_return *chosen;
}

// Reads a text field from a row that may have any shape: a row that is no object, a missing key or
// a value that is not a string gives none. An empty string still counts as present.
std::optional<QString> shellRowText(const OrderedJson& row, const char* key) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

// Looks up one stored version by its id, none without a library or a matching row. The column
// numbers follow the order of the SELECT list, so the two must change together.
std::optional<MediaVersion> shellResourceRow(LibraryService* library, const QString& id) {
  if (!library) return std::nullopt;
  sql::Statement row = library->repository().library().prepare(
      "SELECT id, name, source, item FROM resources "
      "WHERE id=?");
  row.bind(1, id);
  if (!row.step()) return std::nullopt;
  MediaVersion version;
  version.id = row.textAt(0);
  version.name = row.textAt(1);
  version.ref = {row.textAt(2), row.textAt(3)};
  return version;
}

}  // namespace

// Resolves the row in steps: "ref" through the assistant's media tools, then the ids through the
// library. An id replaces whatever "ref" gave, and "resource_id" goes before "media_id".
QCoro::Task<void> AppShell::openChatMedia(OrderedJson row) {
  const auto gone = [] { return std::runtime_error("Resource unavailable"); };
  QPointer<AppShell> self(this);
  auto* service = dynamic_cast<AssistantShellService*>(assistant_.get());
  std::optional<SourceEntry> entry;
  if (std::optional<QString> ref = shellRowText(row, "ref"); ref && service && service->module())
    entry = service->module()->mediaTools().entryForReference(*ref);
  const std::optional<QString> mediaId = shellRowText(row, "media_id");
  const std::optional<QString> resourceId = shellRowText(row, "resource_id");
  if (mediaId || resourceId) {
    QList<MediaVersion> rows;
    if (resourceId) {
      if (std::optional<MediaVersion> one = shellResourceRow(library_.get(), *resourceId))
        rows << *one;
    } else if (library_) {
      // Reached only without a resource id, so the media id is known to be set here.
      rows = library_->versionList(*mediaId);
    }
    if (rows.isEmpty()) throw gone();
    QString chosen = rows.first().id;
    // The user is asked only when there is a real choice: one version plays directly, three open
    // the dialog.
    if (rows.size() > 1) {
      QCoro::Task<std::optional<QString>> choosing = chooseShellVersion(this, rows);
      std::optional<QString> answer = co_await std::move(choosing);
      if (!answer) co_return;  // dismissed
      chosen = *answer;
    }
    if (!self) throw gone();
    // Read again by id, since the version may have been removed while the dialog was open.
    std::optional<MediaVersion> version = shellResourceRow(library_.get(), chosen);
    if (!version) throw gone();
    entry = SourceEntry{std::nullopt, version->ref, version->name, false, false, std::nullopt};
  }
  if (!entry || entry->isFolder || !self) throw gone();
  const std::function<bool()> stillWanted = [self] { return !self.isNull(); };
  QCoro::Task<std::optional<SourceSelection>> selecting =
      launcher().select(entry->ref, entry->name, stillWanted, entry);
  std::optional<SourceSelection> selection = co_await std::move(selecting);
  if (!self || !selection) co_return;
  // The chat closes only once a selection exists, so a failure or a withdrawn selection leaves the
  // user in the conversation.
  closeAssistant();
  QCoro::Task<void> playing = play(std::move(*selection));
  co_await std::move(playing);
}

}  // namespace cdl
