/*
 * Shows a scrollable page for a single video file: cover, text column with progress and play
 * button, and a list of its versions. The FileDetailsView constructor builds everything once from
 * the host's controller, side by side when `wide` is set and stacked otherwise. FileDetailsColumn
 * then centres the result and limits its width. Progress, busy state and versions are read during
 * that build, and the buttons call back into the host to play.
 */
#include "features/library/detail/sections/file_details_view.h"

#include <QBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollBar>

#include "data/library/library_service.h"
#include "features/library/artwork/metadata_artwork.h"
#include "features/library/detail/media_detail_controller.h"
#include "features/library/detail/sections/detail_section_rules.h"
#include "features/library/detail/sections/detail_section_widgets.h"
#include "features/library/detail/sections/detail_sections_host.h"
#include "features/library/detail_kit/detail_colors.h"
#include "features/library/detail_kit/glass_button.h"
#include "l10n/detail_sections_texts.h"

namespace cdl {

namespace {

using FDT = DetailSectionsText;

// The cover's own placeholder: slate blue to dark slate with a video-file icon.
class FileCoverPlaceholder : public QWidget {
 public:
  explicit FileCoverPlaceholder(QWidget* parent = nullptr) : QWidget(parent) {
    setObjectName(QStringLiteral("media-file-cover-placeholder"));
  }

 protected:
  // The gradient runs from the top left to the bottom right corner and covers the whole widget;
  // rounding the corners is left to FileCover's mask. The icon is centred by hand: at 480 by 270
  // its 52 by 52 box starts at (214, 109).
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QLinearGradient gradient(rect().topLeft(), rect().bottomRight());
    gradient.setColorAt(0, QColor(0x45, 0x54, 0x67));
    gradient.setColorAt(1, QColor(0x1D, 0x25, 0x2F));
    painter.fillRect(rect(), gradient);
    const QRectF icon(width() / 2.0 - 26, height() / 2.0 - 26, 52, 52);
    paintDetailIcon(painter, DetailIcon::FileVideo, icon, DetailColors::of(this).muted);
  }
};

// A 16:9 box with corners of 20 holding the artwork or the placeholder.
class FileCover : public QWidget {
 public:
  // There is always one content widget, either the artwork with its own placeholder or the
  // placeholder alone, so resizeEvent() can use content_ without a check.
  FileCover(ArtworkService* service, const std::optional<ArtworkDescriptor>& cover,
            QWidget* parent = nullptr)
      : QWidget(parent) {
    setObjectName(QStringLiteral("media-file-cover"));
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    if (cover) {
      MetadataArtworkOptions options;
      options.decodeWidthLimit = 1200;
      options.fadeIn = true;
      auto* artwork = new MetadataArtwork(service, *cover, options, this);
      artwork->setObjectName(QStringLiteral("media-file-cover-artwork"));
      artwork->setPlaceholder(new FileCoverPlaceholder);
      content_ = artwork;
    } else {
      content_ = new FileCoverPlaceholder(this);
    }
  }
  bool hasHeightForWidth() const override { return true; }
  // Integer arithmetic rounds down: a width of 480 gives 270, a width of 1000 gives 562.
  int heightForWidth(int width) const override { return width * 9 / 16; }
  QSize sizeHint() const override { return {480, 270}; }

 protected:
  // No layout manages the content, so it is fitted here. The corners are cut with a mask because
  // the content is a child that paints its own full rectangle; rounding painted by this widget
  // would lie underneath it. The mask depends on the size and has to be made anew each time.
  void resizeEvent(QResizeEvent* event) override {
    content_->setGeometry(rect());
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 20, 20);
    setMask(QRegion(path.toFillPolygon().toPolygon()));
    QWidget::resizeEvent(event);
  }

 private:
  QWidget* content_;
};

// Centres the content at most 1000 wide.
class FileDetailsColumn : public QWidget {
 public:
  // Makes the content a child, so it is deleted with the column. No layout is involved:
  // resizeEvent() places the content.
  FileDetailsColumn(QWidget* content, int top) : content_(content) {
    content->setParent(this);
    top_ = top;
  }
  // The 48 leaves at least 24 on each side: a width of 800 gives the content 752, a width of 1400
  // gives it the full 1000. The lower bound of 0 keeps very narrow widths from going negative. The
  // 36 is space below the content.
  int heightForWidth(int width) const override {
    const int inner = std::min(1000, std::max(0, width - 48));
    return top_ + content_->heightForWidth(inner) + 36;
  }
  bool hasHeightForWidth() const override { return true; }
  QSize sizeHint() const override { return {1048, heightForWidth(1048)}; }

 protected:
  // The inner width must follow the same formula as in heightForWidth(), or the reported height
  // would not fit the content. At a width of 1400 the content starts at x = 200.
  // QWidget::heightForWidth() returns -1 when a widget has no such dependency, and the size hint's
  // height is used then.
  void resizeEvent(QResizeEvent*) override {
    const int inner = std::min(1000, std::max(0, width() - 48));
    const int h = content_->heightForWidth(inner);
    content_->setGeometry((width() - inner) / 2, top_, inner,
                          h > 0 ? h : content_->sizeHint().height());
  }

 private:
  QWidget* content_;
  int top_;
};

}  // namespace

// The host is kept by reference and must outlive the view. Title and cover are moved into the
// members, so the body has to read title_ and not the emptied parameter, and both are set before
// the build methods use them.
FileDetailsView::FileDetailsView(DetailSectionsHost& host, QString title,
                                 std::optional<ArtworkDescriptor> cover, bool wide, int topInset,
                                 QWidget* parent)
    : QScrollArea(parent),
      host_(host),
      title_(std::move(title)),
      cover_(std::move(cover)),
      wide_(wide) {
  setObjectName(QStringLiteral("media-file-details"));
  setAccessibleName(title_);
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  viewport()->setAutoFillBackground(false);

  auto* content = new QWidget;
  content->setAutoFillBackground(false);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  QWidget* coverView = buildCover();
  QWidget* text = buildTextColumn();
  // The cover and the text share the width 5 to 4: of 1000, the 32 of spacing leaves 968, about
  // 538 and 430. Both are aligned to the top, so the shorter one is not centred against the
  // taller.
  if (wide_) {
    auto* row = new QHBoxLayout;
    row->setSpacing(32);
    row->addWidget(coverView, 5, Qt::AlignTop);
    row->addWidget(text, 4, Qt::AlignTop);
    column->addLayout(row);
  } else {
    column->addWidget(coverView);
    column->addSpacing(24);
    column->addWidget(text);
  }
  // A null result means there are no versions; the spacing is then left out too, so no gap remains
  // at the end.
  if (QWidget* versions = buildVersions()) {
    column->addSpacing(32);
    column->addWidget(versions);
  }
  auto* centred = new FileDetailsColumn(content, topInset + 82);
  centred->setAutoFillBackground(false);
  setWidget(centred);
}

QWidget* FileDetailsView::buildCover() { return new FileCover(host_.artworkService(), cover_); }

// Builds the caption, title, note, optional progress, play button and optional history button from
// top to bottom. The play button is also kept in play_.
QWidget* FileDetailsView::buildTextColumn() {
  MediaDetailController& controller = host_.detailController();
  const QString id = controller.item().id;
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("media-file-text"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);

  auto* caption = new DetailSectionText(detailSectionsText(box, FDT::VideoFile), 12, 400,
                                        DetailTextRole::Secondary);
  caption->setObjectName(QStringLiteral("media-file-caption"));
  column->addWidget(caption);
  auto* title = new DetailSectionText(title_, 24, 700, DetailTextRole::Text, 3, 1.35);
  title->setObjectName(QStringLiteral("media-file-title"));
  column->addWidget(title);
  auto* note = new DetailSectionText(detailSectionsText(box, FDT::NoDetailsNote), 13, 400,
                                     DetailTextRole::Secondary, 4, 1.5);
  note->setObjectName(QStringLiteral("media-file-note"));
  column->addWidget(note);

  const std::optional<WatchProgress> progress = controller.latestProgress(id);
  // The two conditions differ on purpose of display: the progress box needs a known duration and
  // also appears for a completed file, while the "continue" text needs an unfinished file with a
  // position above 0. A file stopped at 90 with an unknown duration therefore offers to continue
  // but shows no bar.
  const bool inProgress = progress && !progress->completed && progress->position.count() > 0;
  if (progress && progress->duration.count() > 0) {
    auto* progressBox = new QWidget;
    progressBox->setObjectName(QStringLiteral("media-file-progress"));
    auto* lines = new QVBoxLayout(progressBox);
    lines->setContentsMargins(0, 8, 0, 4);
    lines->setSpacing(6);
    auto* row = new QHBoxLayout;
    auto* label = new DetailSectionText(detailSectionsText(box, FDT::PlaybackProgress), 12, 400,
                                        DetailTextRole::Secondary);
    auto* time = new DetailSectionText(detailFileTime(progress->position) + QStringLiteral(" / ") +
                                           detailFileTime(progress->duration),
                                       12, 400, DetailTextRole::Secondary);
    time->setObjectName(QStringLiteral("media-file-progress-time"));
    time->setAlignment(Qt::AlignRight);
    // The label takes all spare width, which pushes the time to the right edge.
    row->addWidget(label, 1);
    row->addWidget(time, 0);
    lines->addLayout(row);
    // The enclosing condition rules out a division by zero. Position 1800 of 7200 gives 0.25.
    const double fraction = static_cast<double>(progress->position.count()) /
                            static_cast<double>(progress->duration.count());
    auto* bar = new DetailProgressBar(fraction, 3, DetailProgressBar::Track::OnPage);
    bar->setObjectName(QStringLiteral("media-file-progress-bar"));
    lines->addWidget(bar);
    column->addWidget(progressBox);
  }

  const QString playText = detailSectionsText(box, inProgress ? FDT::ContinueWatching : FDT::Play);
  auto* playContent = new QWidget;
  auto* playRow = new QHBoxLayout(playContent);
  playRow->setContentsMargins(18, 0, 22, 0);
  playRow->setSpacing(8);
  playRow->addWidget(new DetailIconView(DetailIcon::Play, 22));
  auto* playLabel = new DetailSectionText(playText, 15, 700, DetailTextRole::Text);
  playRow->addWidget(playLabel);
  const bool enabled = controller.playable() && !host_.detailBusy();
  DetailSectionsHost* host = &host_;
  GlassButton::Action play;
  // While the host is busy or the item is not playable, the action stays empty but the button is
  // still shown. The callback holds the host and a copy of the id, not this view.
  if (enabled) play = [host, id] { host->playMedia(id); };
  play_ = new GlassButton(play, playContent, 48, 0, {}, playText);
  play_->setObjectName(QStringLiteral("media-file-play"));
  column->addSpacing(8);
  column->addWidget(play_, 0, Qt::AlignLeft);
  // The host may return null, in which case neither the button nor its spacing is added.
  if (QWidget* history = host_.createWatchHistoryButton(box)) {
    column->addSpacing(10);
    column->addWidget(history, 0, Qt::AlignLeft);
  }
  return box;
}

// Returns null when the item has no versions, which tells the constructor to leave the whole block
// out.
QWidget* FileDetailsView::buildVersions() {
  MediaDetailController& controller = host_.detailController();
  const QList<MediaVersion> versions = controller.versions(controller.item().id);
  if (versions.isEmpty()) return nullptr;
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("media-file-versions"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);
  auto* title = new DetailSectionText(detailSectionsText(box, FDT::VideoFiles), 15, 600,
                                      DetailTextRole::Text, 1, 1.3);
  title->setObjectName(QStringLiteral("media-file-versions-title"));
  column->addWidget(title);
  column->addSpacing(6);
  DetailSectionsHost* host = &host_;
  for (const MediaVersion& version : versions) {
    Pressable::Action action;
    // Each action holds its own copy of the version, because the list is local to this method.
    // While the host is busy the rows still appear, but without an action.
    if (!host_.detailBusy()) action = [host, version] { host->playVersion(version); };
    auto* row = new FileVersionRow(version, host_.versionLabel(version), action);
    // The visible text gives only the file's name, so the semantic label adds what pressing does,
    // in the form "Play: name".
    row->setSemanticLabel(detailSectionsText(box, FDT::Play) + QStringLiteral(": ") + version.name);
    column->addWidget(row);
  }
  return box;
}

// An empty label leaves the name as a single line instead of reserving room for a second one. The
// text block takes the spare width, so the play icon sits at the right edge.
FileVersionRow::FileVersionRow(const MediaVersion& version, const QString& label, Action action,
                               QWidget* parent)
    : Pressable(std::move(action), parent) {
  setObjectName(QStringLiteral("media-file-version-") + version.id);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 12, 16, 12);
  row->setSpacing(12);
  row->addWidget(new DetailIconView(DetailIcon::File, 20), 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* name = new DetailSectionText(version.name, 14, 500, DetailTextRole::Text);
  name->setObjectName(QStringLiteral("media-file-version-name"));
  texts->addWidget(name);
  if (!label.isEmpty()) {
    auto* second = new DetailSectionText(label, 12, 400, DetailTextRole::Secondary);
    second->setObjectName(QStringLiteral("media-file-version-label"));
    texts->addWidget(second);
  }
  row->addLayout(texts, 1);
  row->addWidget(new DetailIconView(DetailIcon::CirclePlay, 22), 0, Qt::AlignVCenter);
}

// At rest the row has the chip colour; while active it is filled with the text colour at 20
// percent opacity, which follows the current look. The half-unit inset puts the middle of the 1
// wide outline inside the edge, so that the line is not cut off at the widget's border.
void FileVersionRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const DetailColors colors = DetailColors::of(this);
  QColor fill = colors.chip;
  if (active()) {
    fill = colors.text;
    fill.setAlphaF(0.2);
  }
  painter.setPen(QPen(QColor(255, 255, 255, 20), 1));
  painter.setBrush(fill);
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
}

}  // namespace cdl
