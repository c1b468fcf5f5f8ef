// The pages and dialogs the sharing and sync page opens: e-mail sign-in, space setup, the
// recovery key dialog and recovery, the key-only join page, Connector binding.
#include <QPointer>

#include "capabilities/space/space_model.h"
#include "core/async/detach.h"
#include "data/sync/account_sync_service.h"
#include "features/settings/account_sync_page.h"
#include "features/settings/connector_binding_page.h"
#include "features/settings/platform_login_page.h"
#include "features/settings/sync_space_page.h"

namespace cdl {

namespace {

QCoro::Task<void> keyOnlyJoinClosed(QCoro::Task<bool> joining) {
  co_await std::move(joining);  // g++ 12: see docs/ARCHITECTURE.md
}

}  // namespace

QCoro::Task<bool> AccountSyncPage::_loginWithEmail() {
  QPointer<SpaceModel> model(space_.get());
  QCoro::Task<bool> signingIn = loginWithEmail(this, model);
  const bool signedIn = co_await std::move(signingIn);  // g++ 12: see docs/ARCHITECTURE.md
  co_return signedIn;
}

QCoro::Task<bool> AccountSyncPage::openSetup() {
  QPointer<SpaceModel> model(space_.get());
  SpaceSetupSignIn signIn = [model](QWidget* context) { return loginWithEmail(context, model); };
  QCoro::Task<bool> settingUp = openSpaceSetup(this, space_, std::move(signIn));
  const bool set = co_await std::move(settingUp);  // g++ 12: see docs/ARCHITECTURE.md
  co_return set;
}

QCoro::Task<void> AccountSyncPage::openRecoveryKey() {
  QCoro::Task<void> showing = showSyncRecoveryKey(this, space_);
  co_await std::move(showing);  // g++ 12: see docs/ARCHITECTURE.md
}

QCoro::Task<void> AccountSyncPage::recoverRevoked() {
  QCoro::Task<bool> recovering = recoverSyncSpace(this, space_, true);
  co_await std::move(recovering);  // g++ 12: see docs/ARCHITECTURE.md
}

void AccountSyncPage::openKeyOnlyJoin() {
  // Nothing runs after the join page closes.
  QCoro::Task<bool> joining = openSpaceJoin(this, space_, true);
  detach(keyOnlyJoinClosed(std::move(joining)), QStringLiteral("key-only join"));
}

QCoro::Task<bool> AccountSyncPage::openConnectorBinding() {
  QPointer<SpaceModel> model(space_.get());
  QCoro::Task<bool> binding = cdl::openConnectorBinding(this, model);
  const bool bound = co_await std::move(binding);  // g++ 12: see docs/ARCHITECTURE.md
  co_return bound;
}

QCoro::Task<void> AccountSyncPage::restoreDevice() {
  QPointer self(this);
  if (sync().anonymous()) {
    QCoro::Task<void> recovering = recoverRevoked();
    co_await std::move(recovering);  // g++ 12: see docs/ARCHITECTURE.md
    co_return;
  }
  QCoro::Task<bool> signingIn = _loginWithEmail();
  const bool signedIn = co_await std::move(signingIn);  // g++ 12: see docs/ARCHITECTURE.md
  if (!signedIn || !self || !mounted_) co_return;
  QCoro::Task<void> reactivating = sync().reactivateDevice();
  co_await std::move(reactivating);  // g++ 12: see docs/ARCHITECTURE.md
}

QCoro::Task<void> AccountSyncPage::bindConnector() {
  QPointer self(this);
  QCoro::Task<bool> binding = openConnectorBinding();
  const bool bound = co_await std::move(binding);  // g++ 12: see docs/ARCHITECTURE.md
  if (!bound || !self || !mounted_) co_return;
  SpaceModel* model = space_.get();
  std::function<QCoro::Task<void>()> reloading = [model] { return model->loadSpaceOverview(); };
  QCoro::Task<void> reloaded = _run(std::move(reloading));
  co_await std::move(reloaded);  // g++ 12: see docs/ARCHITECTURE.md
}

}  // namespace cdl
