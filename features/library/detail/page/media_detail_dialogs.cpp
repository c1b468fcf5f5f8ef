/*
 * Builds two chooser dialogs out of clickable rows and turns the clicked row back into the model
 * value behind it. Each coroutine fills a column with MediaChoiceRow widgets, hands it to
 * showSettingsFormDialog and waits for an int. A click walks up from the row to the enclosing
 * SettingsOverlay and finishes it with the row's index, which the coroutine then looks up in its
 * own list. Row numbers and list positions therefore have to be counted in the same order.
 */
#include "features/library/detail/page/media_detail_dialogs.h"

#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

#include "l10n/app_localizations.h"
#include "l10n/media_detail_page_texts.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_icons.h"
#include "ui/components/app_text.h"

namespace cdl {

namespace {

constexpr char32_t kDetailFileGlyph = 0xE0C0;

// Closes the dialog that holds the row with the row's index.
void finishDetailDialog(QWidget* row, int index) {
  // The walk runs up the parent chain and ends without effect at the top, so a row that sits
  // outside a SettingsOverlay ignores its click.
  for (QWidget* w = row; w; w = w->parentWidget()) {
    if (auto* overlay = qobject_cast<SettingsOverlay*>(w)) {
      overlay->finish(index);
      return;
    }
  }
}

}  // namespace

MediaChoiceRow::MediaChoiceRow(char32_t glyph, const QString& title, const QString& subtitle,
                               QWidget* parent)
    : QAbstractButton(parent), glyph_(glyph), subtitle_(subtitle) {
  // The title is kept as the button's own text; paintEvent reads it back through text(), so a
  // later setText also changes what is drawn.
  setText(title);
  setAccessibleName(title);
  setAccessibleDescription(subtitle);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The two heights match paintEvent: one line is centred in 44, while 58 holds a title from 8 to
  // 30 and a subtitle from 30 to 50.
  setFixedHeight(subtitle.isEmpty() ? 44 : 58);
}

QSize MediaChoiceRow::sizeHint() const { return {360, height()}; }

void MediaChoiceRow::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void MediaChoiceRow::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void MediaChoiceRow::paintEvent(QPaintEvent*) {
  const AppTheme& t = AppTheme::of(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Hover, keyboard focus and a press share one highlight. It is drawn by hand here, which is why
  // the enter and leave handlers call update().
  if (hovered_ || hasFocus() || isDown()) {
    QColor ink = t.colors.foreground;
    ink.setAlphaF(0.08);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 8, 8);
    p.fillPath(path, ink);
  }
  int x = 8;
  // A zero glyph means no icon and no gap for it. In a row 360 wide the text then starts at 8 and
  // gets 344; with an icon it starts at 40 and gets 312.
  if (glyph_) {
    paintIconGlyph(p, glyph_, QRectF(x, (height() - 20) / 2.0, 20, 20), t.colors.mutedForeground);
    x += 32;
  }
  QFont title = t.p.font();
  title.setPixelSize(14);
  title.setWeight(QFont::Medium);
  const int w = width() - x - 8;
  if (subtitle_.isEmpty()) {
    p.setFont(title);
    p.setPen(t.colors.foreground);
    p.drawText(QRect(x, 0, w, height()), Qt::AlignVCenter | Qt::AlignLeft,
               QFontMetrics(title).elidedText(text(), Qt::ElideRight, w));
    return;
  }
  p.setFont(title);
  p.setPen(t.colors.foreground);
  p.drawText(QRect(x, 8, w, 22), Qt::AlignVCenter | Qt::AlignLeft,
             QFontMetrics(title).elidedText(text(), Qt::ElideRight, w));
  QFont small = t.p.font();
  small.setPixelSize(12);
  p.setFont(small);
  p.setPen(t.colors.mutedForeground);
  p.drawText(QRect(x, 30, w, 20), Qt::AlignVCenter | Qt::AlignLeft,
             QFontMetrics(small).elidedText(subtitle_, Qt::ElideRight, w));
}

QCoro::Task<std::optional<MediaVersion>> chooseMediaVersion(
    QWidget* context, QList<MediaVersion> versions,
    std::function<QString(const MediaVersion&)> label, bool television) {
  // Tested before the body is created, so that no widget is left without an owner.
  if (!context) co_return std::nullopt;
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("media-version-chooser"));
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  for (int i = 0; i < versions.size(); ++i) {
    const MediaVersion& v = versions[i];
    // An empty label function is allowed and gives rows without a second line.
    auto* row = new MediaChoiceRow(kDetailFileGlyph, v.name, label ? label(v) : QString(), body);
    row->setObjectName(QStringLiteral("media-version-") + v.id);
    QObject::connect(row, &QAbstractButton::clicked, row, [row, i] { finishDetailDialog(row, i); });
    column->addWidget(row);
  }
  column->addStretch(1);
  const QString title = mediaDetailPageText(
      context, television ? MediaDetailPageText::Versions : MediaDetailPageText::ChooseVersion);
  QList<SettingsDialogButton> none;
  auto showing = showSettingsFormDialog(context, title, body, none, 480, 360);
  const int chosen = co_await std::move(showing);  // g++ 12: see docs/ARCHITECTURE.md
  std::optional<MediaVersion> result;
  // An index outside the list means that no row was chosen. The list is a by-value parameter, so
  // it is still there after the wait.
  if (chosen >= 0 && chosen < versions.size()) result = versions[chosen];
  co_return result;
}

QString mediaEpisodePickerTitle(const MediaItem& episode, const QString& localeName) {
  // A missing number counts as 0 and gives the bare title. Number 3 puts 3 in place of {n}, then
  // adds two spaces and the title.
  const qint64 n = episode.episode.value_or(0);
  if (n < 1) return episode.title;
  QString prefix = mediaDetailPageText(MediaDetailPageText::EpisodeN, localeName);
  prefix.replace(QStringLiteral("{n}"), QString::number(n));
  return prefix + QStringLiteral("  ") + episode.title;
}

QCoro::Task<std::optional<MediaItem>> pickMediaEpisode(QWidget* context,
                                                       QList<MediaEpisodeGroup> groups) {
  // All episodes in group order. The row numbers below index this list, so both loops must go
  // through the groups alike.
  QList<MediaItem> flat;
  for (const MediaEpisodeGroup& g : groups) flat += g.episodes;
  if (!context || flat.isEmpty()) co_return std::nullopt;
  const QString locale = AppLocalizations::of(context).localeName();
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("media-episode-picker"));
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  int index = 0;
  for (const MediaEpisodeGroup& g : groups) {
    // Headings take no row number; a season without a number is shown as 0.
    if (g.season) {
      QString heading = mediaDetailPageText(MediaDetailPageText::SeasonN, locale);
      heading.replace(QStringLiteral("{n}"), QString::number(g.season->season.value_or(0)));
      auto* header = new AppText(heading, AppTextRole::Small, body);
      header->setObjectName(QStringLiteral("asr-season-") + g.season->id);
      header->setTextFormat(Qt::PlainText);
      header->setColorOverride([](const AppTheme& th) { return th.colors.mutedForeground; });
      header->setContentsMargins(8, 8, 8, 2);
      column->addWidget(header);
    }
    for (const MediaItem& e : g.episodes) {
      auto* row = new MediaChoiceRow(0, mediaEpisodePickerTitle(e, locale), {}, body);
      row->setObjectName(QStringLiteral("asr-episode-") + e.id);
      // Counts on across groups: with groups of 3 and 2 episodes the second group starts at row 3,
      // which is flat[3].
      const int i = index++;
      QObject::connect(row, &QAbstractButton::clicked, row,
                       [row, i] { finishDetailDialog(row, i); });
      column->addWidget(row);
    }
  }
  column->addStretch(1);
  const QString title = mediaDetailPageText(context, MediaDetailPageText::ChooseEpisode);
  QList<SettingsDialogButton> none;
  auto showing = showSettingsFormDialog(context, title, body, none, 480, 420);
  const int chosen = co_await std::move(showing);  // g++ 12: see docs/ARCHITECTURE.md
  std::optional<MediaItem> result;
  if (chosen >= 0 && chosen < flat.size()) result = flat[chosen];
  co_return result;
}

}  // namespace cdl
