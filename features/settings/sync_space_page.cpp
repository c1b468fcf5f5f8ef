#include "features/settings/sync_space_page.h"

#include "capabilities/space/space_model.h"

namespace cdl {

// Placeholders until the pages land.
QCoro::Task<bool> openSpaceSetup(QWidget*, std::shared_ptr<SpaceModel>, SpaceSetupSignIn) {
  co_return false;
}
QCoro::Task<bool> openSpaceJoin(QWidget*, std::shared_ptr<SpaceModel>, bool) { co_return false; }
QCoro::Task<void> openSpaceApprove(QWidget*, std::shared_ptr<SpaceModel>, SpaceGroupPicker) {
  co_return;
}
QCoro::Task<void> showSyncRecoveryKey(QWidget*, std::shared_ptr<SpaceModel>,
                                      std::optional<QString>) {
  co_return;
}
QCoro::Task<bool> recoverSyncSpace(QWidget*, std::shared_ptr<SpaceModel>, bool) { co_return false; }
QImage pairingQrImage(const QString&, int, int) { return {}; }
void copySecretToClipboard(const QString&, int) {}
QTimer* pendingSecretClear() { return nullptr; }

}  // namespace cdl
