/*
 * Sends a conversation to a chat completions endpoint and turns the answer into a sequence of
 * model deltas. A streamed answer passes from SseReader through readEvent() and readChunk() into
 * Answer::merge(), and its deltas are handed on event by event. A whole answer takes the same
 * readChunk() and merge() once and is handed on after it has proved complete. In both,
 * Answer::end() adds the assembled tool calls and the completion, or fails. Errors on the way are
 * kept until the connection is closed and then leave through classify() as a ModelFailure.
 */
#include "data/assistant/chat_model_client.h"

#include <QPointer>
#include <QPromise>
#include <QTimer>
#include <QUrl>
#include <memory>
#include <vector>

#include "core/assistant/json_size.h"
#include "core/async/await_future.h"
#include "core/util/logging.h"
#include "data/net/http_client.h"

namespace cdl::assistant {

namespace {

using Settings = ChatModelClient::Settings;

// An answer with an error status.
struct ChatStatusError : std::runtime_error {
  // Keeps the status as a number, because classify() chooses the failure by it.
  explicit ChatStatusError(int status)
      : std::runtime_error("chat status " + std::to_string(status)), status(status) {}
  int status;
};
// A body or chunk that is no chat completion.
struct ChatParseFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// An error event inside a streamed answer.
struct ChatStreamError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "unspecified" stands for a missing reason as well as an unknown one. Only "stop" and "toolCalls"
// let an answer count as complete.
enum class Finish { unspecified, stop, toolCalls, length, contentFilter };

// A null or unknown reason is no error. merge() skips "unspecified", so a null in a later chunk
// does not wipe out a reason already seen.
Finish readFinish(const OrderedJson& value) {
  if (!value.is_string()) return Finish::unspecified;
  const std::string& s = value.get_ref<const std::string&>();
  if (s == "stop") return Finish::stop;
  if (s == "tool_calls" || s == "function_call") return Finish::toolCalls;
  if (s == "length") return Finish::length;
  if (s == "content_filter") return Finish::contentFilter;
  return Finish::unspecified;
}

// A part of one tool call. In a stream the id and name usually come with the first part, while
// later parts carry just the index and more of the arguments.
struct Fragment {
  std::optional<qint64> index;
  QString id, name, arguments;
};

// The parts of one answer object in neutral form, the same for a stream chunk and a whole
// completion. "total" stays empty when no usage was sent.
struct Chunk {
  QString text;
  QStringList reasoning;
  QList<Fragment> fragments;
  Finish finish = Finish::unspecified;
  std::optional<qint64> total;
};

// Missing and null both read as empty. Any other type than text fails, which ends as a protocol
// mismatch.
QString optionalText(const OrderedJson& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) throw ChatParseFailure(std::string("not a text: ") + key);
  return QString::fromStdString(it->get<std::string>());
}

// Takes the first non-empty source and stops there, so a server that sends the same reasoning
// under several names does not have it shown twice. The list of details is looked at last, and for
// an entry "summary" counts only if "text" is empty.
QStringList readReasoning(const OrderedJson& message) {
  for (const char* key : {"reasoning_content", "reasoning"}) {
    auto it = message.find(key);
    if (it != message.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return {QString::fromStdString(it->get<std::string>())};
  }
  QStringList parts;
  auto details = message.find("reasoning_details");
  if (details != message.end() && details->is_array()) {
    for (const auto& entry : *details) {
      if (!entry.is_object()) continue;
      QString part = optionalText(entry, "text");
      if (part.isEmpty()) part = optionalText(entry, "summary");
      if (!part.isEmpty()) parts.push_back(part);
    }
  }
  return parts;
}

// One chunk of a stream (its "delta") or a whole completion (its "message").
Chunk readChunk(const OrderedJson& json, bool oneShot) {
  // A whole completion must have a choice with a message; a stream chunk may lack either and then
  // adds nothing but its usage.
  if (!json.is_object()) throw ChatParseFailure("chunk is not an object");
  if (json.contains("error") && !json["error"].is_null()) {
    // The two cases end differently: in a whole answer this becomes a protocol mismatch, in a
    // stream a failed provider request.
    if (oneShot) throw ChatParseFailure("error object with a success status");
    throw ChatStreamError("error event");
  }
  Chunk chunk;
  // Read before the choices, because a chunk without choices returns early and its usage must not
  // be lost.
  if (auto usage = json.find("usage"); usage != json.end() && !usage->is_null()) {
    if (!usage->is_object()) throw ChatParseFailure("usage is not an object");
    auto total = usage->find("total_tokens");
    if (total != usage->end() && total->is_number_integer()) chunk.total = total->get<qint64>();
  }
  auto choices = json.find("choices");
  if (choices == json.end() || choices->is_null()) {
    if (oneShot) throw ChatParseFailure("no choices");
    return chunk;
  }
  if (!choices->is_array()) throw ChatParseFailure("choices is not a list");
  // With usage reporting on, a stream closes with a chunk whose choices are empty and which
  // carries the token total.
  if (choices->empty()) {
    if (oneShot) throw ChatParseFailure("no choices");
    return chunk;
  }
  // Further choices are ignored; the request does not ask for more than one.
  const OrderedJson& choice = choices->at(0);
  if (!choice.is_object()) throw ChatParseFailure("choice is not an object");
  if (auto f = choice.find("finish_reason"); f != choice.end()) chunk.finish = readFinish(*f);
  auto body = choice.find(oneShot ? "message" : "delta");
  if (body == choice.end() || body->is_null()) {
    if (oneShot) throw ChatParseFailure("no message");
    return chunk;
  }
  if (!body->is_object()) throw ChatParseFailure("message is not an object");
  chunk.text = optionalText(*body, "content");
  // A refusal ends the answer as a failure, in a whole completion as well as in a stream.
  if (!optionalText(*body, "refusal").isEmpty()) throw ChatStreamError("refused");
  chunk.reasoning = readReasoning(*body);
  if (auto calls = body->find("tool_calls"); calls != body->end() && !calls->is_null()) {
    if (!calls->is_array()) throw ChatParseFailure("tool_calls is not a list");
    // The calls of a whole answer carry no index, so their place in the list serves as one.
    // Without it, two calls lacking ids could not be told apart in merge(). In a stream a missing
    // index stays unset.
    qint64 position = 0;
    for (const auto& call : *calls) {
      if (!call.is_object()) throw ChatParseFailure("tool call is not an object");
      Fragment fragment;
      auto index = call.find("index");
      if (index != call.end() && index->is_number_integer())
        fragment.index = index->get<qint64>();
      else if (oneShot)
        fragment.index = position;
      fragment.id = optionalText(call, "id");
      if (auto function = call.find("function"); function != call.end() && !function->is_null()) {
        if (!function->is_object()) throw ChatParseFailure("function is not an object");
        fragment.name = optionalText(*function, "name");
        fragment.arguments = optionalText(*function, "arguments");
      }
      chunk.fragments.push_back(std::move(fragment));
      ++position;
    }
  }
  return chunk;
}

// What has been gathered over the chunks of one answer. merge() is called for each chunk in order,
// then end() once. "output" counts the characters of text and tool arguments; reasoning and names
// are not in it.
struct Answer {
  int chunks = 0;
  QList<Fragment> calls;
  Finish finish = Finish::unspecified;
  std::optional<qint64> total;
  qsizetype output = 0;

  // Merges the chunk and appends its events; ModelFailure "outputLimit" past the limit.
  void merge(const Chunk& chunk, qsizetype limit, qsizetype nameLimit,
             std::vector<ModelDelta>& events) {
    // The limit is checked before the chunk is stored or reported, so a chunk that passes it adds
    // no events.
    output += chunk.text.size();
    for (const auto& f : chunk.fragments) output += f.arguments.size();
    if (output > limit) throw ModelFailure(failure::outputLimit);
    ++chunks;
    for (const auto& f : chunk.fragments) {
      // Finds the call a fragment belongs to: first by id, then by index, unless both sides have
      // ids that differ. After index 0 with id "a", a fragment with index 0 and no id joins "a",
      // but index 0 with id "b" starts a new call. The loops run to the end, so the newest match
      // wins and later parts without an id go to "b".
      Fragment* into = nullptr;
      if (!f.id.isEmpty())
        for (auto& c : calls)
          if (c.id == f.id) into = &c;
      if (!into && f.index)
        for (auto& c : calls)
          if (c.index == f.index && (c.id.isEmpty() || f.id.isEmpty())) into = &c;
      if (!into) {
        // The pointer stays valid because the list does not grow again before the next fragment is
        // looked up.
        calls.push_back({f.index, {}, {}, {}});
        into = &calls.back();
      }
      // The id may arrive later than the first part; once set it is kept.
      if (into->id.isEmpty()) into->id = f.id;
      // A name already longer than the limit takes no more parts, so an endless name cannot grow
      // the memory.
      if (into->name.size() <= nameLimit) into->name = cutWithMark(into->name + f.name, nameLimit);
      into->arguments += f.arguments;
    }
    // Totals of several chunks are added up; without any the total stays empty, which differs from
    // zero.
    if (chunk.total) total = total.value_or(0) + *chunk.total;
    if (chunk.finish != Finish::unspecified) finish = chunk.finish;
    for (const auto& r : chunk.reasoning)
      if (!r.isEmpty()) events.push_back(ModelReasoningDelta{r});
    // Reports that a tool call is under way, with the name part just received. The arguments
    // follow from end(), when they are whole.
    for (const auto& f : chunk.fragments)
      events.push_back(ModelToolFragment{cutWithMark(f.name, nameLimit)});
    if (!chunk.text.isEmpty()) events.push_back(ModelTextDelta{chunk.text});
  }

  // The closing events, or the ModelFailure of an unfinished answer.
  void end(std::vector<ModelDelta>& events) const {
    // The order of the checks picks the failure. No chunk at all is an empty response. Calls
    // without the matching finish reason are incomplete, even after "stop", since their arguments
    // may be cut. Text that ended by length or content filter is an incomplete response.
    if (chunks == 0) throw ModelFailure(failure::emptyResponse);
    if (!calls.isEmpty() && finish != Finish::toolCalls)
      throw ModelFailure(failure::incompleteToolCall);
    if (finish != Finish::stop && finish != Finish::toolCalls)
      throw ModelFailure(failure::incompleteResponse);
    // Calls come in the order in which they first appeared, and the completion is the last event.
    for (const auto& c : calls) events.push_back(ModelToolDelta{{c.id, c.name, c.arguments}});
    events.push_back(ModelCompleted{total});
  }
};

// Puts one message into the form of the API. A role other than system, user or tool is sent as
// "assistant".
OrderedJson wireMessage(const ModelMessage& m) {
  OrderedJson out = OrderedJson::object();
  if (m.role == QLatin1String("system") || m.role == QLatin1String("user")) {
    out["role"] = m.role.toStdString();
    out["content"] = m.text.toStdString();
  } else if (m.role == QLatin1String("tool")) {
    // A tool result must name the call it answers. Without an id the request fails here, before
    // anything is sent.
    if (!m.callId) throw ModelFailure(failure::providerRequestFailed);
    out["role"] = "tool";
    out["tool_call_id"] = m.callId->toStdString();
    out["content"] = m.text.toStdString();
  } else {
    out["role"] = "assistant";
    // Left out when empty, as in a turn that consists of tool calls alone.
    if (!m.text.isEmpty()) out["content"] = m.text.toStdString();
    if (!m.calls.isEmpty()) {
      OrderedJson calls = OrderedJson::array();
      for (const auto& c : m.calls) {
        // Arguments travel as JSON text inside a string, so empty ones are sent as "{}" to remain
        // readable as an object.
        OrderedJson function = {{"name", c.name.toStdString()},
                                {"arguments", c.arguments.isEmpty() ? std::string("{}")
                                                                    : c.arguments.toStdString()}};
        calls.push_back({{"id", c.id.toStdString()}, {"type", "function"}, {"function", function}});
      }
      out["tool_calls"] = std::move(calls);
    }
  }
  return out;
}

QByteArray wireBody(const Settings& s, const ModelInferenceRequest& request) {
  OrderedJson body = OrderedJson::object();
  body["model"] = s.model.toStdString();
  OrderedJson messages = OrderedJson::array();
  for (const auto& m : request.messages) messages.push_back(wireMessage(m));
  body["messages"] = std::move(messages);
  body["max_completion_tokens"] = s.maxTokens;
  // Without tools the field is left out instead of being sent as an empty list.
  if (!request.tools.isEmpty()) {
    OrderedJson tools = OrderedJson::array();
    for (const auto& t : request.tools)
      tools.push_back({{"type", "function"},
                       {"function",
                        {{"name", t.name.toStdString()},
                         {"description", t.description.toStdString()},
                         {"parameters", t.parameters}}}});
    body["tools"] = std::move(tools);
  }
  if (s.stream) {
    body["stream"] = true;
    // A stream reports its token usage only on request; without this the total in ModelCompleted
    // would stay empty.
    body["stream_options"] = {{"include_usage", true}};
  }
  return QByteArray::fromStdString(compactJson(body));
}

// Drops one closing slash first, so a base ending in "/v1" and one ending in "/v1/" both give
// "/v1/chat/completions".
QUrl completionsUrl(const QString& endpoint) {
  QUrl url(endpoint);
  QString path = url.path();
  if (path.endsWith(QLatin1Char('/'))) path.chop(1);
  url.setPath(path + QStringLiteral("/chat/completions"));
  return url;
}

// Rethrows the stored exception to sort it by type. The specific handlers have to stand before the
// one for std::exception, which would catch them too.
ModelFailure classify(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ModelFailure& f) {
    // Already classified, such as the output limit from merge(), and passed on unchanged.
    return f;
  } catch (const ChatStatusError& e) {
    switch (e.status) {
      case 400:
      case 404:
      case 422:
        return ModelFailure(failure::protocolMismatch);
      case 401:
        return ModelFailure(failure::authenticationFailed);
      case 403:
        return ModelFailure(failure::permissionDenied);
      case 429:
        return ModelFailure(failure::rateLimited);
      // Takes in the server errors and whatever other status is not named above.
      default:
        return ModelFailure(failure::providerUnavailable);
    }
  } catch (const net::HttpTimeout&) {
    return ModelFailure(failure::requestTimeout);
  } catch (const ChatParseFailure&) {
    return ModelFailure(failure::protocolMismatch);
  } catch (const nlohmann::json::exception&) {
    return ModelFailure(failure::protocolMismatch);
  } catch (const std::exception& e) {
    // Lands here for transport errors, error events and refusals. The reason goes to the log, as
    // the failure code no longer tells them apart.
    CDL_INFO("assistant") << "chat request failed:" << e.what();
    return ModelFailure(failure::providerRequestFailed);
  }
}

// Server-sent events: "data:" lines up to a blank line form one event. A line or an event past
// `limit` bytes fails as unreadable: a peer that never ends one must not take the memory.
class SseReader {
 public:
  explicit SseReader(qsizetype limit) : limit_(limit) {}
  // Pieces may break anywhere, even inside a line or a character; bytes wait here until their line
  // is complete. Call next() until it returns nothing before feeding more.
  void feed(const QByteArray& bytes) { buffer_ += bytes; }
  // The next complete event's data (nullopt when none is complete); `errorEvent` set for an
  // event named "error".
  std::optional<QByteArray> next(bool& errorEvent) {
    for (;;) {
      // Searches from where the last search stopped, so a long line that arrives in many pieces is
      // not read again from its start each time.
      const qsizetype newline = buffer_.indexOf('\n', scanned_);
      if (newline < 0) {
        // Drops the lines already used, so that the buffer's size is the length of the unfinished
        // line. From "data: a\npar" the rest "par" remains, and the next search starts at 3.
        compact();
        scanned_ = buffer_.size();
        if (buffer_.size() > limit_) throw ChatParseFailure("server-sent line too long");
        return std::nullopt;
      }
      QByteArray line = buffer_.mid(lineStart_, newline - lineStart_);
      lineStart_ = scanned_ = newline + 1;
      // Lines may end in CR LF as well as LF.
      if (line.endsWith('\r')) line.chop(1);
      if (line.isEmpty()) {
        // A blank line with nothing gathered, for example after a keep-alive comment, is no event.
        // An event with a name but no data does come out, with empty data.
        if (!hasData_ && event_.isEmpty()) continue;
        errorEvent = event_ == "error";
        QByteArray data = std::move(data_);
        data_.clear();
        event_.clear();
        hasData_ = false;
        return data;
      }
      // A line that starts with a colon is a comment, often sent to keep the connection open.
      if (line.startsWith(':')) continue;
      const qsizetype colon = line.indexOf(':');
      QByteArray field = colon < 0 ? line : line.left(colon);
      // A line without a colon is a field name with an empty value. One space after the colon
      // belongs to the syntax; a second one would be part of the value.
      QByteArray value = colon < 0 ? QByteArray() : line.mid(colon + 1);
      if (value.startsWith(' ')) value.remove(0, 1);
      if (field == "data") {
        // Several data lines form one text joined by line feeds: "a" and "b" become "a\nb".
        if (hasData_) data_ += '\n';
        data_ += value;
        hasData_ = true;
        // Needed besides the limit on a line: many short data lines without a blank one would
        // otherwise grow without end.
        if (data_.size() > limit_) throw ChatParseFailure("server-sent event too large");
      } else if (field == "event") {
        // The name is only compared with "error", so a cut one serves as well and stays small.
        event_ = value.left(64);
      }
    }
  }
  // Data of an event the body ended inside of.
  std::optional<QByteArray> rest() {
    // The first line feed ends a line left open, the second closes the event. If the body ended
    // cleanly, both are just blank lines and nothing comes back.
    bool ignored = false;
    buffer_ += "\n\n";
    return next(ignored);
  }

 private:
  void compact() {
    buffer_.remove(0, lineStart_);
    scanned_ -= lineStart_;
    lineStart_ = 0;
  }
  qsizetype limit_;
  QByteArray buffer_;
  // Start of the first line not yet taken. The bytes from here up to scanned_ are known to hold no
  // line feed, so scanned_ is not smaller than this.
  qsizetype lineStart_ = 0;
  qsizetype scanned_ = 0;
  QByteArray data_;
  QByteArray event_;
  bool hasData_ = false;
};

// A data event's events; `done` set by "[DONE]".
void readEvent(const QByteArray& data, bool errorEvent, Answer& answer,
               const ChatClientLimits& limits, std::vector<ModelDelta>& events, bool& done) {
  if (errorEvent) throw ChatStreamError("error event");
  // The end mark is not JSON and has to be recognised before parsing.
  if (data.trimmed() == "[DONE]") {
    done = true;
    return;
  }
  auto json = tryParseOrderedJson(data.constData(), data.constData() + data.size());
  if (!json) throw ChatParseFailure("unreadable chunk");
  answer.merge(readChunk(*json, false), limits.outputLimit, limits.nameLimit, events);
}

// A Retry-After in seconds wins, up to maxRetryAfter: "1.5" gives 1500 ms. If it is missing,
// negative or a date, the first backoff is doubled once per earlier attempt up to maxBackoff. With
// a first backoff of 1 s and a maximum of 5 s the waits would be 1, 2, 4 and 5 s.
std::chrono::milliseconds retryWait(const QByteArray& retryAfter, int attempt,
                                    const ChatClientLimits& limits) {
  bool ok = false;
  const double seconds = retryAfter.trimmed().toDouble(&ok);
  if (ok && seconds >= 0)
    return std::min(limits.maxRetryAfter, std::chrono::milliseconds(qint64(seconds * 1000)));
  auto wait = limits.firstBackoff;
  for (int i = 0; i < attempt && wait < limits.maxBackoff; ++i) wait *= 2;
  return std::min(wait, limits.maxBackoff);
}

// The wait before a retry, ended early by the request's cancel.
QCoro::Task<void> retryPause(std::chrono::milliseconds wait, std::shared_ptr<StreamCancel> cancel) {
  // Shared by the timer and the cancel callback. The callback may be kept longer than this
  // coroutine runs, and its copy keeps the promise alive.
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  auto finish = [promise] {
    // Timer and cancel can both arrive; the second one finds the future finished and does nothing.
    if (!promise->future().isFinished()) promise->finish();
  };
  // Destroyed with the coroutine, which also disarms the timer if the wait ended early.
  QObject context;
  QTimer::singleShot(wait, &context, finish);
  if (cancel) cancel->onCancel(finish);
  QFuture<void> ended = promise->future();
  FutureSettled settled(ended);  // g++ 12: see docs/ARCHITECTURE.md
  co_await settled;
}

// Takes its arguments by value, since the coroutine runs on after infer() has returned. Errors are
// stored in "failure" and thrown later, outside the handlers, so that the reply and the client are
// closed first.
QCoro::AsyncGenerator<ModelDelta> runInference(Settings settings, ModelInferenceRequest request) {
  std::exception_ptr failure;
  QByteArray body;
  try {
    body = wireBody(settings, request);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) throw classify(failure);

  net::HttpHeaders headers{{"Content-Type", "application/json"}};
  // No header for an empty key, as a server on this device may need none.
  if (!settings.apiKey.isEmpty())
    headers.push_back({"Authorization", "Bearer " + settings.apiKey.toUtf8()});
  if (settings.stream) headers.push_back({"Accept", "text/event-stream"});
  const QUrl url = completionsUrl(settings.endpoint);
  auto client = std::make_unique<net::HttpClient>();
  std::unique_ptr<net::HttpReply> reply;
  if (request.cancel) {
    // The cancel object can outlive this request; the pointer turns null with the client, and a
    // late cancel then does nothing.
    QPointer<net::HttpClient> target(client.get());
    request.cancel->onCancel([target] {
      if (target) target->close();
    });
  }
  const QString service = QStringLiteral("chat model");
  Answer answer;
  std::vector<ModelDelta> events;
  const qsizetype limit = settings.limits.outputLimit;

  if (!settings.stream) {
    // One deadline for everything: all attempts, the pauses between them and the reading of the
    // body.
    const auto deadline = std::chrono::steady_clock::now() + settings.limits.oneShotTimeout;
    QByteArray content;
    for (int attempt = 0;; ++attempt) {
      // At least 1 ms, so that a deadline just passed gives a very short limit and not zero or a
      // negative one.
      const auto left = std::max(std::chrono::milliseconds(1),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now()));
      QCoro::Task<std::unique_ptr<net::HttpReply>> sending =
          client->send("POST", url, headers, body, left, service);
      try {
        reply = co_await std::move(sending);  // g++ 12: see docs/ARCHITECTURE.md
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) break;
      const int status = reply->status();
      // Attempts count from 0: with two retries allowed, up to three requests are sent. After the
      // last one a 429 falls through to the status check below.
      if (status == 429 && attempt < settings.limits.rateRetries) {
        const auto wait = retryWait(reply->header("Retry-After"), attempt, settings.limits);
        reply.reset();
        // A wait that would reach the deadline is not begun; the request fails at once as timed
        // out.
        if (std::chrono::steady_clock::now() + wait >= deadline) {
          failure = std::make_exception_ptr(net::HttpTimeout(service));
          break;
        }
        QCoro::Task<void> pausing = retryPause(wait, request.cancel);
        co_await std::move(pausing);
        // The pause also ends on a cancel, and no further request may go out then.
        if (request.cancel && request.cancel->cancelled()) {
          // Written with its namespace because the local variable "failure" hides the name here.
          failure = std::make_exception_ptr(ModelFailure(assistant::failure::cancelled));
          break;
        }
        continue;
      }
      if (status < 200 || status > 299) {
        failure = std::make_exception_ptr(ChatStatusError(status));
        break;
      }
      const auto rest = std::max(std::chrono::milliseconds(1),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(
                                     deadline - std::chrono::steady_clock::now()));
      QCoro::Task<QByteArray> reading = reply->readAll(rest, qint64(64) << 20);
      try {
        content = co_await std::move(reading);
      } catch (...) {
        failure = std::current_exception();
      }
      break;
    }
    // The events stay in the list until end() has accepted the answer, so a faulty whole answer
    // yields nothing before it fails.
    if (!failure) {
      try {
        auto json = tryParseOrderedJson(content.constData(), content.constData() + content.size());
        if (!json) throw ChatParseFailure("unreadable completion");
        answer.merge(readChunk(*json, true), limit, settings.limits.nameLimit, events);
        answer.end(events);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    reply.reset();
    client->close();
    if (failure) throw classify(failure);
    for (auto& event : events) {
      ModelDelta next = std::move(event);
      co_yield next;
    }
    co_return;
  }

  // No time limit is passed for a stream, which may rightly take long. Nor is a 429 retried on
  // this path; it is reported as rate limited.
  QCoro::Task<std::unique_ptr<net::HttpReply>> sending =
      client->send("POST", url, headers, body, std::nullopt, service, {}, 0, {}, 64 * 1024);
  try {
    reply = co_await std::move(sending);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure && (reply->status() < 200 || reply->status() > 299))
    failure = std::make_exception_ptr(ChatStatusError(reply->status()));
  SseReader sse(settings.limits.eventBytes);
  bool done = false;
  bool bodyEnded = false;
  // Each pass takes one complete event if there is one and reads more bytes otherwise. After the
  // end of the body one more look through rest() finds an event left open.
  while (!failure && !done) {
    bool errorEvent = false;
    std::optional<QByteArray> data;
    try {
      data = bodyEnded ? sse.rest() : sse.next(errorEvent);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) break;
    // An end mark that lacks its closing blank line is still accepted.
    if (data && bodyEnded && data->trimmed() != "[DONE]") {
      // The body ended inside an event: the stream was cut, whatever the transport said.
      failure = std::make_exception_ptr(net::HttpTransportError("The stream ended inside an event."));
      break;
    }
    if (data) {
      try {
        readEvent(*data, errorEvent, answer, settings.limits, events, done);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) break;
      // Handed on before more is read, so the receiver sees text as it arrives. A later failure is
      // thrown after part of the answer has already gone out.
      for (auto& event : events) {
        ModelDelta next = std::move(event);
        co_yield next;
      }
      // The entries have been moved from; left in the list they would be sent again with the next
      // event.
      events.clear();
      continue;
    }
    if (bodyEnded) break;
    QCoro::Task<std::optional<QByteArray>> reading = reply->next();
    std::optional<QByteArray> piece;
    try {
      piece = co_await std::move(reading);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) break;
    if (piece)
      sse.feed(*piece);
    else
      bodyEnded = true;
  }
  // Also reached when the body ended without the end mark. The finish reason decides whether the
  // answer is complete, not the mark.
  if (!failure) {
    try {
      answer.end(events);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // The reply goes before the client that made it, and both before the failure or the closing
  // events leave this function.
  reply.reset();
  client->close();
  if (failure) throw classify(failure);
  for (auto& event : events) {
    ModelDelta next = std::move(event);
    co_yield next;
  }
}

}  // namespace

ChatModelClient::ChatModelClient(QString apiKey, QString endpoint, QString model, int maxTokens,
                                 bool stream, ChatClientLimits limits)
    : apiKey_(std::move(apiKey)),
      endpoint_(std::move(endpoint)),
      model_(std::move(model)),
      maxTokens_(maxTokens),
      stream_(stream),
      limits_(limits) {}

// Works on copies of the settings, so the running answer does not depend on this object.
QCoro::AsyncGenerator<ModelDelta> ChatModelClient::infer(ModelInferenceRequest request) {
  Settings settings{apiKey_, endpoint_, model_, maxTokens_, stream_, limits_};
  return runInference(std::move(settings), std::move(request));
}

// Reads a call's arguments and falls back to an empty object: "{bad" and "[1]" both give {}.
// Callers can look up fields without checking the type first.
OrderedJson ChatModelClient::arguments(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  auto json = tryParseOrderedJson(utf8.constData(), utf8.constData() + utf8.size());
  return json && json->is_object() ? *json : OrderedJson::object();
}

}  // namespace cdl::assistant
