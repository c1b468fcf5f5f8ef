// How many rows, per kind of name, MediaNameParser gets fully right (title, year, season and
// episodes), beside a popular release-name parser from npm run on the same names (it sees the name
// only; rows whose answer needs the folders are marked). Two tables: bench/media_name_rows.tsv, and
// the outside check packages/cinderlux_recognition/testdata/outside_names.tsv (names from public
// parser suites the parser's own tests do not hold). `--wrong` lists the rows either gets wrong.
//
// The npm parser lives outside the repository; install it once with
//   npm install --no-audit --no-fund --prefix /opt/cinderlux-bench parse-torrent-title@3.0.1
// (CDL_NPM_BENCH_DIR names another folder). Rows marked "fresh" were written without running
// either parser; the others are the rows of the parser's own table tests.
#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <optional>

#include "packages/cinderlux_recognition/media_name_parser.h"

namespace {

// Scores two name parsers against tables of expected answers. Each table is read into rows, all
// names go to one node process in a single batch, and the in-house parser then runs row by row.
// Both results take the same answer form and pass the same exact comparison. The outcomes are
// added up per kind, for films and for episodes, and printed as counts and shares. The npm answers
// are matched to the rows by position alone, so their order and number must agree.
struct Row {
  QString kind;
  QString name;
  std::optional<QString> path;
  QString title;
  std::optional<int> year;
  std::optional<int> season;
  QList<int> episodes;
  bool fresh = false;
};

// The common form of both parsers' results, so that right() judges them by one rule.
struct Answer {
  QString title;
  std::optional<int> year;
  std::optional<int> season;
  QList<int> episodes;
};

// An empty or non-numeric cell becomes no value, which differs from a written 0.
std::optional<int> number(const QString& text) {
  bool ok = false;
  const int value = text.toInt(&ok);
  return ok ? std::optional<int>(value) : std::nullopt;
}

// A table that cannot be opened gives an empty list, which compare() reports as having no rows.
QList<Row> readRows(const QString& file) {
  QFile in(file);
  if (!in.open(QIODevice::ReadOnly)) return {};
  QList<Row> rows;
  for (const QByteArray& line : in.readAll().split('\n')) {
    if (line.isEmpty() || line.startsWith('#')) continue;
    const QStringList cells = QString::fromUtf8(line).split(u'\t');
    // A row needs all seven tabs even when its last cells are empty; a line with any other number
    // of cells is skipped without a message.
    if (cells.size() != 8) continue;
    Row row;
    row.kind = cells[0];
    row.name = cells[1];
    if (!cells[2].isEmpty()) row.path = cells[2];
    row.title = cells[3];
    row.year = number(cells[4]);
    row.season = number(cells[5]);
    // "1,2,3" gives three episodes. Skipping empty parts keeps an empty cell an empty list;
    // otherwise its single empty part would be read as episode 0.
    for (const QString& episode : cells[6].split(u',', Qt::SkipEmptyParts))
      row.episodes.append(episode.toInt());
    row.fresh = cells[7] == QLatin1String("fresh");
    rows.append(row);
  }
  return rows;
}

// Everything must match exactly: the title including its case, the episodes in order, and a
// missing number only with a missing number. A year found where the table has none makes the row
// wrong.
bool right(const Row& row, const Answer& answer) {
  return answer.title == row.title && answer.year == row.year && answer.season == row.season &&
         answer.episodes == row.episodes;
}

// 5 gives 5, [1,2,3] gives 1, and null or a string gives no value.
std::optional<int> jsonNumber(const QJsonValue& value) {
  if (value.isDouble()) return value.toInt();
  // A range is reported as a list: its first number is compared.
  if (value.isArray() && !value.toArray().isEmpty() && value.toArray().first().isDouble())
    return value.toArray().first().toInt();
  return std::nullopt;
}

// The npm parser over every name, one JSON answer a line; none when it cannot run.
std::optional<QList<Answer>> npmAnswers(const QList<Row>& rows) {
  const QString folder = qEnvironmentVariableIsSet("CDL_NPM_BENCH_DIR")
                             ? qEnvironmentVariable("CDL_NPM_BENCH_DIR")
                             : QStringLiteral("/opt/cinderlux-bench");
  const QString script = QStringLiteral(
      "const ptt = require('parse-torrent-title');"
      "const lines = require('fs').readFileSync(0, 'utf8').split('\\n').filter(l => l.length);"
      "for (const line of lines) {"
      "  const r = ptt.parse(line);"
      "  console.log(JSON.stringify({title: r.title ?? null, year: r.year ?? null,"
      "    season: r.season ?? null, episode: r.episode ?? null}));"
      "}");
  QProcess node;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // A script passed with -e has no file of its own to resolve modules from, so NODE_PATH points
  // require() at the separate install folder.
  environment.insert(QStringLiteral("NODE_PATH"), folder + QStringLiteral("/node_modules"));
  node.setProcessEnvironment(environment);
  node.start(QStringLiteral("node"), {QStringLiteral("-e"), script});
  if (!node.waitForStarted()) return std::nullopt;
  QByteArray input;
  for (const Row& row : rows) input += row.name.toUtf8() + '\n';
  node.write(input);
  // The script reads its input to the end before parsing anything; without this close it would
  // keep waiting until the 60-second limit.
  node.closeWriteChannel();
  // A missing package makes require() throw, so node exits with an error and its message is passed
  // on here.
  if (!node.waitForFinished(60000) || node.exitCode() != 0) {
    std::fprintf(stderr, "%s\n", node.readAllStandardError().constData());
    return std::nullopt;
  }
  QList<Answer> answers;
  for (const QByteArray& line : node.readAllStandardOutput().split('\n')) {
    if (line.isEmpty()) continue;
    const QJsonObject object = QJsonDocument::fromJson(line).object();
    Answer answer;
    answer.title = object.value(QStringLiteral("title")).toString().trimmed();
    answer.year = jsonNumber(object.value(QStringLiteral("year")));
    answer.season = jsonNumber(object.value(QStringLiteral("season")));
    const QJsonValue episode = object.value(QStringLiteral("episode"));
    if (episode.isDouble()) answer.episodes.append(episode.toInt());
    // toArray() is empty for anything but an array, so a single number is added only by the line
    // above and a list only here.
    for (const QJsonValue& each : episode.toArray()) answer.episodes.append(each.toInt());
    answers.append(answer);
  }
  // With a different count, a name could be paired with another row's answer, so the whole batch
  // is dropped.
  if (answers.size() != rows.size()) return std::nullopt;
  return answers;
}

struct Tally {
  int rows = 0, ours = 0, theirs = 0, freshRows = 0, freshOurs = 0, freshTheirs = 0,
      needFolders = 0;

  void add(const Tally& other) {
    rows += other.rows;
    ours += other.ours;
    theirs += other.theirs;
    freshRows += other.freshRows;
    freshOurs += other.freshOurs;
    freshTheirs += other.freshTheirs;
    needFolders += other.needFolders;
  }
};

// An empty group shows a share of 0 instead of dividing by zero; 30 right of 40 rows prints as
// 0.75.
void printTally(const char* kind, const Tally& t) {
  const double share = t.rows ? double(t.ours) / t.rows : 0;
  const double theirShare = t.rows ? double(t.theirs) / t.rows : 0;
  std::printf(
      "%-10s %5d %6d %6d   %5.2f %5.2f   (%d: %d / %d)%s\n", kind, t.rows, t.ours, t.theirs, share,
      theirShare, t.freshRows, t.freshOurs, t.freshTheirs,
      t.needFolders ? qPrintable(QStringLiteral("  %1 need the folders").arg(t.needFolders)) : "");
}

// Returns false only when the table has no rows or the npm parser gives no usable answers. Wrong
// answers are counted but do not make it fail.
bool compare(const QString& file, bool listWrong) {
  const QList<Row> rows = readRows(file);
  if (rows.isEmpty()) {
    std::fprintf(stderr, "no rows in %s\n", qPrintable(file));
    return false;
  }
  const auto npm = npmAnswers(rows);
  if (!npm) {
    std::fprintf(stderr,
                 "parse-torrent-title could not run; install it with\n"
                 "  npm install --no-audit --no-fund --prefix /opt/cinderlux-bench "
                 "parse-torrent-title@3.0.1\n");
    return false;
  }
  const cdl::MediaNameParser parser;
  QStringList kinds;
  QMap<QString, Tally> tallies;
  // A row that expects a season or episodes is an episode's name; any other, a film's.
  Tally movies, episodes;
  for (qsizetype i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const cdl::MediaNameEvidence evidence = parser.parse(row.name, row.path);
    const Answer ours{evidence.title, evidence.year, evidence.season, evidence.episodes};
    const bool oursRight = right(row, ours);
    const bool theirsRight = right(row, (*npm)[i]);
    // Keeps the kinds in the order of the table, since the map would list them alphabetically.
    if (!kinds.contains(row.kind)) kinds.append(row.kind);
    Tally one;
    // The row becomes a tally of ones and zeros, added to its kind and to either films or
    // episodes. The final total sums the kinds, so it equals films plus episodes.
    one.rows = 1;
    one.ours = oursRight;
    one.theirs = theirsRight;
    one.freshRows = row.fresh;
    one.freshOurs = row.fresh && oursRight;
    one.freshTheirs = row.fresh && theirsRight;
    one.needFolders = row.path.has_value();
    tallies[row.kind].add(one);
    (row.season || !row.episodes.isEmpty() ? episodes : movies).add(one);
    if (listWrong && (!oursRight || !theirsRight)) {
      // Missing numbers print as 0 here, though the comparison keeps the two apart.
      const Answer& theirs = (*npm)[i];
      std::printf(
          "%-9s %-5s %-5s %s -> ours '%s' %d/%d/%lld / npm '%s' (year %d, season %d, %lld "
          "episodes)\n",
          qPrintable(row.kind), oursRight ? "ok" : "WRONG", theirsRight ? "ok" : "wrong",
          qPrintable(row.name), qPrintable(ours.title), ours.year.value_or(0),
          ours.season.value_or(0), static_cast<long long>(ours.episodes.size()),
          qPrintable(theirs.title), theirs.year.value_or(0), theirs.season.value_or(0),
          static_cast<long long>(theirs.episodes.size()));
    }
  }
  std::printf("%s\n%-10s %5s %6s %6s   %5s %5s   %s\n", qPrintable(file), "kind", "rows", "ours",
              "npm", "share", "npm", "(fresh rows: ours / npm)");
  Tally total;
  for (const QString& kind : kinds) {
    printTally(qPrintable(kind), tallies[kind]);
    total.add(tallies[kind]);
  }
  printTally("= films", movies);
  printTally("= episodes", episodes);
  printTally("all", total);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The option is recognised only as the first argument.
  const bool listWrong = argc > 1 && QByteArray(argv[1]) == "--wrong";
  bool ok = compare(QStringLiteral(CDL_SOURCE_DIR "/bench/media_name_rows.tsv"), listWrong);
  std::printf("\n");
  // compare() stands left of && so that the second table runs even when the first one failed.
  ok = compare(QStringLiteral(CDL_SOURCE_DIR
                              "/packages/cinderlux_recognition/testdata/outside_names.tsv"),
               listWrong) &&
       ok;
  return ok ? 0 : 1;
}
