#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

#include "data/assistant/assistant_config.h"
#include "data/assistant/model_probe.h"
#include "ui/input/secret_input.h"

namespace cdl::assistant {

class AssistantStore;

enum class ModelConfigTask { testing, saving };

enum class ModelConfigOutcome {
  connectionOk,
  connectionOkNoTools,
  invalidSettings,
  keyRequired,
  modelFailure,
  timeout,
  saveFailed,
};

struct ModelConfigResult {
  ModelConfigOutcome outcome = ModelConfigOutcome::saveFailed;
  // The assistant failure code of a modelFailure.
  std::optional<QString> code;
};

// What tests replace; the defaults are the build's.
struct ModelConfigSeams {
  // The key of the platform's model (the build setting when unset).
  std::function<QString()> platformKey;
  // How long the probe waits for each event of an answer.
  std::chrono::milliseconds probeIdle = ModelProbe::kIdleLimit;
};

// The state of the model settings form: the chosen mode, the three fields, and the test and
// save tasks over the assistant store. One task at a time; after dispose() no change is
// published, and a task still running ends without one.
class ModelConfigController : public QObject {
  Q_OBJECT
 public:
  // Runs after a successful save (the plugin manager's refresh); its failure is only logged.
  using OnSaved = std::function<QCoro::Task<void>()>;
  static constexpr const char* kMissingKey = "missingKey";

  ModelConfigController(AssistantStore& store, OnSaved onSaved, ModelConfigSeams seams = {},
                        QObject* parent = nullptr);
  ~ModelConfigController() override;

  // The configuration as last loaded from the store.
  const AssistantConfig& saved() const { return saved_; }
  bool usePlatform() const { return usePlatform_; }
  bool activeUsePlatform() const { return saved_.usePlatform; }
  bool toolsFlag() const { return tools_; }
  std::optional<ModelConfigTask> task() const { return task_; }
  const std::optional<ModelConfigResult>& result() const { return result_; }
  bool disposed() const { return disposed_; }

  const QString& endpointText() const { return endpoint_; }
  const QString& modelText() const { return model_; }
  void setEndpointText(const QString& text);
  void setModelText(const QString& text);
  // The key field; null after dispose().
  SecretController* key() const { return key_; }

  // Ignored while a task runs or when the mode is already chosen.
  void setUsePlatform(bool value);
  // A field changed: the result and the tools flag no longer hold.
  void edited();
  // Both complete with true on success; false while another task runs.
  QCoro::Task<bool> test();
  QCoro::Task<bool> save();
  // The configuration the form describes (validated by test and save).
  AssistantConfig draft() const;

  // Trims, then drops trailing "/", a "/chat/completions" suffix once, and trailing "/" again.
  static QString normalizeEndpoint(const QString& text);

  // Stops notifications and releases the key field; the object deletes itself once no task runs.
  void dispose();

 Q_SIGNALS:
  void changed();

 private:
  QCoro::Task<bool> run(ModelConfigTask task);
  QCoro::Task<void> testBody();
  QCoro::Task<void> saveBody();
  void notify();

  AssistantStore& store_;
  OnSaved onSaved_;
  ModelConfigSeams seams_;
  AssistantConfig saved_;
  bool usePlatform_ = true;
  bool tools_ = true;
  QString endpoint_;
  QString model_;
  QPointer<SecretController> key_;
  std::optional<ModelConfigTask> task_;
  std::optional<ModelConfigResult> result_;
  bool disposed_ = false;
};

}  // namespace cdl::assistant
