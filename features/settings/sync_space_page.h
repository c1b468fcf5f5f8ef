#pragma once

#include <QCoroTask>
#include <QImage>
#include <QPointer>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "core/util/json.h"
#include "ui/adaptive/app_page.h"

class QLineEdit;
class QTimer;
class QVBoxLayout;

namespace cdl {

class AppButton;
class SpaceModel;

// ---- entry points ------------------------------------------------------------------------------

// The e-mail sign-in the setup page offers; true when it signed in.
using SpaceSetupSignIn = std::function<QCoro::Task<bool>(QWidget* context)>;

// The group a joining device is approved into: an existing group (`name` none), or a new group
// under `id` with its trimmed name.
struct SpaceApproveGroup {
  QString id;
  std::optional<QString> name;
};
// Asks which watch group a joining device goes to (the devices section's watch group dialog):
// (context, model, title, confirm label, suggested name, details) -> the group, or none when
// cancelled.
using SpaceGroupPicker = std::function<QCoro::Task<std::optional<SpaceApproveGroup>>(
    QWidget* context, std::shared_ptr<SpaceModel> model, QString title, QString confirmLabel,
    QString suggestedName, QString details)>;

// Pushes the setup page above context; true once a space is set up here.
QCoro::Task<bool> openSpaceSetup(QWidget* context, std::shared_ptr<SpaceModel> space,
                                 SpaceSetupSignIn signIn);
// Pushes the join page; true once this device joined (or, key-only, received the key).
QCoro::Task<bool> openSpaceJoin(QWidget* context, std::shared_ptr<SpaceModel> space, bool keyOnly);
// Pushes the approve page; completes when it closes.
QCoro::Task<void> openSpaceApprove(QWidget* context, std::shared_ptr<SpaceModel> space,
                                   SpaceGroupPicker pickGroup);

// Shows the recovery key dialog: initialKey, else the key this device holds (a failure reading
// it reaches the caller and no dialog opens). Completes when the dialog closes, or at once when
// context is gone or the account changed meanwhile.
QCoro::Task<void> showSyncRecoveryKey(QWidget* context, std::shared_ptr<SpaceModel> space,
                                      std::optional<QString> initialKey = std::nullopt);
// Asks for a recovery key and recovers the space with it: true when recovered, false when the
// user cancelled. Failures of the recovery reach the caller.
QCoro::Task<bool> recoverSyncSpace(QWidget* context, std::shared_ptr<SpaceModel> space,
                                   bool reactivate = false);

// ---- pieces ------------------------------------------------------------------------------------

// The QR code of a text, black modules on white with a margin of `margin` pixels; a null image
// when the text cannot be encoded.
QImage pairingQrImage(const QString& text, int modulePixels = 6, int margin = 16);

// Puts a secret on the clipboard marked for clipboard managers as one
// ("x-kde-passwordManagerHint" = "secret"), and takes it off after clearAfterMs unless
// something else was copied meanwhile.
void copySecretToClipboard(const QString& secret, int clearAfterMs = 60000);
// The timer that will clear the last copied secret; null when none is pending.
QTimer* pendingSecretClear();

}  // namespace cdl
