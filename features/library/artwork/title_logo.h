#pragma once

#include <QCoroTask>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>
#include <optional>

#include "capabilities/artwork/artwork_service.h"
#include "core/capabilities/metadata_types.h"

class QGraphicsOpacityEffect;

namespace cdl {

struct TitleLogoOptions {
  // The box is at most this high (80 in the detail header, 110 on television).
  int maxHeight = 80;
  int decodeWidth = 800;
  // After this long without a decided logo the fallback text shows; the logo may still follow.
  int timeoutMs = 3000;
};

// A title's logo, the first candidate without opaque edges, or the fallback text when there is
// none. A logo known from the cache shows at once; otherwise an empty box of the expected height
// holds the place until the logo or the text is decided, the text showing after the time-out.
// Changes cross-fade over 220 ms. Main thread only.
class TitleLogo : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kCrossFadeMs = 220;
  enum class State { Resolving, Text, Logo };

  // `fallback` is the title in the caller's style; the logo takes ownership.
  TitleLogo(ArtworkService* service, QList<ArtworkDescriptor> candidates, QWidget* fallback,
            TitleLogoOptions options = {}, QWidget* parent = nullptr);
  ~TitleLogo() override;

  // A new candidate list (compared by ids) or another service starts over; results of the old
  // list are dropped.
  void setCandidates(ArtworkService* service, const QList<ArtworkDescriptor>& candidates);

  State state() const;
  // The logo shown or being shown; none while resolving or showing the text.
  const std::optional<ArtworkDescriptor>& chosen() const { return chosen_; }
  QWidget* fallback() const { return fallback_; }
  int generation() const { return generation_; }
  // The height of the empty box while resolving, for an available width.
  int blankHeight(int availableWidth) const;
  // The image's placement inside the box (contain, bottom centre); empty without a logo.
  QRectF logoRect() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 signals:
  void stateChanged(TitleLogo::State state);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void resolve();
  QCoro::Task<void> resolution(QList<ArtworkDescriptor> candidates, int generation);
  QCoro::Task<void> decodeLogo(QString file, int generation);
  void settle(State next);
  void placeFallback();

  QPointer<ArtworkService> service_;
  QList<ArtworkDescriptor> candidates_;
  QWidget* fallback_;
  QGraphicsOpacityEffect* fallbackOpacity_;
  TitleLogoOptions options_;
  std::optional<ArtworkDescriptor> chosen_;
  std::optional<QString> file_;
  QImage logo_;
  bool failed_ = false;
  State shown_ = State::Resolving;
  State previous_ = State::Resolving;
  QTimer timeout_;
  QVariantAnimation crossFade_;
  qreal progress_ = 1;
  int generation_ = 0;
};

}  // namespace cdl
