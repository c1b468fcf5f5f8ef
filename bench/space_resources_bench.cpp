// The resources section of the sharing and sync page over 100 000 shared resources: one search
// letter typed into its field, until the filtered rows are laid out and painted, beside a bare
// QListView with a QSortFilterProxyModel (fixed string, any case) over the same names in the
// same run. Prints the median main-thread CPU time of each and their ratio (goal: at most 2),
// and the longest stall of the UI thread. CDL_BENCH_RUNS sets the runs per case (30).
#include <time.h>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QSortFilterProxyModel>
#include <QStringListModel>
#include <QVBoxLayout>

#include <cstdio>
#include <vector>

#include "bench_stats.h"
#include "features/settings/space_shared_views.h"
#include "ui/input/secret_input.h"
#include "ui/theme/app_theme.h"
#include "ui/theme/settings_list_view.h"

namespace {

using namespace cdl;

constexpr int kResources = 100000;
constexpr QSize kWindow(800, 900);
const int kRuns = qEnvironmentVariableIntValue("CDL_BENCH_RUNS") > 0
                      ? qEnvironmentVariableIntValue("CDL_BENCH_RUNS")
                      : 30;

class ResourcesBenchWindow : public QWidget, public ThemeProvider {
 public:
  ResourcesBenchWindow() : theme_(AppTheme::build(Brightness::Dark)) { resize(kWindow); }
  const AppTheme& providedTheme() const override { return theme_; }

 private:
  AppTheme theme_;
};

// CPU time of the calling thread: the machine's other load does not count.
double resourcesBenchThreadMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Names of films and episodes, varied enough that one letter keeps some and drops others.
QString resourcesBenchName(int i) {
  static const char* words[] = {"Harbour", "Winter", "Quiet",  "Mountain", "Lights",  "Journey",
                                "Paper",   "Orchid", "Velvet", "Zebra",    "Kingdom", "Cloud"};
  return QStringLiteral("%1 %2 (%3) S%4E%5.mkv")
      .arg(QLatin1String(words[i % 12]), QLatin1String(words[(i / 12) % 12]))
      .arg(1950 + i % 70)
      .arg(i % 9 + 1)
      .arg(i % 24 + 1);
}

void resourcesBenchType(QWidget* field, QChar letter) {
  QKeyEvent press(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, QString(letter));
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_X, Qt::NoModifier, QString(letter));
  QApplication::sendEvent(field, &press);
  QApplication::sendEvent(field, &release);
}

// One letter typed into an empty field, until the window is painted: main-thread CPU ms.
double resourcesBenchKeystroke(QWidget* window, QLineEdit* field, bench::StallMeter& stalls) {
  field->clear();
  QApplication::processEvents();
  window->repaint();
  const double start = resourcesBenchThreadMs();
  stalls.start();
  resourcesBenchType(field, QLatin1Char('z'));
  QApplication::processEvents();
  window->repaint();
  stalls.tick();
  stalls.stop();
  return resourcesBenchThreadMs() - start;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);

  std::vector<OrderedJson> records;
  QStringList names;
  records.reserve(kResources);
  for (int i = 0; i < kResources; ++i) {
    const QString name = resourcesBenchName(i);
    names << name;
    records.push_back({{"name", toStd(name)},
                       {"resource_uid", "res_" + std::to_string(i)},
                       {"media_uid", "med_" + std::to_string(i)}});
  }
  auto shared = std::make_shared<const std::vector<OrderedJson>>(std::move(records));

  // The section as the page shows it: in the settings list, inside a themed window.
  ResourcesBenchWindow pageWindow;
  auto* pageLayout = new QVBoxLayout(&pageWindow);
  pageLayout->setContentsMargins(0, 0, 0, 0);
  auto* list = new SettingsListView;
  pageLayout->addWidget(list);
  QString query;
  int limit = SpaceResourceList::kPage;
  SpaceResourceList::Options options;
  options.query = &query;
  options.limit = &limit;
  options.onOpen = [](const OrderedJson&) {};
  auto* section = new SpaceResourceList(shared, options);
  list->addChild(section);
  broadcastTheme(&pageWindow);
  pageWindow.show();

  // The anchor: a line edit over a bare list view of the same names.
  QWidget listWindow;
  listWindow.resize(kWindow);
  auto* listLayout = new QVBoxLayout(&listWindow);
  auto* filter = new QLineEdit;
  auto* view = new QListView;
  QStringListModel model(names);
  QSortFilterProxyModel proxy;
  proxy.setSourceModel(&model);
  proxy.setFilterCaseSensitivity(Qt::CaseInsensitive);
  view->setModel(&proxy);
  QObject::connect(filter, &QLineEdit::textChanged, &proxy,
                   [&proxy](const QString& text) { proxy.setFilterFixedString(text.trimmed()); });
  listLayout->addWidget(filter);
  listLayout->addWidget(view);
  listWindow.show();
  QApplication::processEvents();

  // One warm-up turn each: the first layout and fonts are not what a keystroke costs.
  bench::StallMeter warm;
  resourcesBenchKeystroke(&pageWindow, section->searchField(), warm);
  resourcesBenchKeystroke(&listWindow, filter, warm);

  std::vector<double> ours, anchor;
  bench::StallMeter ourStalls, anchorStalls;
  for (int run = 0; run < kRuns; ++run) {
    // Turns alternate, so that the machine's load falls on both alike.
    ours.push_back(resourcesBenchKeystroke(&pageWindow, section->searchField(), ourStalls));
    anchor.push_back(resourcesBenchKeystroke(&listWindow, filter, anchorStalls));
  }
  if (section->rowCount() != SpaceResourceList::kPage || proxy.rowCount() == 0) {
    std::fprintf(stderr, "the letter did not filter: %d rows, %d in the list view\n",
                 section->rowCount(), proxy.rowCount());
    return 1;
  }
  const double ourMs = bench::median(ours);
  const double anchorMs = bench::median(anchor);
  const double ratio = anchorMs > 0 ? ourMs / anchorMs : 0;
  std::printf("resources section, one letter over %d resources: %.2f ms main-thread CPU\n",
              kResources, ourMs);
  std::printf("QListView + QSortFilterProxyModel, same letter: %.2f ms main-thread CPU\n",
              anchorMs);
  std::printf("longest UI stall: section %.2f ms, list view %.2f ms\n", ourStalls.longestMs(),
              anchorStalls.longestMs());
  std::printf("ratio %.2f (goal <= 2.00): %s\n", ratio, ratio <= 2.0 ? "ok" : "over");
  return 0;
}
