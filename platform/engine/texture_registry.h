#pragma once

#include <QHash>
#include <QImage>
#include <QMutex>
#include <QObject>
#include <atomic>
#include <memory>

namespace cdl::platform {

// A picture that a native player renders into from its own thread and a view draws on the UI
// thread. Only the latest frame is kept; bursts of frames wake the view once.
class VideoTexture : public QObject {
  Q_OBJECT
 public:
  QImage frame() const;
  // Any thread.
  void setFrame(QImage frame);
  void clear();

 Q_SIGNALS:
  void frameAvailable();

 private:
  mutable QMutex mutex_;
  QImage frame_;
  mutable std::atomic<bool> wakePending_{false};
};

// Textures of this process by id; players register theirs, views look them up.
class TextureRegistry {
 public:
  static TextureRegistry& instance();
  qint64 registerTexture(std::shared_ptr<VideoTexture> texture);
  std::shared_ptr<VideoTexture> texture(qint64 id) const;
  void unregisterTexture(qint64 id);

 private:
  mutable QMutex mutex_;
  QHash<qint64, std::shared_ptr<VideoTexture>> textures_;
  qint64 nextId_ = 1;
};

}  // namespace cdl::platform
