#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/capabilities/plugin_exception.h"
#include "core/util/json.h"

namespace cdl {

// The address of one item inside one capability instance: a path for file sources, the server's
// item id for media servers, a synthetic id for derived items.
struct ResourceRef {
  QString instance;
  QString id;

  // Stored and sent as {"instance": "...", "id": "..."}.
  Json toJson() const;
  // Needs an object with string "instance" and "id"; other keys are ignored. Anything else
  // throws PluginException "invalidInput".
  static ResourceRef fromJson(const Json& json);
  // Same, from JSON text; bad text throws PluginException "invalidInput".
  static ResourceRef fromJsonText(const QString& text);
};

// The instance on whose behalf a capability call runs; implementations refuse references that
// name another instance.
struct CallContext {
  QString instanceId;

  static CallContext forInstance(QString instanceId) { return CallContext{std::move(instanceId)}; }
};

// A media server's description of an item.
struct SourceMediaInfo {
  QString id;
  QString title;
  QString kind;  // "movie", "series", "season", "episode", "audio", "video"
  std::optional<QString> parentId;
  std::optional<qint64> year;
  std::optional<qint64> season;        // the parent's index number
  std::optional<qint64> index;         // the item's own index number
  Json info = Json::object();          // "overview", "originalTitle", "genres" where present
  QMap<QString, QString> providerIds;  // lower-case provider name -> id
  QStringList artwork;                 // "poster", "backdrop"
};

// One entry of a listing or search page. A disc folder (Blu-ray/DVD structure) has isFolder false
// and isDisc true: it is opened by resolving, not by listing.
struct SourceEntry {
  std::optional<SourceMediaInfo> media;  // null for file sources
  ResourceRef ref;
  QString name;
  bool isFolder = false;
  bool isDisc = false;
  std::optional<qint64> size;
};

// One page request of a listing (parent null = the root) or a search (query set).
struct BrowseRequest {
  std::optional<ResourceRef> parent;
  std::optional<QString> query;
  qint64 offset = 0;
  qint64 limit = 0;
};

// One page; a null nextOffset ends the listing, even when the page is full.
struct BrowseResult {
  QList<SourceEntry> entries;
  std::optional<qint64> nextOffset;
};

struct ResolveRequest {
  ResourceRef ref;
};

// What a player opens, and what it holds until released. Held by std::shared_ptr; whoever
// receives one owns it and releases it exactly once when it stops using it.
//
// The callbacks are copied into the awaiting frame before they run, so a lambda's captures stay
// alive for the whole wait.
class PlayableStream : public std::enable_shared_from_this<PlayableStream> {
 public:
  using RetryCallback = std::function<QCoro::Task<std::shared_ptr<PlayableStream>>()>;
  using ReleaseCallback = std::function<QCoro::Task<void>()>;

  explicit PlayableStream(QUrl uri, RetryCallback retry = {}, ReleaseCallback release = {});
  static std::shared_ptr<PlayableStream> create(QUrl uri, RetryCallback retry = {},
                                                ReleaseCallback release = {});

  PlayableStream(const PlayableStream&) = delete;
  PlayableStream& operator=(const PlayableStream&) = delete;

  const QUrl& uri() const { return uri_; }
  bool canRetry() const { return static_cast<bool>(retry_); }
  bool released() const { return released_; }
  bool retried() const { return retried_; }

  // Runs the release callback once. `released` is set before the first wait, so a second call made
  // meanwhile completes at once; a failing callback's error reaches the caller, and `released`
  // stays true.
  QCoro::Task<void> release();

  // A replacement stream, or null (already released, already retried, or no retry callback; then
  // nothing happens). Otherwise marks this stream retried, releases it, and only then asks for the
  // replacement, which the caller owns.
  QCoro::Task<std::shared_ptr<PlayableStream>> retry();

 private:
  QUrl uri_;
  RetryCallback retry_;
  ReleaseCallback release_;
  bool released_ = false;
  bool retried_ = false;
};

// The cancellation token of one write into a source; made by whoever starts the write and shared
// with the source (std::shared_ptr). Main thread only.
//
// Listeners form a set. A callback is identified by the `identity` key given to listen(): listening
// again with a key that is registered already adds nothing, so that callback is still called once.
// Without a key (nullptr) every listen() registers a distinct listener.
class SourceWriteCancellation {
 public:
  using Listener = std::function<void()>;
  using Unregister = std::function<void()>;

  SourceWriteCancellation();
  SourceWriteCancellation(const SourceWriteCancellation&) = delete;
  SourceWriteCancellation& operator=(const SourceWriteCancellation&) = delete;

  bool cancelled() const;

  // Sets the flag once and calls every listener once, in registration order, over the set as it
  // was before the first call; then empties the set. Later calls do nothing.
  void cancel();

  // Throws PluginException "cancelled" / "Transfer cancelled." once cancelled.
  void check() const;

  // On a cancelled token calls the listener at once and keeps nothing. Otherwise adds it; the
  // returned callback removes it again (harmless when it is gone, or the token is).
  Unregister listen(Listener listener, const void* identity = nullptr);

  static PluginException cancelledError();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A pull stream of byte chunks for writes: next() gives the next chunk, or nullopt at the end;
// cancel() tells the producer the consumer stopped early.
class SourceByteStream {
 public:
  virtual ~SourceByteStream() = default;
  virtual QCoro::Task<std::optional<QByteArray>> next() = 0;
  virtual void cancel() {}
};

enum class ConfigFieldType {
  text,
  secret,     // stored through the credential broker, never in the configuration
  directory,  // a folder of the local file system
};

struct ConfigField {
  QString key;  // "address", "username", "secret", "domain" for sources
  QString label;
  ConfigFieldType type = ConfigFieldType::text;
  bool required = false;
};

struct PluginConfigSchema {
  QList<ConfigField> fields;
};

// Capability strings a manifest lists.
namespace capability {
inline constexpr const char kSourceBrowse[] = "source.browse";
inline constexpr const char kSourceResolve[] = "source.resolve";
inline constexpr const char kSourceAttachments[] = "source.attachments";
inline constexpr const char kSourceWrite[] = "source.write";
inline constexpr const char kMetadataLookup[] = "metadata.lookup";
inline constexpr const char kSearchMedia[] = "search.media";
}  // namespace capability

struct PluginManifest {
  QString version;  // sources use "1.0.0"
  PluginConfigSchema configSchema;
  QString id;    // sources use "source.<kind name>"
  QString name;  // localised
  QStringList capabilities;
};

}  // namespace cdl
