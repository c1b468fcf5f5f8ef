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

// ---- the pages ---------------------------------------------------------------------------------

// A page that closes with a result the opener awaits.
class SyncSpaceStepPage : public AppPage {
  Q_OBJECT
 public:
  SyncSpaceStepPage(LocalizedText title, QString pageType, std::shared_ptr<SpaceModel> space,
                    QWidget* parent = nullptr);
  ~SyncSpaceStepPage() override;

  SpaceModel& model() const { return *space_; }
  const std::shared_ptr<SpaceModel>& space() const { return space_; }
  // On its navigator's stack and not closed.
  bool shown() const;
  // Pops the page with a result (once).
  void finish(bool result);
  bool result() const { return result_; }

 Q_SIGNALS:
  // After every rebuild (tests wait on it).
  void rebuilt();
  // When the page leaves its navigator, with its result.
  void closed(bool result);

 protected:
  // The page's list is rebuilt from its state.
  void rebuild();
  virtual void build(QVBoxLayout* column) = 0;

  std::shared_ptr<SpaceModel> space_;

 private:
  QWidget* content_ = nullptr;
  bool result_ = false;
  bool finished_ = false;
};

// The four ways into a space: create, join from this new device, recover with a key, or an
// e-mail account.
class SyncSpaceSetupPage : public SyncSpaceStepPage {
  Q_OBJECT
 public:
  SyncSpaceSetupPage(std::shared_ptr<SpaceModel> space, SpaceSetupSignIn signIn,
                     QWidget* parent = nullptr);
  ~SyncSpaceSetupPage() override;

  bool busy() const { return busy_; }
  bool failed() const { return failed_; }
  const std::optional<QString>& progress() const { return progress_; }

 protected:
  void build(QVBoxLayout* column) override;

 private:
  QCoro::Task<void> _run(std::function<QCoro::Task<bool>()> action);
  QCoro::Task<bool> create();
  QCoro::Task<bool> join();
  QCoro::Task<bool> recover();
  QCoro::Task<bool> signInWithEmail();

  SpaceSetupSignIn signIn_;
  bool busy_ = false;
  bool failed_ = false;
  std::optional<QString> progress_;
  // Kept once created: a second press repeats only the preparation.
  std::optional<QString> createdKey_;
};

// This device's pairing code, QR code and safety code, claimed every 3 s until approved.
class SyncSpaceJoinPage : public SyncSpaceStepPage {
  Q_OBJECT
 public:
  static constexpr int kPollMs = 3000;

  SyncSpaceJoinPage(std::shared_ptr<SpaceModel> space, bool keyOnly, QWidget* parent = nullptr);
  ~SyncSpaceJoinPage() override;

  bool keyOnly() const { return keyOnly_; }
  bool failed() const { return failed_; }
  bool joined() const { return joined_; }
  bool claiming() const { return claiming_; }
  const std::optional<Json>& pairing() const { return view_; }
  const std::optional<QString>& safetyCode() const { return safetyCode_; }
  // The claim timer (runs while the code is shown).
  QTimer* pollTimer() const { return timer_; }
  // The pairing link the QR code carries; empty before a code.
  QString pairingLink() const;
  // A claim failure that the next tick retries: the network, 429, 5xx, a busy refresh.
  static bool transientClaimFailure(std::exception_ptr error);

 protected:
  void build(QVBoxLayout* column) override;

 private:
  QCoro::Task<void> _start();
  QCoro::Task<void> _poll();
  QCoro::Task<void> newCode();

  bool keyOnly_;
  std::optional<Json> view_;
  std::optional<QString> safetyCode_;
  QTimer* timer_;
  bool claiming_ = false;
  bool failed_ = false;
  bool joined_ = false;
};

// On a device of the space: takes a joining device's pairing code (or link), shows who asks
// and approves it into a watch group.
class SyncSpaceApprovePage : public SyncSpaceStepPage {
  Q_OBJECT
 public:
  SyncSpaceApprovePage(std::shared_ptr<SpaceModel> space, SpaceGroupPicker pickGroup,
                       QWidget* parent = nullptr);
  ~SyncSpaceApprovePage() override;

  bool busy() const { return busy_; }
  bool failed() const { return failed_; }
  QLineEdit* codeField() const { return field_; }

 protected:
  void build(QVBoxLayout* column) override;

 private:
  QCoro::Task<void> _lookup();

  SpaceGroupPicker pickGroup_;
  QLineEdit* field_;
  bool busy_ = false;
  bool failed_ = false;
  std::optional<QString> owner_;
};

// ---- pieces ------------------------------------------------------------------------------------

// The QR code of a text, black modules on white with a margin of `margin` pixels; a null image
// when the text cannot be encoded or libqrencode is missing.
QImage pairingQrImage(const QString& text, int modulePixels = 6, int margin = 16);

// Puts a secret on the clipboard marked for clipboard managers as one
// ("x-kde-passwordManagerHint" = "secret"), and takes it off after clearAfterMs unless
// something else was copied meanwhile.
void copySecretToClipboard(const QString& secret, int clearAfterMs = 60000);
// The timer that will clear the last copied secret; null when none is pending.
QTimer* pendingSecretClear();

}  // namespace cdl
