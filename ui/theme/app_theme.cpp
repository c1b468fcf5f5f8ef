/*
 * Builds themes from palette tables and carries them through the widget tree. build() turns a
 * palette into colour roles and text styles; of() finds the theme that applies to a widget by
 * climbing to the nearest ThemeProvider. In the other direction, broadcastTheme() lists a subtree
 * with widgetTree() and gives each theme-aware widget the result of of(). Both directions cross
 * graphics scenes, so widgets embedded in a view are themed like ordinary children.
 */
#include "ui/theme/app_theme.h"

#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QLayout>
#include <QWidget>

namespace cdl {

namespace {

QColor hex(const char* h) { return QColor(QString::fromLatin1(h)); }

// The neutral grey scheme.
AppColorScheme neutralScheme(Brightness b) {
  AppColorScheme s;
  if (b == Brightness::Dark) {
    s.background = hex("#09090B");
    s.foreground = hex("#FAFAFA");
    s.card = s.popover = hex("#09090B");
    s.cardForeground = s.popoverForeground = hex("#FAFAFA");
    s.primary = hex("#FAFAFA");
    s.primaryForeground = hex("#18181B");
    s.secondary = s.muted = s.accent = hex("#27272A");
    s.secondaryForeground = s.accentForeground = hex("#FAFAFA");
    s.mutedForeground = hex("#A1A1AA");
    s.destructive = hex("#7F1D1D");
    s.destructiveForeground = hex("#FAFAFA");
    s.border = s.input = hex("#27272A");
    s.ring = hex("#D4D4D8");
  } else {
    s.background = hex("#FFFFFF");
    s.foreground = hex("#09090B");
    s.card = s.popover = hex("#FFFFFF");
    s.cardForeground = s.popoverForeground = hex("#09090B");
    s.primary = hex("#18181B");
    s.primaryForeground = hex("#FAFAFA");
    s.secondary = s.muted = s.accent = hex("#F4F4F5");
    s.secondaryForeground = s.accentForeground = hex("#18181B");
    s.mutedForeground = hex("#71717A");
    s.destructive = hex("#EF4444");
    s.destructiveForeground = hex("#FAFAFA");
    s.border = s.input = hex("#E4E4E7");
    s.ring = hex("#18181B");
  }
  s.selection = s.primary;
  s.selection.setAlphaF(0.35);
  return s;
}

const QStringList kFontFamilies = {QStringLiteral("DejaVu Sans"),
                                   QStringLiteral("Noto Sans CJK SC"),
                                   QStringLiteral("sans-serif")};
const QStringList kMutedFamilies = {
    QStringLiteral("PingFang SC"), QStringLiteral("PingFang TC"), QStringLiteral("Microsoft YaHei"),
    QStringLiteral("Noto Sans CJK SC"), QStringLiteral("sans-serif")};

AppTextStyle style(int px, QFont::Weight w, QColor color, QStringList families) {
  AppTextStyle s;
  s.pixelSize = px;
  s.weight = w;
  s.color = color;
  s.families = std::move(families);
  return s;
}

// Puts the preferred family directly before "Noto Sans CJK SC", since Qt tries families in list
// order. With "Noto Sans CJK TC" the list DejaVu Sans, Noto Sans CJK SC, sans-serif becomes DejaVu
// Sans, Noto Sans CJK TC, Noto Sans CJK SC, sans-serif. Removing the preferred family first avoids
// a duplicate.
QStringList pinCjk(QStringList families, const QString& preferred) {
  families.removeAll(preferred);
  const int at = families.indexOf(QStringLiteral("Noto Sans CJK SC"));
  families.insert(at < 0 ? families.size() : at, preferred);
  return families;
}

}  // namespace

QFont AppTextStyle::font() const {
  QFont f;
  f.setFamilies(families);
  f.setPixelSize(pixelSize);
  f.setWeight(weight);
  return f;
}

AppTheme AppTheme::build(Brightness brightness, std::optional<AppPalette> palette) {
  // System must be resolved before the next step, because paletteColors() returns null for it and
  // the result is dereferenced unchecked.
  if (!palette || *palette == AppPalette::System)
    palette = brightness == Brightness::Dark ? AppPalette::Dark : AppPalette::Light;
  const PaletteColors& p = *paletteColors(*palette);

  AppTheme t;
  t.brightness = brightness;
  AppColorScheme s = neutralScheme(brightness);
  s.background = p.background;
  // A palette has a single surface colour, so five roles share it and differ only where a widget
  // adds its own outline or tint.
  s.card = s.popover = s.secondary = s.muted = s.accent = p.surface;
  s.foreground = s.cardForeground = s.popoverForeground = s.secondaryForeground =
      s.accentForeground = p.foreground;
  s.mutedForeground = p.mutedForeground;
  s.border = s.input = p.border;
  s.primary = s.ring = p.primary;
  s.primaryForeground = p.primaryForeground;
  s.destructive = p.destructive;
  s.destructiveForeground = p.destructiveForeground;
  s.selection = p.primary;
  s.selection.setAlphaF(p.selectionOpacity);
  s.custom = {
      {QStringLiteral("success"), p.success}, {QStringLiteral("successSurface"), p.successSurface},
      {QStringLiteral("warning"), p.warning}, {QStringLiteral("warningSurface"), p.warningSurface},
      {QStringLiteral("info"), p.info},       {QStringLiteral("infoSurface"), p.infoSurface}};
  t.colors = s;

  t.fontFamilies = kFontFamilies;
  t.h3 = style(24, QFont::DemiBold, s.foreground, kFontFamilies);
  t.h4 = style(20, QFont::DemiBold, s.foreground, kFontFamilies);
  t.p = style(16, QFont::Normal, s.foreground, kFontFamilies);
  t.small = style(14, QFont::Medium, s.foreground, kFontFamilies);
  t.muted = style(14, QFont::Normal, s.mutedForeground, kMutedFamilies);
  return t;
}

// Built on the first call and kept until the program ends, so references to it stay valid. As
// build() reads the palette constants, don't call this from a static initialiser.
const AppTheme& AppTheme::dark() {
  static const AppTheme theme = build(Brightness::Dark);
  return theme;
}

AppTheme AppTheme::withLocaleFonts(const QString& localeName) const {
  const QString cjk = localeName == QLatin1String("zh_Hant") ? QStringLiteral("Noto Sans CJK TC")
                                                             : QStringLiteral("Noto Sans CJK SC");
  AppTheme t = *this;
  t.fontFamilies = pinCjk(t.fontFamilies, cjk);
  // Each style carries its own copy of the family list, so changing fontFamilies alone would not
  // reach them. A text style added to AppTheme needs an entry here too.
  for (AppTextStyle* s : {&t.h3, &t.h4, &t.p, &t.small, &t.muted})
    s->families = pinCjk(s->families, cjk);
  return t;
}

// The search starts at the context itself, so a provider gets its own theme, and a null context
// gets dark(). The reference may point into the provider: copy the theme if it has to outlive it.
const AppTheme& AppTheme::of(const QWidget* context) {
  for (const QWidget* w = context; w; w = enclosingWidget(w)) {
    if (auto* provider = dynamic_cast<const ThemeProvider*>(w)) return provider->providedTheme();
  }
  return dark();
}

// A parent wins; only a widget without one is checked for a proxy. If several views show the
// scene, the first is taken, so lookups follow one path. Null ends the climb: a plain top-level
// window, or a scene that no view shows.
QWidget* enclosingWidget(const QWidget* widget) {
  if (!widget) return nullptr;
  if (QWidget* parent = widget->parentWidget()) return parent;
  const QGraphicsProxyWidget* proxy = widget->graphicsProxyWidget();
  if (!proxy || !proxy->scene()) return nullptr;
  const QList<QGraphicsView*> views = proxy->scene()->views();
  return views.isEmpty() ? nullptr : views.first();
}

QList<QWidget*> widgetTree(QWidget* root) {
  QList<QWidget*> tree;
  if (!root) return tree;
  tree << root << root->findChildren<QWidget*>();
  // The list grows inside the loop, so it is walked by index; iterators would be invalidated by
  // the appends. Widgets added from a scene are visited in turn, which finds views nested inside
  // embedded widgets. The contains() check keeps a scene shown by two views from being added
  // twice.
  for (qsizetype i = 0; i < tree.size(); ++i) {
    auto* view = qobject_cast<QGraphicsView*>(tree[i]);
    if (!view || !view->scene()) continue;
    for (QGraphicsItem* item : view->scene()->items()) {
      auto* proxy = dynamic_cast<QGraphicsProxyWidget*>(item);
      if (proxy && proxy->widget() && !tree.contains(proxy->widget()))
        tree << proxy->widget() << proxy->widget()->findChildren<QWidget*>();
    }
  }
  return tree;
}

// The theme is looked up per widget, so a provider nested below root still rules its own subtree.
// The list is made beforehand: applyTheme() must not delete widgets in it, and widgets it creates
// are not visited.
void broadcastTheme(QWidget* root) {
  for (QWidget* w : widgetTree(root)) {
    if (auto* aware = dynamic_cast<ThemeAware*>(w)) aware->applyTheme(AppTheme::of(w));
    w->update();
  }
}

void retireWidget(QWidget* widget) {
  if (!widget) return;
  // A widget without a parent counts as a window, so it is hidden before it is detached.
  widget->hide();
  widget->setParent(nullptr);
  widget->deleteLater();
}

// The host needs a layout, and fresh must not be the current content, or it would be retired at
// the end. A null content is fine for the first fill. The order matters: fresh joins the host
// before the broadcast, so that of() can climb from it to the provider.
void replaceContent(QWidget* host, QWidget*& content, QWidget* fresh) {
  QWidget* old = content;
  content = fresh;
  host->layout()->addWidget(content);
  broadcastTheme(content);
  retireWidget(old);
}

}  // namespace cdl
