/*
 * Builds the widgets of the detail shelves: episode cards, poster cards and person tiles. A card
 * constructor wraps the picture it is given, such as one from detailCardPicture, in a
 * CardPictureStack, lays a badge, bar or score over it and hands the stack to a DetailCard above
 * the texts. Both cards are Pressables: a change of their active state restyles the widgets made
 * in the constructor and rebuilds nothing. A person tile takes no action; it sets a photo, or the
 * initial when the person has no usable address, in a rounded square above the name and role.
 */
#include "features/library/detail/sections/detail_section_cards.h"

#include <QBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>

#include "features/library/artwork/metadata_artwork.h"
#include "features/library/detail/sections/detail_section_widgets.h"
#include "features/library/detail_kit/detail_colors.h"
#include "features/library/detail_kit/detail_section_layout.h"
#include "features/library/detail_kit/detail_views.h"

namespace cdl {

namespace {

// The picture of a card with what lies over it, each overlay placed on every resize.
class CardPictureStack : public QWidget {
 public:
  // The picture becomes the first child, which keeps it below every overlay added later.
  explicit CardPictureStack(QWidget* picture) : picture_(picture) { picture->setParent(this); }
  // Qt stacks later siblings higher, so overlays are drawn in the order they are added. Nothing is
  // placed here: the rectangle is asked for at the next resize, so overlays belong in before the
  // stack is shown.
  void addOverlay(QWidget* overlay, std::function<QRect(QSize)> place) {
    overlay->setParent(this);
    overlays_.append({overlay, std::move(place)});
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    picture_->setGeometry(rect());
    for (const auto& [overlay, place] : overlays_) overlay->setGeometry(place(size()));
    QWidget::resizeEvent(event);
  }

 private:
  QWidget* picture_;
  QList<QPair<QWidget*, std::function<QRect(QSize)>>> overlays_;
};

// The dark foot of a poster under its score.
class PosterScoreShade : public QWidget {
 public:
  // Presses pass through the shade to what lies below, so it cannot swallow a click meant for the
  // card.
  PosterScoreShade() { setAttribute(Qt::WA_TransparentForMouseEvents); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QLinearGradient gradient(0, 0, 0, height());
    gradient.setColorAt(0, QColor(0, 0, 0, 0));
    // Alpha 153 of 255 gives 60 percent black at the bottom edge, fading to nothing at the top.
    gradient.setColorAt(1, QColor(0, 0, 0, 153));
    painter.fillRect(rect(), gradient);
  }
};

// The chip-coloured block with a person's initial.
class PersonInitialBlock : public QWidget {
 public:
  explicit PersonInitialBlock(QString initial) : initial_(std::move(initial)) {
    setObjectName(QStringLiteral("detail-person-initial"));
    setAccessibleName(initial_);
  }
  const QString& initial() const { return initial_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Colours are looked up on each paint rather than stored, so a repaint picks up the current
    // ones.
    const DetailColors colors = DetailColors::of(this);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colors.chip);
    painter.drawRoundedRect(QRectF(rect()), 12, 12);
    painter.setPen(colors.secondary);
    painter.setFont(detailFont(this, 28, 600));
    painter.drawText(rect(), Qt::AlignCenter, initial_);
  }

 private:
  QString initial_;
};

// An 80 by 80 square with corners of 12.
class PersonPhotoSquare : public QWidget {
 public:
  explicit PersonPhotoSquare(QWidget* content) : content_(content) {
    content->setParent(this);
    setFixedSize(80, 80);
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, 80, 80), 12, 12);
    // A widget mask also clips the children, so photo and initial block get the same corners
    // without clipping themselves. The path is fixed at 80 by 80 and must change together with the
    // fixed size.
    setMask(QRegion(path.toFillPolygon().toPolygon()));
  }

 protected:
  void resizeEvent(QResizeEvent*) override { content_->setGeometry(rect()); }

 private:
  QWidget* content_;
};

}  // namespace

// The returned widget has no parent yet; the caller has to give it one, as CardPictureStack does.
// The decode width matters only when there is artwork.
QWidget* detailCardPicture(ArtworkService* service, const std::optional<ArtworkDescriptor>& art,
                           int decodeWidth) {
  if (!art) return new ArtPlaceholder;
  MetadataArtworkOptions options;
  options.decodeWidthLimit = decodeWidth;
  options.fadeIn = false;
  auto* artwork = new MetadataArtwork(service, *art, options);
  artwork->setPlaceholder(new ArtPlaceholder);
  return artwork;
}

// The picture area gets at most one mark: a watched item shows the badge even when it also has
// progress. The label goes to assistive tools and the caption to the screen, so the two may
// differ.
EpisodeCard::EpisodeCard(QWidget* picture, bool watched, std::optional<double> progress,
                         QString caption, QString label, Action action, QWidget* parent)
    : Pressable(std::move(action), parent) {
  setSemanticLabel(label);
  auto* stack = new CardPictureStack(picture);
  if (watched) {
    auto* badge = new WatchedBadge;
    badge->setObjectName(QStringLiteral("episode-watched"));
    // The badge is 22 square and sits 6 from the top and right edges: in a stack 210 wide it
    // starts at x 182.
    stack->addOverlay(badge, [](QSize size) { return QRect(size.width() - 6 - 22, 6, 22, 22); });
  } else if (progress) {
    // The lower bound keeps a sliver visible for an item that was barely started: progress 0.0 is
    // drawn as 0.02.
    auto* bar = new DetailProgressBar(std::clamp(*progress, 0.02, 1.0), 3);
    bar->setObjectName(QStringLiteral("episode-progress"));
    stack->addOverlay(bar, [](QSize size) {
      // Insets of 8 at the sides and 7 below: a stack of 210 by 118 gives a bar at (8, 108), 194
      // wide. The maximum keeps the width from going negative in a stack narrower than 16.
      return QRect(8, size.height() - 7 - 3, std::max(0, size.width() - 16), 3);
    });
  }
  card_ = new DetailCard(kWidth, 16.0 / 9.0, stack, false);
  caption_ = new DetailSectionText(std::move(caption), 13.5, 500, DetailTextRole::Secondary);
  caption_->setObjectName(QStringLiteral("episode-caption"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  column->addWidget(card_);
  column->addWidget(caption_);
  // The stretch takes spare height, so card and caption stay at the top.
  column->addStretch(1);
  setFixedWidth(kWidth);
}

// Highlights the card and lifts the caption from the secondary to the text role together, then
// lets the base class handle the change.
void EpisodeCard::activeStateChanged(bool active) {
  card_->setHighlighted(active);
  caption_->setRole(active ? DetailTextRole::Text : DetailTextRole::Secondary);
  Pressable::activeStateChanged(active);
}

// For the current item the passed action is dropped and an empty one goes to Pressable, so callers
// need not treat that item apart.
PosterCard::PosterCard(QWidget* picture, std::optional<QString> score, QString title, QString date,
                       bool current, Action action, QWidget* parent)
    : Pressable(current ? Action{} : std::move(action), parent), current_(current) {
  // The title must be read here, before it is moved into its text widget further down.
  setSemanticLabel(title);
  auto* stack = new CardPictureStack(picture);
  if (score) {
    // The shade is added before the score so that the score is drawn over it. It covers the lowest
    // 44 pixels: from y 121 in a stack 165 high.
    stack->addOverlay(new PosterScoreShade,
                      [](QSize size) { return QRect(0, size.height() - 44, size.width(), 44); });
    auto* scoreText = new DetailSectionText(*score, 15, 800, DetailTextRole::Text);
    scoreText->setObjectName(QStringLiteral("poster-score"));
    scoreText->setItalic(true);
    scoreText->setAlignment(Qt::AlignRight);
    // The text's height is asked anew for each size, because its bottom has to stay 4 above the
    // edge. The right edge stays 7 inside. The captured pointer lives as long as the stack, which
    // is its parent.
    stack->addOverlay(scoreText, [scoreText](QSize size) {
      const int h = scoreText->heightForWidth(size.width());
      return QRect(0, size.height() - 4 - h, size.width() - 7, h);
    });
  }
  card_ = new DetailCard(kWidth, 2.0 / 3.0, stack, current);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(card_);
  column->addSpacing(9);
  auto* titleText = new DetailSectionText(std::move(title), 13.5, 500, DetailTextRole::Body);
  titleText->setObjectName(QStringLiteral("poster-title"));
  column->addWidget(titleText);
  auto* dateText = new DetailSectionText(std::move(date), 12.5, 400, DetailTextRole::Muted);
  dateText->setObjectName(QStringLiteral("poster-date"));
  column->addWidget(dateText);
  column->addStretch(1);
  setFixedWidth(kWidth);
}

void PosterCard::activeStateChanged(bool active) {
  // The current item keeps its highlight when it stops being active.
  card_->setHighlighted(current_ || active);
  Pressable::activeStateChanged(active);
}

PersonTile::PersonTile(ArtworkService* service, const DetailPerson& person, QWidget* parent)
    : QWidget(parent), person_(person) {
  setAccessibleName(detailPersonLabel(person));
  const QString initial = detailPersonInitial(person.name);
  QWidget* content = nullptr;
  // No descriptor means a missing, empty or unusable address; photo_ then stays null, which is how
  // photo() tells the two cases apart.
  if (std::optional<ArtworkDescriptor> descriptor = detailPersonPhoto(person)) {
    // The photo is fetched by the artwork service, whose allow-list decides which hosts it asks.
    MetadataArtworkOptions options;
    options.width = 80;
    options.height = 80;
    options.alignment = QPointF(0, -0.4);
    options.decodeWidthLimit = 240;
    options.fadeIn = false;
    auto* artwork = new MetadataArtwork(service, *descriptor, options);
    artwork->setObjectName(QStringLiteral("detail-person-photo"));
    // The same initial block serves as the photo's placeholder, so both branches share one look.
    artwork->setPlaceholder(new PersonInitialBlock(initial));
    photo_ = artwork;
    content = artwork;
  } else {
    content = new PersonInitialBlock(initial);
  }
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(new PersonPhotoSquare(content), 0, Qt::AlignHCenter);
  column->addSpacing(10);
  auto* name = new DetailSectionText(person.name, 13.5, 600, DetailTextRole::Body);
  name->setObjectName(QStringLiteral("detail-person-name"));
  name->setAlignment(Qt::AlignHCenter);
  column->addWidget(name);
  // An empty role gets no text widget, so it leaves no blank line under the name.
  if (person.role && !person.role->isEmpty()) {
    auto* role = new DetailSectionText(*person.role, 12, 400, DetailTextRole::Muted, 2, 1.25);
    role->setObjectName(QStringLiteral("detail-person-role"));
    role->setAlignment(Qt::AlignHCenter);
    column->addWidget(role);
  }
  // Tiles with and without a role line stay aligned at the top.
  column->addStretch(1);
  setFixedWidth(80);
}

}  // namespace cdl
