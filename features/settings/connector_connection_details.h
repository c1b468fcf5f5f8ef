#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

namespace cdl {

class SourceManager;
class SourceRemoteAccess;
class RemoteAccessService;

// How this device reaches the home services through the platform: the device profile's state,
// the active relay node with its measured latency, the relay server and the published service
// ports with the sources that use them, sources whose service vanished, and the hidden Connector
// sources. Its actions (Refresh, Test nodes, Hidden sources) run one at a time.
class ConnectorConnectionDetails : public QWidget {
  Q_OBJECT
 public:
  explicit ConnectorConnectionDetails(SourceManager* sources, QWidget* parent = nullptr);
  ~ConnectorConnectionDetails() override;

  bool loaded() const { return loaded_; }
  const std::optional<QString>& busy() const { return busy_; }
  const std::optional<QString>& error() const { return error_; }
  // Tests: the hidden-sources dialog opened in place of the real one.
  void setHiddenSourcesDialog(std::function<QCoro::Task<void>()> dialog) {
    hiddenDialog_ = std::move(dialog);
  }

 signals:
  // After every rebuild (tests wait on it).
  void rebuilt();

 private:
  QCoro::Task<void> run(QString label, std::function<QCoro::Task<void>()> action);
  QCoro::Task<void> start();
  void rebuild();
  QWidget* build();
  bool signedIn() const;

  QPointer<SourceManager> sources_;
  std::shared_ptr<SourceRemoteAccess> service_;
  RemoteAccessService* remote_ = nullptr;
  std::function<QCoro::Task<void>()> hiddenDialog_;
  bool loaded_ = false;
  bool expanded_ = false;
  std::optional<QString> busy_;
  std::optional<QString> error_;
  QWidget* content_ = nullptr;
};

}  // namespace cdl
