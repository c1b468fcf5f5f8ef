#pragma once

#include <QObject>
#include <QPointer>

class QScrollBar;
class QVariantAnimation;

namespace cdl {

// The scroll position of a page's episode shelf and the chunk of ten episodes in view. The page
// owns one; each rebuilt shelf attaches its scroll bar, which gets the kept position back, and a
// running scroll animation goes on on the new shelf. The episode section selects its chips on
// chunkChanged itself: the page need not rebuild for it.
class EpisodeShelfState : public QObject {
  Q_OBJECT

 public:
  // One card is 210 wide with 23 between cards; a chunk is ten cards.
  static constexpr double kCardStep = 233.0;
  static constexpr int kChunkSize = 10;

  explicit EpisodeShelfState(QObject* parent = nullptr);
  ~EpisodeShelfState() override;

  // The chunk whose first card is nearest the left edge at this offset.
  static int chunkForOffset(double offset);

  // Attaches the shelf's horizontal scroll bar (none detaches) and restores the kept offset.
  void attach(QScrollBar* bar);
  bool attached() const;
  double offset() const { return offset_; }
  // The shelf's maximum scroll offset; 0 while detached.
  double maxExtent() const;

  // Jumps without animation; ignored while detached.
  void jumpTo(double offset);
  // Animates over 380 ms with an ease-out cubic curve to the target clamped to 0..maxExtent;
  // ignored while detached.
  void animateTo(double target);

  int chunk() const { return chunk_; }
  // Stores the chunk; chunkChanged only when it differs.
  void setChunk(int chunk);

 signals:
  void offsetChanged(double offset);
  void chunkChanged(int chunk);

 private:
  void track(int value);

  QPointer<QScrollBar> bar_;
  QPointer<QVariantAnimation> animation_;
  QMetaObject::Connection tracking_;
  double offset_ = 0;
  int chunk_ = 0;
};

}  // namespace cdl
