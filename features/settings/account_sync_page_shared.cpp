// Shared resources, the shared media editor and the shared sources of the sharing and sync page.
#include "capabilities/sources/source_manager.h"
#include "capabilities/space/space_model.h"
#include "core/async/detach.h"
#include "features/settings/account_sync_page.h"
#include "features/settings/space_shared_views.h"
#include "features/settings/sync_history_page.h"
#include "ui/input/secret_input.h"

namespace cdl {

// The lower-cased resource names, kept while the store's resource list stays the same.
struct AccountSyncPage::SharedPart {
  // Shared between the page and each list it builds, so a rebuilt list finds the index the one
  // before it used.
  std::shared_ptr<SpaceResourceIndex> index = std::make_shared<SpaceResourceIndex>();
  // The editors' dialog (the page's `_showEditor`) and staging (`_editConfig`) on a page.
  static SharedEditorHost editorHost(AccountSyncPage* page);
};

namespace {

// A task with nothing to do, for editConfig to return when the page is gone, as its caller still
// needs something to await.
QCoro::Task<void> sharedNothing() { co_return; }

QCoro::Task<void> sharedPlay(AccountSyncPage::Play play, OrderedJson resource) {
  play(resource);
  co_return;
}

QCoro::Task<bool> sharedShowEditor(QPointer<AccountSyncPage> page, QString title,
                                   SharedEditorBody* body) {
  // No dialog has taken the body yet, so with the page gone it must be deleted here. False tells
  // the caller that nothing was saved.
  if (!page) {
    delete body;
    co_return false;
  }
  QCoro::Task<bool> showing = showSharedEditor(page.data(), title, body);
  const bool saved = co_await std::move(showing);
  co_return saved;
}

}  // namespace

// An editor waits on the user, and the page can go away meanwhile. Both callbacks therefore hold a
// guarded pointer that is tested at each call.
SharedEditorHost AccountSyncPage::SharedPart::editorHost(AccountSyncPage* page) {
  QPointer<AccountSyncPage> self(page);
  SharedEditorHost host;
  host.showEditor = [self](QString title, SharedEditorBody* body) {
    return sharedShowEditor(self, title, body);
  };
  host.editConfig = [self](QString document, OrderedJson patch) {
    return self ? self->_editConfig(document, patch) : sharedNothing();
  };
  return host;
}

QList<QWidget*> AccountSyncPage::_resourceList() {
  if (!shared_) shared_ = std::make_shared<SharedPart>();
  SpaceResourceList::Options options;
  // The filter text and the row limit live in the page, so a list built after a sync keeps them.
  // The list gets plain addresses and must not use them once the page is gone.
  options.query = &_query;
  options.limit = &_limit;
  options.index = shared_->index;
  QPointer<AccountSyncPage> self(this);
  options.onOpen = [self](const OrderedJson& record) {
    if (!self) return;
    SyncHistoryPage::ArtworkAction artwork;
    // Only an admin gets the artwork action. It runs later, from the history page, so self is
    // tested again inside.
    if (self->sync().spaceAdmin()) {
      artwork = [self, record] {
        if (!self) return;
        detach(self->_media(record), QStringLiteral("shared media editor"));
      };
    }
    SyncHistoryPage::AfterRestore afterRestore;
    if (self->onPlay()) {
      // Play is copied, so a restore can still call it after this page has gone.
      const Play play = self->onPlay();
      afterRestore = [play](OrderedJson resource) { return sharedPlay(play, resource); };
    }
    openSyncHistory(self.data(), self->space(), record, artwork, afterRestore);
  };
  auto* list = new SpaceResourceList(_resources(), options);
  return {list};
}

QList<QWidget*> AccountSyncPage::_sourcesSection() {
  const QList<SourceConfig> configs = sources_ ? sources_->configs() : QList<SourceConfig>();
  QPointer<AccountSyncPage> self(this);
  auto open = [self](const OrderedJson& binding) {
    // Tested at the click as well, since the !_busy given to the section dates from when it was
    // built.
    if (!self || self->_busy) return;
    detach(self->_sourceRules(binding), QStringLiteral("shared source rules editor"));
  };
  return {sharedSourcesSection(this, sync().sourceBindings(), configs, !_busy, open)};
}

QCoro::Task<void> AccountSyncPage::_media(OrderedJson resource) {
  const SharedEditorHost host = SharedPart::editorHost(this);
  SpaceModel* model = space_.get();
  QPointer<QWidget> context(this);
  // Running the editor inside _run() keeps the page busy until the dialog closes, which blocks a
  // second edit of a source. The lambda holds copies of the record and the host.
  auto editing = [context, model, resource, host] {
    return editSharedMedia(context, model, resource, host);
  };
  QCoro::Task<void> running = _run(editing);
  co_await std::move(running);
}

QCoro::Task<void> AccountSyncPage::_sourceRules(OrderedJson binding) {
  const SharedEditorHost host = SharedPart::editorHost(this);
  SpaceModel* model = space_.get();
  QPointer<QWidget> context(this);
  auto editing = [context, model, binding, host] {
    return editSharedSourceRules(context, model, binding, host);
  };
  QCoro::Task<void> running = _run(editing);
  co_await std::move(running);
}

QCoro::Task<void> AccountSyncPage::_editConfig(QString documentId, OrderedJson patch) {
  QCoro::Task<void> patching = sync().patchConfig(documentId, patch);
  co_await std::move(patching);  // g++ 12: see docs/ARCHITECTURE.md
}

}  // namespace cdl
