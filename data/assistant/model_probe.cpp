/*
 * Sends one short prompt to a chat model and judges the streamed events: either some text or one
 * particular tool call has to arrive, followed by completion. Both checks share the same event
 * loop and differ in the prompt, the offered tool and the evidence they accept. The text check
 * passes errors on, while the tool check turns them into a plain false. The rest turns the stored
 * configuration into a model client, or tells cheaply whether a key for one is on record.
 */
#include "data/assistant/model_probe.h"

#include <QTimer>

#include "core/async/timeout_error.h"
#include "data/assistant/assistant_store.h"

namespace cdl::assistant {

namespace {

// Gives true when the stream reports completion and has shown the wanted evidence; a stream that
// ends without completion yields false, not an error. The model is held by reference and must
// outlive the task.
QCoro::Task<bool> runProbe(TextModelCapability& model, bool withTool,
                           std::chrono::milliseconds idle) {
  ModelMessage user;
  user.role = QStringLiteral("user");
  user.text = withTool
                  ? QStringLiteral("Call connection_probe with value ok. This is a protocol test.")
                  : QStringLiteral("Reply with OK.");
  ModelInferenceRequest request;
  request.messages = {user};
  if (withTool) request.tools = {ModelProbe::probeTool()};
  // Shared by the request and the timer's handler, so a timeout can stop the request while this
  // coroutine is suspended.
  auto cancel = std::make_shared<StreamCancel>();
  request.cancel = cancel;
  ModelStream stream(model.infer(std::move(request)));
  bool sawText = false, completed = false, toolResult = false;
  for (;;) {
    // A new flag and timer for each event make `idle` a limit on the gap between events, not on
    // the whole answer: at 30 s, a stream with an event every 20 s may run for minutes.
    auto timedOut = std::make_shared<bool>(false);
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [timedOut, cancel] {
      *timedOut = true;
      cancel->cancel();
    });
    timer.start(idle);
    QCoro::Task<std::optional<ModelDelta>> pulling = stream.next();
    std::optional<ModelDelta> event;
    std::exception_ptr error;
    try {
      event = co_await std::move(pulling);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (...) {
      error = std::current_exception();
    }
    timer.stop();
    // Checked before the caught error, because cancelling may itself end the pull with an
    // exception; the caller then still sees a TimeoutError.
    if (*timedOut) throw TimeoutError(QStringLiteral("chat model"));
    if (error) std::rethrow_exception(error);
    if (!event) break;
    if (auto* text = std::get_if<ModelTextDelta>(&*event)) {
      if (!text->text.trimmed().isEmpty()) sawText = true;
    } else if (std::get_if<ModelCompleted>(&*event)) {
      completed = true;
    } else if (auto* call = std::get_if<ModelToolDelta>(&*event)) {
      // Kept in a named variable because the parser is given pointers into its buffer.
      const QByteArray utf8 = call->call.arguments.toUtf8();
      // Arguments that are no JSON fail the probe.
      const OrderedJson arguments =
          parseOrderedJson(utf8.constData(), utf8.constData() + utf8.size());
      // Assigned, not accumulated, so the last tool call decides. The is_object test must come
      // first: value() throws on any other JSON type.
      toolResult = call->call.name == QLatin1String("connection_probe") && arguments.is_object() &&
                   arguments.value("value", OrderedJson()) == "ok";
    }
  }
  const bool answer = completed && (withTool ? toolResult : sawText);
  co_return answer;
}

}  // namespace

// The tool name and the value "ok" also appear in runProbe's prompt and in its check of the call,
// so the three have to change together.
ModelTool ModelProbe::probeTool() {
  return {QStringLiteral("connection_probe"), QStringLiteral("Protocol test with no business effects."),
          OrderedJson::parse(R"({"type":"object","properties":{"value":{"type":"string","enum":["ok"]}},"required":["value"],"additionalProperties":false})")};
}

QCoro::Task<bool> ModelProbe::replies(TextModelCapability& model, std::chrono::milliseconds idle) {
  QCoro::Task<bool> probing = runProbe(model, false, idle);
  const bool answer = co_await std::move(probing);  // g++ 12: see docs/ARCHITECTURE.md
  co_return answer;
}

QCoro::Task<bool> ModelProbe::callsTools(TextModelCapability& model,
                                         std::chrono::milliseconds idle) {
  QCoro::Task<bool> probing = runProbe(model, true, idle);
  bool answer = false;
  // A model that rejects tools may answer with an error, which here means "no" and not a failed
  // test.
  try {
    answer = co_await std::move(probing);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const std::exception&) {
    answer = false;
  }
  co_return answer;
}

QCoro::Task<std::shared_ptr<TextModelCapability>> configuredModel(AssistantStore& store,
                                                                  ChatClientLimits limits) {
  const AssistantConfig config = store.loadConfig();
  // Validated before the key is fetched, so an invalid configuration fails without a read of the
  // key.
  config.validate();
  QString key;
  if (config.usePlatform) {
    key = AssistantConfig::platformKey();
  } else {
    QCoro::Task<QString> reading = store.key();
    key = co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
  }
  if (key.isEmpty()) throw ModelFailure(failure::configurationRequired);
  std::shared_ptr<TextModelCapability> model = std::make_shared<ChatModelClient>(
      key, config.effectiveEndpoint(), config.effectiveModel(), config.effectiveMaxTokens(),
      config.streams(), limits);
  co_return model;
}

// Goes by the recorded hasKey flag and does not validate, so it stays synchronous; after a true,
// configuredModel can still throw for an invalid configuration.
bool assistantConfigured(AssistantStore& store) {
  const AssistantConfig config = store.loadConfig();
  // The platform's model needs the key this build was given: without one every turn would fail.
  return config.usePlatform ? !AssistantConfig::platformKey().isEmpty() : config.hasKey;
}

}  // namespace cdl::assistant
