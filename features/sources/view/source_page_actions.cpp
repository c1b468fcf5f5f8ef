/*
 * Runs what the user starts from the page: opening forms, playing an entry, syncing the connector
 * directory, and switching, removing, hiding or reconfiguring a source. Most operations are
 * coroutines that suspend on a dialog, the controller or the source manager, and the page can be
 * destroyed meanwhile. They therefore hold a QPointer to the page and test it, often with
 * tornDown_, before touching members again. Forms opened through SourceRoutes report back in a
 * callback that reloads the list. Redraws go through refresh or rebuild, so no operation here
 * edits a row directly.
 */
#include "features/sources/view/source_page.h"

#include "capabilities/library/library_scanner.h"
#include "core/async/detach.h"
#include "core/util/logging.h"
#include "features/sources/view/hidden_connector_sources.h"
#include "features/sources/view/source_connection_dialogs.h"
#include "features/sources/view/source_page_parts.h"
#include "features/sources/view/source_routes.h"
#include "l10n/source_page_texts.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"

namespace cdl {

QCoro::Task<void> SourcePage::load(bool more) {
  auto loading = controller_->load(more);
  co_await std::move(loading);
}

// Remembers the ids configured before the form opens, so that afterAddSource can tell a new
// connection from the old ones by comparing sets.
void SourcePage::openAddSource() {
  SourceRouteArgs args;
  args.manager = sources_;
  args.library = library_;
  QSet<QString> before;
  if (sources_)
    for (const SourceConfig& config : sources_->configs()) before.insert(config.id);
  QPointer<SourcePage> self(this);
  SourceRoutes::push(
      this, SourceRoutes::kSourceInstanceForm, args, [self, before](std::any result) {
        if (!self || self->tornDown_) return;
        // The pointer form of any_cast gives null for an empty or differently typed result instead
        // of throwing. Such a result, like a false one, leaves added unset, and the list is then
        // reloaded without moving the focus.
        const bool* saved = std::any_cast<bool>(&result);
        std::optional<QSet<QString>> added;
        if (saved && *saved) added = before;
        detach(self->afterAddSource(std::move(added)), QStringLiteral("sources after form"));
      });
}

// The reload comes first so that the new connection is in the list. With before {a, b} and visible
// sources a, b and c, focusNextStepOf_ becomes c; if several are new, the last one wins. The
// rebuild then leads to install, which looks for that connection's add-folder button, and that
// button exists only with fileSources_.
QCoro::Task<void> SourcePage::afterAddSource(std::optional<QSet<QString>> before) {
  QPointer<SourcePage> self(this);
  auto loading = load();
  co_await std::move(loading);
  if (!self || tornDown_ || !before || !sources_ || !fileSources_) co_return;
  for (const SourceConfig& config : sources_->visibleConfigs())
    if (!before->contains(config.id)) focusNextStepOf_ = config.id;
  if (!focusNextStepOf_.isEmpty()) rebuild();
}

// Reloads whatever the form returns, so a cancelled edit also reads the list again.
void SourcePage::edit(const SourceConfig& config) {
  SourceRouteArgs args;
  args.manager = sources_;
  args.initial = config;
  QPointer<SourcePage> self(this);
  SourceRoutes::push(this, SourceRoutes::kSourceInstanceForm, args, [self](std::any) {
    if (self && !self->tornDown_) detach(self->load(), QStringLiteral("sources after form"));
  });
}

void SourcePage::setupDiscovered(const DiscoveredSource& source) {
  SourceRouteArgs args;
  args.manager = sources_;
  args.library = library_;
  args.discovered = source;
  QPointer<SourcePage> self(this);
  SourceRoutes::push(this, SourceRoutes::kConnectorSourceSetup, args, [self](std::any) {
    if (self && !self->tornDown_) detach(self->load(), QStringLiteral("sources after setup"));
  });
}

void SourcePage::back() { controller_->back(); }

// Until onPlay_ takes the selection, this coroutine holds it. If the page went away while the
// entry was opening, or no play operation was given, the stream is released here, because nobody
// else will receive it.
QCoro::Task<void> SourcePage::select(SourceEntry entry) {
  QPointer<SourcePage> self(this);
  auto wanted = [self] { return self && !self->tornDown_; };
  auto opening = controller_->open(entry, wanted);
  std::optional<SourceSelection> selection = co_await std::move(opening);
  if (!selection) co_return;
  if (!self || self->tornDown_ || !self->onPlay_) {
    if (selection->stream) {
      auto releasing = selection->stream->release();
      co_await std::move(releasing);
    }
    co_return;
  }
  self->onPlay_(std::move(*selection));
}

// The sync button, the pull gesture and the page's start can all call this; syncing_ is raised
// before the first wait, so an overlapping call returns at once. The flag stays up through the
// reload as well, and the refresh on either side of the work shows and then clears the button's
// loader.
QCoro::Task<void> SourcePage::syncDirectory() {
  QPointer<SourcePage> self(this);
  if (syncing_ || !sources_) co_return;
  syncing_ = true;
  refresh();
  SourceManager* sources = sources_.data();
  auto syncing = sources->syncDiscoveredSources();
  try {
    co_await std::move(syncing);
  } catch (const std::exception& e) {
    // A failed refresh is silent; the section's note shows a kept refresh error.
    CDL_WARN("sources") << "The connector directory was not refreshed:" << e.what();
  }
  // Reached after a failed sync too: the reload still runs and syncing_ is lowered, so the button
  // becomes usable again.
  if (!self || self->tornDown_) co_return;
  auto loading = self->load();
  co_await std::move(loading);
  if (!self || self->tornDown_) co_return;
  self->syncing_ = false;
  self->refresh();
}

// The config comes by value because the coroutine outlives the row that started it. Only disabling
// can ask first, and only when something is in use: 0 open streams and 2 running calls ask, 0 and
// 0 switch at once.
QCoro::Task<void> SourcePage::toggle(SourceConfig config, bool enable) {
  QPointer<SourcePage> self(this);
  const SourceImpact impact = controller_->impact(config.id);
  if (!enable && (impact.openStreams > 0 || impact.runningCalls > 0)) {
    auto asking = confirmSourceDisable(this, impact);
    const bool yes = co_await std::move(asking);
    if (!yes || !self || self->tornDown_) co_return;
  }
  auto switching = self->controller_->setEnabled(config.id, enable);
  co_await std::move(switching);
}

QCoro::Task<void> SourcePage::remove(SourceConfig config) {
  QPointer<SourcePage> self(this);
  const SourceImpact impact = controller_->impact(config.id);
  // Looked up before the removal and kept as a copy, so the offered entry is still at hand
  // afterwards to be hidden.
  const std::optional<DiscoveredSource> offered = sources_->discoveredFor(config);
  auto asking = confirmSourceDeletion(this, config, impact, offered.has_value());
  const bool yes = co_await std::move(asking);
  if (!yes || !self || self->tornDown_) co_return;
  auto removing = self->controller_->remove(config.id);
  co_await std::move(removing);
  if (!self || !offered || !self->sources_) co_return;
  SourceManager* sources = self->sources_.data();
  for (const SourceConfig& c : sources->configs())
    if (c.id == config.id) co_return;  // the removal did not take effect
  auto hiding = sources->hideDiscoveredSource(*offered, true);
  co_await std::move(hiding);
}

// Changes only the mode: the remote part is copied, its mode replaced, and the rest of the
// configuration carried over by copyWith. A config without a remote part has nothing to choose and
// returns before the dialog.
QCoro::Task<void> SourcePage::connectionSettings(SourceConfig config) {
  QPointer<SourcePage> self(this);
  if (!config.remote || !sources_) co_return;
  const std::optional<DiscoveredSource> offered = sources_->discoveredFor(config);
  auto asking = chooseConnectionMode(this, config, offered);
  const std::optional<RemoteConnectionMode> mode = co_await std::move(asking);
  if (!mode || !self || !self->sources_) co_return;
  SourceRemote remote = *config.remote;
  remote.mode = *mode;
  SourceConfigChanges changes;
  changes.remote = remote;
  const SourceConfig updated = config.copyWith(changes);
  SourceManager* sources = self->sources_.data();
  auto saving = sources->save(updated, QString());
  // Carries the outcome out of the try block, so that a failed save skips the reload.
  bool saved = true;
  try {
    co_await std::move(saving);
  } catch (const std::exception& e) {
    saved = false;  // the configuration stays as it was; no message here
    CDL_WARN("sources") << "The connection settings were not saved:" << e.what();
  }
  if (!saved || !self || self->tornDown_) co_return;
  auto loading = self->load();
  co_await std::move(loading);
}

QCoro::Task<void> SourcePage::hide(DiscoveredSource source) {
  QPointer<SourcePage> self(this);
  // The order matters: confirm is at index 1, the answer tested below. Any other answer leaves the
  // source as it is.
  QList<SettingsDialogButton> buttons{
      {sourcePageText(this, SPT::Cancel), int(AppButtonVariant::Ghost),
       QStringLiteral("source-dialog-cancel")},
      {sourcePageText(this, SPT::HideOnDevice), int(AppButtonVariant::Primary),
       QStringLiteral("source-dialog-confirm")}};
  auto* text = new AppText(sourcePageText(this, SPT::HideText), AppTextRole::P);
  text->setWordWrap(true);
  text->setObjectName(QStringLiteral("source-dialog-text"));
  const QString title = sourcePageText(this, SPT::HideOnDevice);
  auto asking = showSettingsFormDialog(this, title, text, buttons);
  const int answer = co_await std::move(asking);
  if (answer != 1 || !self || !self->sources_) co_return;
  SourceManager* sources = self->sources_.data();
  auto hiding = sources->hideDiscoveredSource(source, true);
  co_await std::move(hiding);
}

// Redraws however the dialog ended, since sources may have been changed while it was open.
QCoro::Task<void> SourcePage::showHidden() {
  QPointer<SourcePage> self(this);
  auto showing = showHiddenConnectorSources(this, sources_.data());
  co_await std::move(showing);
  if (self) self->refresh();
}

}  // namespace cdl
