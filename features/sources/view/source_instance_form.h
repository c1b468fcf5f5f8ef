#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QPromise>
#include <functional>
#include <memory>
#include <optional>

#include "features/sources/controller/source_form_controller.h"
#include "ui/adaptive/app_page.h"

class QLineEdit;
class QVBoxLayout;

namespace cdl {

class FormActions;
class SettingsListView;

// What the form page is opened with.
struct SourceFormArgs {
  SourceManager* manager = nullptr;
  std::optional<SourceConfig> initial;
  std::optional<QString> secret;
  std::optional<SourceKind> kind;
  // Called with the saved source's id; answers whether the page may close. With it, messages
  // stand above the action instead of in a toast.
  std::function<QCoro::Task<bool>(QString)> onSaved;
  // When set, onSaved (and all it changes) applies only while the form holds a source of this kind.
  std::optional<SourceKind> onSavedOnlyFor;
  // The number of file sources of a connection, shown before a cloud account is disconnected.
  std::function<int(const QString& sourceId)> fileSourceCount;
  SourceFormServices services;
};

// The page that adds or edits one media source: the sections of the chosen kind bound to a
// SourceFormController, and one primary action that tests or signs in and saves. Its route result
// is true after a save or a cloud disconnect, false when it was left otherwise.
class SourceInstanceForm : public AppPage {
  Q_OBJECT
 public:
  explicit SourceInstanceForm(SourceFormArgs args, QWidget* parent = nullptr);
  ~SourceInstanceForm() override;

  SourceFormController* controller() const { return controller_; }
  // Completes with the page's result once the page has gone.
  QFuture<bool> result() const { return result_->future(); }
  bool saving() const { return saving_; }
  const QString& error() const { return error_; }
  // Whether back navigation may leave the page now (asked by the route that shows it).
  Q_INVOKABLE bool mayLeave() const;
  // Hands the result to the opener (once; the page is leaving).
  void settle();

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void scheduleRebuild();
  void rebuild();
  void refreshAction();
  void closeWith(bool result);
  void onMessage(const QString& message);
  QCoro::Task<void> runSave();
  QCoro::Task<void> runDisconnect();
  bool managed() const;
  bool bindsOnSave() const;
  QString kindName(SourceKind kind) const;
  QString addressHint() const;
  QString pathHint() const;
  QString usernameHelp() const;
  QString nameHint() const;

  QList<QWidget*> identitySection();
  QList<QWidget*> managedCredentialSection();
  QList<QWidget*> networkSections();
  QList<QWidget*> localSections();
  QList<QWidget*> cloudSections();
  QList<QWidget*> plexSections();
  QList<QWidget*> dlnaSections();
  QList<QWidget*> remoteRows();
  QWidget* field(const QString& label, SourceFormController::Field field, const QString& hint = {},
                 const QString& help = {}, bool number = false);
  QWidget* secretField(const QString& label, SecretController* secret, const QString& help = {});
  QWidget* switchRow(const QString& label, const QString& key, bool value,
                     std::function<void(bool)> onChanged);
  QWidget* pickRow(const QString& name, const QString& key, bool chosen,
                   std::function<void()> onPick);
  QWidget* actionRow(const QString& label, const QString& key, char32_t icon, bool enabled,
                     std::function<void()> onTap, const QString& description = {});
  QWidget* advancedToggle();

  SourceFormArgs args_;
  SourceFormController* controller_;
  std::shared_ptr<QPromise<bool>> result_;
  bool resultValue_ = false;
  bool closing_ = false;
  bool settled_ = false;
  bool saving_ = false;
  bool rebuildQueued_ = false;
  bool rebuilding_ = false;
  bool firstShow_ = true;
  QString error_;
  QWidget* content_ = nullptr;
  QVBoxLayout* actionSlot_ = nullptr;
  QPointer<FormActions> actions_;
  QPointer<QLineEdit> addressInput_;
  QPointer<QLineEdit> nameInput_;
};

// Pushes the form as a route of that name and completes with its result.
QCoro::Task<bool> openSourceInstanceForm(QWidget* context, SourceFormArgs args,
                                         QString routeName = QStringLiteral("SourceInstanceForm"));

}  // namespace cdl
