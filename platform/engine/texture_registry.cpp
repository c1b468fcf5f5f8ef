/*
 * Passes the newest image from a producer to its reader, and maps ids to shared textures under a
 * mutex.
 */
#include "platform/engine/texture_registry.h"

#include <QMetaObject>

namespace cdl::platform {

QImage VideoTexture::frame() const {
  QMutexLocker lock(&mutex_);
  wakePending_.store(false);
  return frame_;
}

void VideoTexture::setFrame(QImage frame) {
  {
    QMutexLocker lock(&mutex_);
    frame_ = std::move(frame);
  }
  // Three calls before one frame() emit once, and the reader gets the third image. Emitting after
  // unlocking lets a directly connected slot call frame() without deadlocking on the mutex.
  if (!wakePending_.exchange(true)) Q_EMIT frameAvailable();
}

void VideoTexture::clear() { setFrame(QImage()); }

TextureRegistry& TextureRegistry::instance() {
  static TextureRegistry registry;
  return registry;
}

qint64 TextureRegistry::registerTexture(std::shared_ptr<VideoTexture> texture) {
  QMutexLocker lock(&mutex_);
  const qint64 id = nextId_++;
  textures_.insert(id, std::move(texture));
  return id;
}

std::shared_ptr<VideoTexture> TextureRegistry::texture(qint64 id) const {
  QMutexLocker lock(&mutex_);
  return textures_.value(id);
}

void TextureRegistry::unregisterTexture(qint64 id) {
  QMutexLocker lock(&mutex_);
  textures_.remove(id);
}

}  // namespace cdl::platform
