/*
 * Holds the state of the model settings form, turns it into a configuration, tries that
 * configuration against the model and writes it to the assistant store. Testing and saving both
 * pass through run(), which admits one task at a time, converts an exception into a result and
 * publishes the change. The two task bodies start from draft() and report failure by throwing. The
 * controller may be destroyed during an await, so the tasks check a QPointer before they touch
 * members again. The text setters only store; edited() is what drops an outdated result.
 */
#include "features/assistant/model_settings/model_config_controller.h"

#include <exception>

#include "core/assistant/conversation_types.h"
#include "core/async/detach.h"
#include "core/async/timeout_error.h"
#include "core/util/format_error.h"
#include "core/util/logging.h"
#include "data/assistant/assistant_store.h"
#include "data/assistant/chat_model_client.h"
#include "ui/input/secret_input.h"

namespace cdl::assistant {

namespace {

const QString kCompletionsSuffix = QStringLiteral("/chat/completions");

void chopTrailingSlashes(QString& text) {
  while (text.endsWith(QLatin1Char('/'))) text.chop(1);
}

// Whether a key is stored, for the key field's placeholder; the key itself stays in the store.
QCoro::Task<bool> modelKeyStored(AssistantStore* store) {
  QCoro::Task<QString> reading = store->key();
  const QString key = co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
  const bool stored = !key.isEmpty();
  co_return stored;
}

// Rethrows the stored exception to sort it by type. The handlers are tried in order, so the
// specific types stand before std::exception. A ModelFailure coded "missingKey" becomes
// keyRequired without a code, while one with another code becomes modelFailure and carries that
// code along.
ModelConfigResult modelConfigFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const FormatError&) {
    return {ModelConfigOutcome::invalidSettings, std::nullopt};
  } catch (const ModelFailure& failure) {
    if (failure.code() == QLatin1String(ModelConfigController::kMissingKey))
      return {ModelConfigOutcome::keyRequired, std::nullopt};
    return {ModelConfigOutcome::modelFailure, failure.code()};
  } catch (const TimeoutError&) {
    return {ModelConfigOutcome::timeout, std::nullopt};
  } catch (const std::exception& e) {
    CDL_WARN("assistant") << "The model settings task failed:" << e.what();
  }
  return {ModelConfigOutcome::saveFailed, std::nullopt};
}

}  // namespace

ModelConfigController::ModelConfigController(AssistantStore& store, OnSaved onSaved,
                                             ModelConfigSeams seams, QObject* parent)
    : QObject(parent),
      store_(store),
      onSaved_(std::move(onSaved)),
      seams_(std::move(seams)),
      key_(new SecretController(this)) {
  // A store that fails to read must not stop the form from opening: saved_ then keeps its default
  // values, and the lines below work from those.
  try {
    saved_ = store_.loadConfig();
  } catch (const std::exception& e) {
    CDL_WARN("assistant") << "The stored model configuration did not read:" << e.what();
  }
  usePlatform_ = saved_.usePlatform;
  tools_ = saved_.toolsSupported;
  // Without a stored key the fields stay empty, so their placeholders show.
  if (saved_.hasKey) {
    endpoint_ = saved_.endpoint;
    model_ = saved_.model;
    // The loader captures the store and not the controller, so the lookup does not depend on this
    // object staying alive. The store has to outlive it.
    AssistantStore* storePointer = &store_;
    SecretController::Loader loader = [storePointer] { return modelKeyStored(storePointer); };
    detach(key_->loadStored(std::move(loader)), QStringLiteral("model key lookup"));
  }
}

ModelConfigController::~ModelConfigController() = default;

void ModelConfigController::setEndpointText(const QString& text) { endpoint_ = text; }

void ModelConfigController::setModelText(const QString& text) { model_ = text; }

void ModelConfigController::notify() {
  if (!disposed_) emit changed();
}

void ModelConfigController::setUsePlatform(bool value) {
  if (task_ || value == usePlatform_) return;
  usePlatform_ = value;
  result_.reset();
  notify();
}

void ModelConfigController::edited() {
  result_.reset();
  // What the last probe found about tool calls applied to the old endpoint and model. In custom
  // mode a save without a new test therefore stores toolsSupported as false.
  tools_ = false;
  notify();
}

QString ModelConfigController::normalizeEndpoint(const QString& text) {
  // Slashes first: "…/chat/completions/" must lose its suffix too.
  QString cleaned = text.trimmed();
  chopTrailingSlashes(cleaned);
  if (cleaned.endsWith(kCompletionsSuffix)) cleaned.chop(kCompletionsSuffix.size());
  // Removing the suffix can expose another slash: "host/v1//chat/completions" becomes "host/v1/"
  // above and "host/v1" here.
  chopTrailingSlashes(cleaned);
  return cleaned;
}

AssistantConfig ModelConfigController::draft() const {
  AssistantConfig config;
  config.usePlatform = usePlatform_;
  const QString endpoint = normalizeEndpoint(endpoint_);
  // In platform mode a blank field keeps the saved endpoint, so switching modes does not erase the
  // custom settings. In custom mode a blank stays blank and goes to validate() like that. The
  // model below follows the same rule.
  config.endpoint = usePlatform_ && endpoint.isEmpty() ? saved_.endpoint : endpoint;
  const QString model = model_.trimmed();
  config.model = usePlatform_ && model.isEmpty() ? saved_.model : model;
  // The draft makes no statement about a key: saveBody() passes the typed key to the store
  // separately and takes hasKey from what it reads back.
  config.hasKey = false;
  config.cloudAllowed = true;
  config.textVerified = true;
  config.streamVerified = true;
  config.toolsSupported = usePlatform_ ? true : tools_;
  config.maxTokens = saved_.maxTokens;
  return config;
}

QCoro::Task<bool> ModelConfigController::test() {
  QCoro::Task<bool> running = run(ModelConfigTask::testing);
  const bool ok = co_await std::move(running);  // g++ 12: see docs/ARCHITECTURE.md
  co_return ok;
}

QCoro::Task<bool> ModelConfigController::save() {
  QCoro::Task<bool> running = run(ModelConfigTask::saving);
  const bool ok = co_await std::move(running);  // g++ 12: see docs/ARCHITECTURE.md
  co_return ok;
}

QCoro::Task<bool> ModelConfigController::run(ModelConfigTask task) {
  // A second call during a task returns false here, before it can clear the result or replace the
  // running task.
  if (task_) co_return false;
  QPointer<ModelConfigController> self(this);
  task_ = task;
  result_.reset();
  notify();
  QCoro::Task<void> body = task == ModelConfigTask::testing ? testBody() : saveBody();
  std::exception_ptr error;
  try {
    co_await std::move(body);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (...) {
    error = std::current_exception();
  }
  // When the controller is gone there is nobody to show the error to, so it is dropped.
  if (!self) co_return false;
  if (error) self->result_ = modelConfigFailure(error);
  // Cleared before notify(), so that listeners reading task() already see the form as idle. A
  // dispose() during the task left the deletion to the lines below.
  self->task_.reset();
  self->notify();
  if (self->disposed_) self->deleteLater();
  const bool ok = !error;
  co_return ok;
}

QCoro::Task<void> ModelConfigController::testBody() {
  QPointer<ModelConfigController> self(this);
  const AssistantConfig config = draft();
  config.validate();
  QString key;
  if (usePlatform_) {
    key = seams_.platformKey ? seams_.platformKey() : AssistantConfig::platformKey();
  } else {
    // A key just typed takes precedence; the stored one is read only when the field holds no edit,
    // so a test does not require entering it again.
    key = key_ ? key_->edited() : QString();
    if (key.isEmpty()) {
      QCoro::Task<QString> reading = store_.key();
      key = co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
      if (!self) co_return;
    }
  }
  if (key.isEmpty()) throw ModelFailure(QString::fromLatin1(kMissingKey));
  ChatModelClient model(key, config.effectiveEndpoint(), config.effectiveModel(),
                        config.effectiveMaxTokens(), true);
  const std::chrono::milliseconds idle = seams_.probeIdle;
  QCoro::Task<bool> replying = ModelProbe::replies(model, idle);
  const bool replies = co_await std::move(replying);  // g++ 12: see docs/ARCHITECTURE.md
  if (!self) co_return;
  if (!replies) throw ModelFailure(QString::fromLatin1(failure::protocolMismatch));
  // Tool calls are probed only after a plain reply has worked. Their absence is not a failure: the
  // result is then connectionOkNoTools, and test() still completes with true.
  QCoro::Task<bool> calling = ModelProbe::callsTools(model, idle);
  const bool tools = co_await std::move(calling);  // g++ 12: see docs/ARCHITECTURE.md
  if (!self) co_return;
  tools_ = tools;
  result_ = ModelConfigResult{
      tools ? ModelConfigOutcome::connectionOk : ModelConfigOutcome::connectionOkNoTools,
      std::nullopt};
}

// Success sets no result: run() cleared result_ beforehand, so a finished save shows as an empty
// result and a returned true.
QCoro::Task<void> ModelConfigController::saveBody() {
  QPointer<ModelConfigController> self(this);
  const AssistantConfig config = draft();
  config.validate();
  // Read before the await and the reload, because the fallback below needs the earlier state: with
  // a stored key and nothing typed, hasKey must stay true.
  const bool hadKey = saved_.hasKey;
  const QString typed = key_ ? key_->edited() : QString();
  // Custom mode needs a key that is either typed now or already stored. Platform mode saves
  // without one.
  if (!usePlatform_ && typed.isEmpty() && !hadKey)
    throw ModelFailure(QString::fromLatin1(kMissingKey));
  QCoro::Task<void> storing = store_.saveConfig(config, typed);
  co_await std::move(storing);  // g++ 12: see docs/ARCHITECTURE.md
  if (!self) co_return;
  if (key_) key_->markSaved();
  try {
    saved_ = store_.loadConfig();
  } catch (const std::exception& e) {
    // Stored all the same: the form goes on from what it wrote.
    CDL_WARN("assistant") << "The saved model configuration did not read back:" << e.what();
    saved_ = config;
    saved_.hasKey = hadKey || !typed.isEmpty();
  }
  if (!onSaved_) co_return;
  // The configuration is stored and in force: a refresh that fails does not undo the save.
  QCoro::Task<void> refreshing = onSaved_();
  try {
    co_await std::move(refreshing);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const std::exception& e) {
    CDL_WARN("assistant") << "The refresh after saving the model settings failed:" << e.what();
  }
}

void ModelConfigController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  if (key_) key_->dispose();
  // A running task ends first; it deletes the controller then.
  if (!task_) deleteLater();
}

}  // namespace cdl::assistant
