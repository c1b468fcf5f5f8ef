/*
 * Converts resource references to and from JSON, and runs the callbacks behind playable streams
 * and write cancellation tokens. A stream moves through two one-way flags, and retry() goes
 * through release(), so the old resource is let go before a new one is requested. A token keeps
 * its flag and listeners in shared state that the unregister callbacks hold only weakly; cancel()
 * sets the flag first, so check() and listen() already see it from inside a listener.
 */
#include "core/capabilities/contract_types.h"

#include "core/util/logging.h"

namespace cdl {

namespace {
PluginException badRef(const QString& why) {
  return PluginException(ErrorCode::invalidInput,
                         QStringLiteral("Invalid resource reference: %1.").arg(why), false);
}
}  // namespace

Json ResourceRef::toJson() const { return Json{{"instance", toStd(instance)}, {"id", toStd(id)}}; }

ResourceRef ResourceRef::fromJson(const Json& json) {
  if (!json.is_object()) throw badRef(QStringLiteral("expected an object"));
  // The keys are tested in this order, so an object lacking both is reported as missing
  // "instance". Once the loop ends, the at() calls below cannot fail.
  for (const char* key : {"instance", "id"}) {
    auto it = json.find(key);
    if (it == json.end()) throw badRef(QStringLiteral("missing \"%1\"").arg(QLatin1String(key)));
    if (!it->is_string())
      throw badRef(QStringLiteral("\"%1\" is not a string").arg(QLatin1String(key)));
  }
  return ResourceRef{fromStd(json.at("instance").get<std::string>()),
                     fromStd(json.at("id").get<std::string>())};
}

ResourceRef ResourceRef::fromJsonText(const QString& text) {
  auto parsed = tryParseJson(text.toUtf8());
  if (!parsed) throw badRef(QStringLiteral("not JSON"));
  return fromJson(*parsed);
}

// ---------------------------------------------------------------------------------------------

PlayableStream::PlayableStream(QUrl uri, RetryCallback retry, ReleaseCallback release)
    : uri_(std::move(uri)), retry_(std::move(retry)), release_(std::move(release)) {}

std::shared_ptr<PlayableStream> PlayableStream::create(QUrl uri, RetryCallback retry,
                                                       ReleaseCallback release) {
  return std::make_shared<PlayableStream>(std::move(uri), std::move(retry), std::move(release));
}

QCoro::Task<void> PlayableStream::release() {
  if (released_) co_return;
  released_ = true;
  if (!release_) co_return;
  // Keep this stream and the callback (with its captures) alive across the wait.
  auto keep = weak_from_this().lock();
  ReleaseCallback callback = release_;
  co_await callback();
}

QCoro::Task<std::shared_ptr<PlayableStream>> PlayableStream::retry() {
  if (released_ || retried_ || !retry_) co_return std::shared_ptr<PlayableStream>();
  // Set before release() waits, so a second retry() made meanwhile gets null instead of a second
  // replacement.
  retried_ = true;
  auto keep = weak_from_this().lock();
  RetryCallback callback = retry_;
  // If this throws, the retry callback is not run and the stream stays both released and retried.
  co_await release();
  co_return co_await callback();
}

// ---------------------------------------------------------------------------------------------

struct SourceWriteCancellation::State {
  struct Entry {
    quint64 id;
    const void* identity;
    Listener listener;
  };
  bool cancelled = false;
  // Starts at 1 because listen() uses 0 for "no entry with this identity found".
  quint64 nextId = 1;
  std::vector<Entry> listeners;

  void remove(quint64 id) {
    std::erase_if(listeners, [id](const Entry& e) { return e.id == id; });
  }
};

SourceWriteCancellation::SourceWriteCancellation() : state_(std::make_shared<State>()) {}

bool SourceWriteCancellation::cancelled() const { return state_->cancelled; }

PluginException SourceWriteCancellation::cancelledError() {
  return PluginException(ErrorCode::cancelled, QStringLiteral("Transfer cancelled."), false);
}

void SourceWriteCancellation::cancel() {
  if (state_->cancelled) return;
  state_->cancelled = true;
  // Taken out of the shared state first: a listener that unregisters itself or another one edits
  // the emptied list, not the vector being walked here.
  auto listeners = std::move(state_->listeners);
  state_->listeners.clear();
  for (auto& entry : listeners) {
    // One failing listener must not keep the others from stopping their part of the transfer.
    try {
      entry.listener();
    } catch (const std::exception& e) {
      CDL_WARN("capabilities") << "Cancellation listener failed:" << e.what();
    }
  }
}

void SourceWriteCancellation::check() const {
  if (state_->cancelled) throw cancelledError();
}

SourceWriteCancellation::Unregister SourceWriteCancellation::listen(Listener listener,
                                                                    const void* identity) {
  if (state_->cancelled) {
    // Not caught here, unlike in cancel(): an exception from the listener reaches the caller of
    // listen().
    if (listener) listener();
    return [] {};
  }
  quint64 id = 0;
  if (identity) {
    for (const auto& entry : state_->listeners) {
      if (entry.identity == identity) {
        id = entry.id;
        break;
      }
    }
  }
  // With a known identity the new listener is dropped and the earlier id reused: if the first call
  // got id 2, both returned callbacks remove entry 2.
  if (id == 0) {
    id = state_->nextId++;
    state_->listeners.push_back(State::Entry{id, identity, std::move(listener)});
  }
  std::weak_ptr<State> weak = state_;
  return [weak, id] {
    if (auto state = weak.lock()) state->remove(id);
  };
}

}  // namespace cdl
