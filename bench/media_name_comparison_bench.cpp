// How many rows of bench/media_name_rows.tsv, per kind of name, MediaNameParser gets fully right
// (title, year, season and episodes), beside a popular release-name parser from npm run on the
// same names (it sees the name only; rows whose answer needs the folders are marked).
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

struct Answer {
  QString title;
  std::optional<int> year;
  std::optional<int> season;
  QList<int> episodes;
};

std::optional<int> number(const QString& text) {
  bool ok = false;
  const int value = text.toInt(&ok);
  return ok ? std::optional<int>(value) : std::nullopt;
}

QList<Row> readRows(const QString& file) {
  QFile in(file);
  if (!in.open(QIODevice::ReadOnly)) return {};
  QList<Row> rows;
  for (const QByteArray& line : in.readAll().split('\n')) {
    if (line.isEmpty() || line.startsWith('#')) continue;
    const QStringList cells = QString::fromUtf8(line).split(u'\t');
    if (cells.size() != 8) continue;
    Row row;
    row.kind = cells[0];
    row.name = cells[1];
    if (!cells[2].isEmpty()) row.path = cells[2];
    row.title = cells[3];
    row.year = number(cells[4]);
    row.season = number(cells[5]);
    for (const QString& episode : cells[6].split(u',', Qt::SkipEmptyParts))
      row.episodes.append(episode.toInt());
    row.fresh = cells[7] == QLatin1String("fresh");
    rows.append(row);
  }
  return rows;
}

bool right(const Row& row, const Answer& answer) {
  return answer.title == row.title && answer.year == row.year && answer.season == row.season &&
         answer.episodes == row.episodes;
}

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
  environment.insert(QStringLiteral("NODE_PATH"), folder + QStringLiteral("/node_modules"));
  node.setProcessEnvironment(environment);
  node.start(QStringLiteral("node"), {QStringLiteral("-e"), script});
  if (!node.waitForStarted()) return std::nullopt;
  QByteArray input;
  for (const Row& row : rows) input += row.name.toUtf8() + '\n';
  node.write(input);
  node.closeWriteChannel();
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
    for (const QJsonValue& each : episode.toArray()) answer.episodes.append(each.toInt());
    answers.append(answer);
  }
  if (answers.size() != rows.size()) return std::nullopt;
  return answers;
}

}  // namespace

int main(int argc, char** argv) {
  const bool listWrong = argc > 1 && QByteArray(argv[1]) == "--wrong";
  const QList<Row> rows = readRows(QStringLiteral(CDL_SOURCE_DIR "/bench/media_name_rows.tsv"));
  if (rows.isEmpty()) {
    std::fprintf(stderr, "no rows in bench/media_name_rows.tsv\n");
    return 1;
  }
  const auto npm = npmAnswers(rows);
  if (!npm) {
    std::fprintf(stderr,
                 "parse-torrent-title could not run; install it with\n"
                 "  npm install --no-audit --no-fund --prefix /opt/cinderlux-bench "
                 "parse-torrent-title@3.0.1\n");
    return 1;
  }
  const cdl::MediaNameParser parser;
  struct Tally {
    int rows = 0, ours = 0, theirs = 0, freshRows = 0, freshOurs = 0, freshTheirs = 0,
        needFolders = 0;
  };
  QStringList kinds;
  QMap<QString, Tally> tallies;
  for (qsizetype i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const cdl::MediaNameEvidence evidence = parser.parse(row.name, row.path);
    const Answer ours{evidence.title, evidence.year, evidence.season, evidence.episodes};
    const bool oursRight = right(row, ours);
    const bool theirsRight = right(row, (*npm)[i]);
    if (!kinds.contains(row.kind)) kinds.append(row.kind);
    Tally& tally = tallies[row.kind];
    ++tally.rows;
    tally.ours += oursRight;
    tally.theirs += theirsRight;
    tally.freshRows += row.fresh;
    tally.freshOurs += row.fresh && oursRight;
    tally.freshTheirs += row.fresh && theirsRight;
    tally.needFolders += row.path.has_value();
    if (listWrong && (!oursRight || !theirsRight)) {
      const Answer& theirs = (*npm)[i];
      std::printf("%-9s %-5s %-5s %s -> ours '%s' / npm '%s' (year %d, season %d, %lld episodes)\n",
                  qPrintable(row.kind), oursRight ? "ok" : "WRONG", theirsRight ? "ok" : "wrong",
                  qPrintable(row.name), qPrintable(ours.title), qPrintable(theirs.title),
                  theirs.year.value_or(0), theirs.season.value_or(0),
                  static_cast<long long>(theirs.episodes.size()));
    }
  }
  std::printf("%-10s %5s %6s %6s   %s\n", "kind", "rows", "ours", "npm",
              "(fresh rows: ours / npm)");
  Tally total;
  for (const QString& kind : kinds) {
    const Tally& t = tallies[kind];
    std::printf("%-10s %5d %6d %6d   (%d: %d / %d)%s\n", qPrintable(kind), t.rows, t.ours, t.theirs,
                t.freshRows, t.freshOurs, t.freshTheirs,
                t.needFolders
                    ? qPrintable(QStringLiteral("  %1 need the folders").arg(t.needFolders))
                    : "");
    total.rows += t.rows;
    total.ours += t.ours;
    total.theirs += t.theirs;
    total.freshRows += t.freshRows;
    total.freshOurs += t.freshOurs;
    total.freshTheirs += t.freshTheirs;
  }
  std::printf("%-10s %5d %6d %6d   (%d: %d / %d)\n", "all", total.rows, total.ours, total.theirs,
              total.freshRows, total.freshOurs, total.freshTheirs);
  return 0;
}
