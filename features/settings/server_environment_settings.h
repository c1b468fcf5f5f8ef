#pragma once

#include "data/storage/server_environment.h"

#include <QCoroTask>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class QComboBox;
class QLabel;

namespace cdl {

// The user-visible texts of the control in one language.
struct ServerEnvironmentTexts {
  QString title, description, production, test;
  QString restartTitle, restartBody, failedTitle, failedBody;
  QString confirmTitle, confirmBody, cancel, save;
};
// "en" (default), "zh-Hans" or "zh-Hant"; other Chinese codes follow their script or region.
ServerEnvironmentTexts serverEnvironmentTexts(const QString& languageCode);

// Developer setting that picks the server environment for the next start. The choice is
// saved at once; the process keeps its current environment until every window restarts.
class ServerEnvironmentSettings : public QWidget {
  Q_OBJECT
 public:
  // Asks the user to confirm a change; gives true to go on. The parent is the control.
  using Confirm =
      std::function<QCoro::Task<bool>(QWidget* parent, const ServerEnvironmentTexts& texts)>;

  // Without a root support directory the platform's one is looked up when saving.
  // Without a language code the texts follow the current text language.
  explicit ServerEnvironmentSettings(std::optional<QString> rootSupportDirectory = std::nullopt,
                                     QString languageCode = QString(), QWidget* parent = nullptr);

  void setConfirm(Confirm confirm) { confirm_ = std::move(confirm); }

  bool busy() const { return busy_; }
  bool failed() const { return failed_; }

  // What picking an option does: nothing when busy or already selected; otherwise confirm,
  // then save. Completes when the save has finished.
  QCoro::Task<void> choose(ServerTarget target);

  // The standard confirmation dialog (Cancel / Save).
  static QCoro::Task<bool> confirmWithDialog(QWidget* parent, const ServerEnvironmentTexts& texts);

 signals:
  void changed();

 private:
  void refresh();
  void startChoose(ServerTarget target);

  std::optional<QString> root_;
  ServerEnvironmentTexts texts_;
  Confirm confirm_;
  bool busy_ = false;
  bool failed_ = false;
  QComboBox* choice_ = nullptr;
  QLabel* restartAlert_ = nullptr;
  QLabel* failedAlert_ = nullptr;
};

}  // namespace cdl
