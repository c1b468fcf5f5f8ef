#pragma once

// A library side for web playback tests: items in folders, each a local file or a given
// address, with gated opens and counted releases. Header only (capabilities and above).

#include <QFile>
#include <QFuture>
#include <QMap>
#include <QPromise>
#include <QUrl>
#include <atomic>
#include <memory>

#include "capabilities/web_playback/web_playback_catalog.h"
#include "core/async/await_future.h"

namespace cdl::test {

inline QCoro::Task<void> countWebRelease(std::shared_ptr<int> counter) {
  ++*counter;
  co_return;
}

inline QCoro::Task<void> awaitGate(QFuture<void> gate) {
  FutureSettled settled(gate);
  co_await settled;
}

// The fake's marks: one counter, moved by the test whenever it changes what contains() reads.
class FakeWebCheckMarks : public WebCheckMarks {
 public:
  std::optional<WebCheckMark> take() override {
    ++taken;
    WebCheckMark mark;
    mark.library = moves.load();
    return mark;
  }
  std::atomic<qint64> moves{0};
  std::atomic<int> taken{0};
};

// The library side of the tests: items in two folders, each a local file.
class FakeWebCatalog : public WebPlaybackCatalog {
 public:
  std::shared_ptr<FakeWebCheckMarks> marks = std::make_shared<FakeWebCheckMarks>();
  // contains() counts its calls: a media request answered without waking the service's thread
  // makes none.
  int checks = 0;
  struct Item {
    QString scope;
    WebMedia media;
    QString path;
    QUrl uri;  // what open() resolves to (the file when empty)
  };
  QList<WebShareScope> offered{{"fs1", "Films"}, {"fs2", "Shows"}};
  QSet<QString> stored;
  QMap<QString, Item> items;
  std::shared_ptr<int> released = std::make_shared<int>(0);
  int opens = 0;
  // While set, open() waits for it.
  std::shared_ptr<QPromise<void>> gate;
  // While set, beginProgress() waits for it; the calls so far.
  std::shared_ptr<QPromise<void>> progressGate;
  int progressBegun = 0;
  struct Saved {
    QString id;
    qint64 position;
    qint64 duration;
    bool completed;
  };
  QList<Saved> saved;

  // A file `name` in dir holding bytes, as item `id` of the folder `scope`.
  void addFile(const QString& dir, const QString& id, const QString& scope, const QString& name,
               const QByteArray& bytes) {
    const QString path = dir + QLatin1Char('/') + name;
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    file.close();
    Item item{scope, {}, path, {}};
    item.media = {id, QStringLiteral("Title ") + id, name, {"local", path}, 0};
    items.insert(id, item);
  }

  std::shared_ptr<WebCheckMarks> checkMarks() override { return marks; }
  bool contains(const QSet<QString>& shared, const QString& id) override {
    ++checks;
    return find(shared, id).has_value();
  }
  // An item leaves the library.
  void remove(const QString& id) {
    items.remove(id);
    ++marks->moves;
  }
  QSet<QString> loadSharedScopes() override { return stored; }
  void saveSharedScopes(const QSet<QString>& ids) override { stored = ids; }
  QList<WebShareScope> scopes() override { return offered; }
  std::optional<WebMedia> find(const QSet<QString>& shared, const QString& id) override {
    auto it = items.find(id);
    if (it == items.end() || !shared.contains(it->scope)) return std::nullopt;
    return it->media;
  }
  QCoro::Task<QList<WebMedia>> list(QSet<QString> shared, int offset, QString search) override {
    QList<WebMedia> all;
    for (const Item& item : items)
      if (shared.contains(item.scope) && item.media.title.contains(search, Qt::CaseInsensitive))
        all << item.media;
    co_return all.mid(offset, kPageSize);
  }
  QCoro::Task<std::shared_ptr<PlayableStream>> open(WebMedia media) override {
    ++opens;
    const Item item = items.value(media.id);
    if (gate) {
      QCoro::Task<void> waiting = awaitGate(gate->future());
      co_await std::move(waiting);
    }
    auto counter = released;
    const QUrl uri = item.uri.isEmpty() ? QUrl::fromLocalFile(item.path) : item.uri;
    auto stream = PlayableStream::create(uri, {}, [counter] { return countWebRelease(counter); });
    if (!webServableStream(uri)) {
      QCoro::Task<void> releasing = stream->release();
      co_await std::move(releasing);
      throw WebPlaybackError("source_requires_gateway");
    }
    co_return stream;
  }
  QCoro::Task<QString> beginProgress(WebMedia media) override {
    ++progressBegun;
    if (progressGate) {
      QCoro::Task<void> waiting = awaitGate(progressGate->future());
      co_await std::move(waiting);
    }
    co_return QStringLiteral("progress-") + media.id;
  }
  QCoro::Task<void> saveProgress(WebMedia media, QString, qint64 positionMs, qint64 durationMs,
                                 bool completed) override {
    saved << Saved{media.id, positionMs, durationMs, completed};
    co_return;
  }
};

}  // namespace cdl::test
