#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/assistant/conversation_types.h"

namespace cdl::assistant {

// A tool call refused or failed: a code the model sees and a data map.
class ToolFailure : public std::runtime_error {
 public:
  explicit ToolFailure(QString code, OrderedJson data = OrderedJson::object())
      : std::runtime_error(code.toStdString()), code_(std::move(code)), data_(std::move(data)) {}
  const QString& code() const { return code_; }
  const OrderedJson& data() const { return data_; }

 private:
  QString code_;
  OrderedJson data_;
};

enum class ToolDecision { allowed, capabilityUnavailable, policyChanged };
QString toolDecisionName(ToolDecision decision);

// Which tools the plugin policy lets the assistant use. This one allows every tool and never
// changes; the plugin manager answers for itself once it exists.
class ToolPolicy {
 public:
  virtual ~ToolPolicy() = default;
  virtual ToolDecision decide(const QString& /*tool*/) { return ToolDecision::allowed; }
  // Grows whenever the capability registry behind the decisions changes.
  virtual qint64 registryRevision() const { return 0; }
};

// What a running tool call may ask: whether it is still wanted, and where its progress goes.
class ToolExecution {
 public:
  ToolExecution() = default;
  ToolExecution(std::function<bool()> active, std::function<void(const OrderedJson&)> progress,
                bool confirmed = false)
      : active_(std::move(active)), progress_(std::move(progress)), confirmed_(confirmed) {}
  bool active() const { return !active_ || active_(); }
  // The user said yes to this very call before it ran.
  bool confirmed() const { return confirmed_; }
  void report(const OrderedJson& progress) const {
    if (progress_) progress_(progress);
  }

 private:
  std::function<bool()> active_;
  std::function<void(const OrderedJson&)> progress_;
  bool confirmed_ = false;
};

// The subset of JSON schema that external tool schemas may use.
struct JsonSchemaLite {
  static bool valid(const OrderedJson& schema, const OrderedJson& value);
  // Null when the schema lies inside the subset, else a short reason.
  static std::optional<QString> unsupported(const OrderedJson& schema, int depth = 0);
};

struct ToolField {
  QString type;  // string, integer, number, boolean
  bool required = false;
  OrderedJson minimum;  // null: unset
  OrderedJson maximum;
  int minLength = 1;
  int maxLength = 200;
  std::optional<QStringList> enumValues;

  static ToolField string(bool required = false, int minLength = 1, int maxLength = 200,
                          std::optional<QStringList> enumValues = std::nullopt);
  static ToolField integer(bool required = false, OrderedJson minimum = nullptr,
                           OrderedJson maximum = nullptr);
  static ToolField number(bool required = false, OrderedJson minimum = nullptr,
                          OrderedJson maximum = nullptr);
  static ToolField boolean(bool required = false);

  bool valid(const OrderedJson& value) const;
  // {"type", "minLength"/"maxLength" (strings), "minimum"?, "maximum"?, "enum"?}.
  OrderedJson schema() const;
};

using ToolHandler =
    std::function<QCoro::Task<OrderedJson>(OrderedJson arguments, ToolExecution execution)>;

// Where a confirmed write puts a new file: its name (empty while the file is not known yet), the
// folder inside the source and the source as the user named it.
struct SaveDestination {
  QString fileName;
  QString folder;
  QString source;
};

// Audio that a call would upload to a speech service the user added: the service as the user
// named it, its host, the media and the range (none: the whole media).
struct UploadQuestion {
  QString service;
  QString host;
  QString media;
  std::optional<std::pair<qint64, qint64>> rangeMs;
  bool plainHttp = false;
};

// What a confirmation tells the user beside its question.
struct ActionDescription {
  ActionDescription(QString detailText = {}) : detail(std::move(detailText)) {}
  QString detail;
  std::optional<SaveDestination> save;
  std::optional<UploadQuestion> upload;
};

struct ToolOptions {
  bool readOnly = true;
  bool confirmation = false;
  std::function<bool()> available;             // absent: always available
  std::optional<std::chrono::milliseconds> timeout;  // absent: the gateway's default
  std::optional<OrderedJson> schema;           // replaces the fields
  // For a tool that asks first: the failure code the call would meet whatever the user answers,
  // checked before the user is asked; none when it may go on.
  std::function<std::optional<QString>(const OrderedJson&)> precheck;
  // For a tool that asks only sometimes (an upload no consent covers yet): the failure code of
  // the call when the user says no; none when this call needs no question.
  std::function<std::optional<QString>(const OrderedJson&)> asks;
};

class RegisteredTool {
 public:
  // Throws std::invalid_argument("Unsupported tool definition") for a bad name, field type or
  // schema.
  RegisteredTool(QString name, QString description,
                 std::vector<std::pair<QString, ToolField>> fields, ToolHandler handler,
                 ToolOptions options = {});

  const QString& name() const { return name_; }
  const QString& description() const { return description_; }
  const ToolHandler& handler() const { return handler_; }
  const ToolOptions& options() const { return options_; }
  bool readOnly() const { return options_.readOnly; }
  bool confirmation() const { return options_.confirmation; }
  bool isAvailable() const { return !options_.available || options_.available(); }
  ModelTool model() const;
  // The checked argument map, or ToolFailure "invalidJson" / "invalidArguments".
  OrderedJson parse(const QString& arguments) const;

 private:
  QString name_;
  QString description_;
  std::vector<std::pair<QString, ToolField>> fields_;
  ToolHandler handler_;
  ToolOptions options_;
};

// Every tool the model may call, in registration order.
class ToolRegistry {
 public:
  static constexpr int kMaxTools = 96;

  // Throws std::invalid_argument("Duplicate tool") or std::logic_error("Tool limit exceeded").
  void add(RegisteredTool tool);
  bool remove(const QString& name);
  const RegisteredTool* find(const QString& name) const;
  ToolDecision decide(const QString& name) const;
  // Declarations of the tools available and allowed now.
  QList<ModelTool> available() const;
  int size() const { return int(tools_.size()); }
  void setPolicy(std::shared_ptr<ToolPolicy> policy) { policy_ = std::move(policy); }
  ToolPolicy* policy() const { return policy_.get(); }

 private:
  std::vector<std::unique_ptr<RegisteredTool>> tools_;
  std::shared_ptr<ToolPolicy> policy_;
};

}  // namespace cdl::assistant
