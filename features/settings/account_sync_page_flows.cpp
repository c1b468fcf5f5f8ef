// The pages and dialogs the sharing and sync page opens: e-mail sign-in, space setup, the
// recovery key dialog and recovery, the key-only join page, Connector binding.
#include <QPointer>

#include "capabilities/space/space_model.h"
#include "core/util/logging.h"
#include "data/sync/account_sync_service.h"
#include "features/settings/account_sync_page.h"

namespace cdl {

QCoro::Task<bool> AccountSyncPage::_loginWithEmail() {
  // Call site of the platform sign-in page.
  CDL_WARN("space") << "The e-mail sign-in page is not available in this build";
  co_return false;
}

QCoro::Task<bool> AccountSyncPage::openSetup() {
  // Call site of the space setup page (with _loginWithEmail as its e-mail way).
  CDL_WARN("space") << "The space setup page is not available in this build";
  co_return false;
}

QCoro::Task<void> AccountSyncPage::openRecoveryKey() {
  // Call site of the recovery key dialog.
  CDL_WARN("space") << "The recovery key dialog is not available in this build";
  co_return;
}

QCoro::Task<void> AccountSyncPage::recoverRevoked() {
  // Call site of the space recovery flow in reactivate mode.
  CDL_WARN("space") << "The space recovery flow is not available in this build";
  co_return;
}

void AccountSyncPage::openKeyOnlyJoin() {
  // Call site of the join page in its key-only mode.
  CDL_WARN("space") << "The join page is not available in this build";
}

QCoro::Task<bool> AccountSyncPage::openConnectorBinding() {
  // Call site of the Connector binding page.
  CDL_WARN("space") << "The Connector binding page is not available in this build";
  co_return false;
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
