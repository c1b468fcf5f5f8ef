/*
 * Matches a queued media online and brings its queue item to an end. identifyOnline searches with
 * what the name revealed, match picks a candidate from the stored job, and completed loads the
 * pictures and finishes the item; extras go through extra, which links them to a host instead. The
 * job id ties the steps together, since search results, seasons and episodes are read back from
 * that job. Coroutines may outlive the runner or lose the item while suspended, so the runner
 * pointer is tested after a wait, mostly together with valid(), before work goes on.
 */
#include "capabilities/metadata/metadata_queue_runner.h"

#include <QRegularExpression>

#include "capabilities/artwork/artwork_service.h"
#include "capabilities/metadata/metadata_queue_runner_parts.h"
#include "capabilities/metadata/metadata_service.h"
#include "core/util/logging.h"
#include "data/library/library_service.h"
#include "data/library/library_write_worker.h"
#include "data/sources/config/source_kind.h"
#include "packages/cinderlux_recognition/recognition_matcher.h"

namespace cdl {

namespace {

// A missing or null nextPage means that the answer is the whole list. A name that is unique on the
// first page need not be unique on the next, so the matching is told which case it has.
bool runnerCompleteAnswer(const OrderedJson& input) {
  const auto next = input.find("nextPage");
  return next == input.end() || next->is_null();
}

// Inside a write: whether images() would find nothing of the media's to load (no selected
// poster, backdrop or thumbnail, no logo among its candidates).
bool runnerNothingToLoad(LibraryWriteScope& scope, const QString& mediaId) {
  MetadataRepository& store = scope.get<LibraryService>().repository().metadata();
  // These are the types images() loads. A type added there but not here would let an item finish
  // in the confirming write with that picture still unloaded.
  for (const QString& type :
       {QStringLiteral("poster"), QStringLiteral("backdrop"), QStringLiteral("thumbnail")}) {
    if (store.selectedArtwork(mediaId, type)) return false;
  }
  const QList<ArtworkDescriptor> candidates = store.artworkCandidates(mediaId);
  return std::none_of(candidates.begin(), candidates.end(), [](const ArtworkDescriptor& candidate) {
    return candidate.type == QLatin1String("logo");
  });
}

}  // namespace

// One gap is enough for a yes: no overview or no selected artwork. Fields that are no object count
// as having no overview, whereas an empty overview string counts as present.
bool MetadataQueueRunner::lacksDetails(const QString& mediaId) {
  MetadataRepository& store = library_.repository().metadata();
  const OrderedJson fields = store.fields(mediaId);
  const bool noOverview =
      !fields.is_object() || !fields.contains("overview") || fields["overview"].is_null();
  return noOverview || !store.selectedArtwork(mediaId);
}

// Moves the year to the other place a name can hold it. Title "Space" with year 1999 becomes
// "Space 1999" without a year; "Titans 2018" without a year becomes "Titans" with 2018. None means
// there is no second reading, and the caller then has nothing more to search.
std::optional<MediaNameEvidence> MetadataQueueRunner::otherYearReading(
    const MediaNameEvidence& evidence) {
  MediaNameEvidence other = evidence;
  if (evidence.year) {
    other.title = evidence.title + u' ' + QString::number(*evidence.year);
    other.year.reset();
    return other;
  }
  // "Titans 2018": a year at the title's end, after some words of its own.
  const qsizetype space = evidence.title.lastIndexOf(u' ');
  // With no space (-1), or with the last one at the very start (0), no words would be left over,
  // so a film called "1917" keeps its title.
  if (space <= 0) return std::nullopt;
  const QStringView tail = QStringView(evidence.title).mid(space + 1);
  bool number = false;
  const int year = tail.toInt(&number);
  // "Area 51" fails on the length of its last word. "Blade Runner 2049" passes and would be read
  // as a work of 2049, which is why the order in identifyOnline matters: the title as given is
  // tried first.
  if (!number || tail.size() != 4 || year < 1900 || year > 2099) return std::nullopt;
  other.title = evidence.title.left(space).trimmed();
  if (other.title.isEmpty()) return std::nullopt;
  other.year = year;
  return other;
}

// Notes handed along with a search. yearRetry is set only for the search that leaves the year out,
// and holds the year that was dropped.
OrderedJson MetadataQueueRunner::matchNotes(std::optional<int> yearRetry) {
  OrderedJson notes = OrderedJson::object();
  notes["automaticMatchRule"] = toStd(kMatchRule);
  if (yearRetry) notes["yearRetry"] = *yearRetry;
  return notes;
}

// Runs up to three searches: the title with its year if it has one, the title alone when no
// candidate fits it, and the other reading of the year. Each later search replaces the current job
// only if it gives more to work with. The surviving match is then the film itself, or a series
// that is narrowed down to a season and an episode before it is confirmed. A lost runner or item
// ends the coroutine without finishing anything.
QCoro::Task<void> MetadataQueueRunner::identifyOnline(QString mediaId, QString owner,
                                                      MediaNameEvidence evidence) {
  // Becomes null when the runner is destroyed during a wait. It must be tested before valid(),
  // which is itself a member call.
  QPointer<MetadataQueueRunner> self(this);
  MetadataService* service = service_.get();
  const bool serial = evidence.kind == MediaKind::episode || evidence.kind == MediaKind::season;
  // Seasons and episodes are searched as their series; children() narrows the match down further
  // below.
  const MediaKind kind = serial ? MediaKind::series : evidence.kind;
  QString jobId;
  if (kind == MediaKind::movie) {
    // A film that one candidate matches by its name is confirmed in the search's own run; the
    // rest are matched below as the stored candidates.
    MetadataService::SearchChoice choose =
        [evidence](const MetadataResult& answer) -> std::optional<MetadataRef> {
      QList<MetadataRecord> stored;
      // The records go to JSON and back, so the choice rests on what survives being stored, as it
      // does for the candidates match() reads from the job.
      for (const MetadataRecord& record : answer.children)
        stored.append(MetadataRecord::fromJson(record.toJson()));
      const std::optional<MetadataRecord> unique =
          uniqueMatch(evidence, stored, !answer.nextPage.has_value());
      if (!unique) return std::nullopt;
      return unique->ref;
    };
    // A match with no artwork to load is finished in the write that applies it.
    Finish done;
    done.phase = 1;
    // The plan is made up front because the tail runs inside the write, where it captures no
    // runner. It can therefore still do its work if the runner is destroyed during the search.
    const FinishPlan plan = finishPlan(mediaId, owner, QStringLiteral("completed"), done);
    // Shared by the tail and this coroutine, so neither depends on the other's lifetime. It stays
    // empty when the tail did not finish the item.
    auto finished = std::make_shared<std::optional<FinishAnswer>>();
    MetadataService::ConfirmTail tail = [plan, finished](LibraryWriteScope& scope,
                                                         const QString& jobId) {
      // Leaving here keeps the answer empty, which sends the confirmed match through completed()
      // and its picture loading.
      if (!runnerNothingToLoad(scope, plan.mediaId)) return;
      FinishPlan withJob = plan;
      withJob.how.job = jobId;
      // A finish that fails leaves the match standing; the item is then finished after it.
      if (!runnerSavepoint(scope, "confirmed_finish", "The match was not finished with its write:",
                           [&] { *finished = finishIn(scope, withJob); }))
        finished->reset();
    };
    QCoro::Task<MetadataService::SearchOutcome> searching =
        service->searchConfirming(mediaId, evidence.title, evidence.year, matchNotes(std::nullopt),
                                  std::move(choose), std::move(tail));
    const MetadataService::SearchOutcome outcome = co_await std::move(searching);
    if (!self) co_return;
    // Asked before valid(), because the write has already finished the item and only the hand-over
    // of a possible next item remains. With valid() first, that next item could be dropped.
    if (outcome.confirmed && *finished) {
      claimNext_.reset();
      if ((*finished)->second) nextItem_ = std::move((*finished)->second);
      co_return;
    }
    if (!valid(mediaId, owner)) co_return;
    // Confirmed but not finished: there are pictures to load, or the finish inside the write
    // failed and was rolled back to its savepoint.
    if (outcome.confirmed) {
      QCoro::Task<void> completing = completed(mediaId, owner, outcome.jobId);
      co_await std::move(completing);
      co_return;
    }
    jobId = outcome.jobId;
  } else {
    QCoro::Task<QString> searching =
        service->search(mediaId, kind, evidence.title, std::nullopt, evidence.year,
                        matchNotes(std::nullopt));
    jobId = co_await std::move(searching);
    if (!self || !valid(mediaId, owner)) co_return;
  }
  QCoro::Task<std::optional<MetadataRecord>> matching = match(jobId, evidence, std::nullopt);
  std::optional<MetadataRecord> matched = co_await std::move(matching);
  if (!self || !valid(mediaId, owner)) co_return;

  // The year is dropped only if no candidate fits the title. If one does fit, the search already
  // reached the right names, and a wider one would just add more of them.
  if (!matched && evidence.year && !hasTitleMatch(evidence, candidatesOf(jobId))) {
    QCoro::Task<QString> again =
        service->search(mediaId, kind, evidence.title, std::nullopt, std::nullopt,
                        matchNotes(evidence.year));
    const QString retryJob = co_await std::move(again);
    if (!self || !valid(mediaId, owner)) co_return;
    // The evidence's year goes in as nearYear, so candidates of the wider search must still lie
    // within a year of it.
    QCoro::Task<std::optional<MetadataRecord>> near = match(retryJob, evidence, evidence.year);
    std::optional<MetadataRecord> retried = co_await std::move(near);
    if (!self || !valid(mediaId, owner)) co_return;
    // The retry takes over with a match, or at least with candidates to choose from. If it found
    // nothing, the first job and its candidates stay.
    if (retried || !candidatesOf(retryJob).isEmpty()) {
      jobId = retryJob;
      matched = retried;
    }
  }

  // A year that belongs to the title ("Space.1999.S01E01" is the series "Space: 1999"), or a title
  // that ends with the work's year: the other reading is searched before giving up.
  if (!matched) {
    if (std::optional<MediaNameEvidence> other = otherYearReading(evidence)) {
      QCoro::Task<QString> reading =
          service->search(mediaId, kind, other->title, std::nullopt, other->year,
                          matchNotes(std::nullopt));
      const QString otherJob = co_await std::move(reading);
      if (!self || !valid(mediaId, owner)) co_return;
      QCoro::Task<std::optional<MetadataRecord>> otherMatching =
          match(otherJob, *other, std::nullopt);
      std::optional<MetadataRecord> found = co_await std::move(otherMatching);
      if (!self || !valid(mediaId, owner)) co_return;
      // Without a match, the other reading wins only if it has candidates and the current job has
      // none; otherwise a list that fits the name as given would be swapped for a guess.
      if (found || (candidatesOf(jobId).isEmpty() && !candidatesOf(otherJob).isEmpty())) {
        jobId = otherJob;
        matched = found;
        evidence.title = other->title;
        evidence.year = other->year;
      }
    }
  }

  MetadataRepository& store = library_.repository().metadata();
  if (!matched) {
    const MetadataJob job = store.job(jobId);
    // An empty page with a nextPage is not "noResults", since the following pages may still hold
    // the work; such an item awaits selection.
    const bool none = runnerRecords(job.candidates).isEmpty() && runnerCompleteAnswer(job.input);
    // The cover comes before finish(), because fallbackCover writes only while valid() holds for
    // this owner. The job id goes along so that the job's revision can follow that write.
    QCoro::Task<void> covering = fallbackCover(mediaId, owner, jobId);
    co_await std::move(covering);
    if (!self || !valid(mediaId, owner)) co_return;
    Finish how;
    how.phase = 1;
    how.job = jobId;
    how.error = none ? QStringLiteral("noResults") : QStringLiteral("ambiguousMatch");
    const QString state = none ? QStringLiteral("unmatched") : QStringLiteral("awaitingSelection");
    QCoro::Task<bool> finishing = finish(mediaId, owner, state, how);
    co_await std::move(finishing);
    co_return;
  }

  MetadataRecord target = *matched;
  if (serial) {
    // children() puts the seasons of the series into the same job, so candidatesOf(jobId) returns
    // seasons from here on and no longer the search results.
    QCoro::Task<void> seasons = service->children(jobId, matched->ref);
    co_await std::move(seasons);
    if (!self || !valid(mediaId, owner)) co_return;
    std::optional<MetadataRecord> season;
    const QList<MetadataRecord> seasonList = candidatesOf(jobId);
    for (const MetadataRecord& candidate : seasonList) {
      if (evidence.season && candidate.ref.season == *evidence.season) {
        season = candidate;
        break;
      }
    }
    // An absolute episode number ("Title - 1071") counts through the regular seasons in order,
    // as far as TMDB lists their episodes; a season it does not list leaves the choice open.
    std::optional<int> absoluteEpisode;
    if (!season && !evidence.season && evidence.kind == MediaKind::episode &&
        evidence.episodes.size() == 1) {
      QList<MetadataRecord> regular;
      for (const MetadataRecord& candidate : seasonList) {
        // Only records that have a season number enter the list, which lets the comparison below
        // dereference it. Season 0 is left out because its episodes would shift the count.
        if (candidate.ref.season && *candidate.ref.season >= 1) regular.append(candidate);
      }
      std::sort(regular.begin(), regular.end(),
                [](const MetadataRecord& a, const MetadataRecord& b) {
                  return *a.ref.season < *b.ref.season;
                });
      // With seasons of 61 and 16 episodes, number 70 leaves 70 - 61 = 9 after the first, and the
      // second season is chosen with its ninth episode.
      int remaining = evidence.episodes.front();
      for (const MetadataRecord& candidate : regular) {
        QCoro::Task<QMap<int, QString>> listing = service->episodeTitles(candidate.ref);
        const QMap<int, QString> listed = co_await std::move(listing);
        if (!self || !valid(mediaId, owner)) co_return;
        // A season without a listing ends the count, since its length is unknown and later
        // positions would be wrong. A number below 1 has no position at all.
        if (listed.isEmpty() || remaining < 1) break;
        if (remaining <= listed.size()) {
          season = candidate;
          // The map's keys are in ascending order, and the position is looked up rather than used
          // as the number. If the second season is numbered from 62 on, the ninth key is 70, not
          // 9.
          absoluteEpisode = listed.keys().at(remaining - 1);
          break;
        }
        remaining -= static_cast<int>(listed.size());
      }
    }
    // Reached when the name gives no usable season or the series does not list the one it gives.
    // The job holds the seasons by now, so the choice is made among them.
    if (!season) {
      Finish how;
      how.phase = 1;
      how.job = jobId;
      how.error = QStringLiteral("seasonUnclear");
      QCoro::Task<bool> finishing =
          finish(mediaId, owner, QStringLiteral("awaitingSelection"), how);
      co_await std::move(finishing);
      co_return;
    }
    target = *season;
    if (evidence.kind == MediaKind::episode) {
      QCoro::Task<void> episodes = service->children(jobId, season->ref);
      co_await std::move(episodes);
      if (!self || !valid(mediaId, owner)) co_return;
      // Tested only after children() has run, so the job already holds the episodes to select
      // from. No episode number at all ends here too, and front() below relies on there being
      // exactly one.
      if (evidence.episodes.size() != 1) {
        Finish how;
        how.phase = 1;
        how.job = jobId;
        how.error = QStringLiteral("multipleEpisodes");
        QCoro::Task<bool> finishing =
            finish(mediaId, owner, QStringLiteral("awaitingSelection"), how);
        co_await std::move(finishing);
        co_return;
      }
      int expected = absoluteEpisode.value_or(evidence.episodes.front());
      const QList<MetadataRecord> listed = candidatesOf(jobId);
      if (evidence.episodeTitle && !listed.isEmpty()) {
        // Collects several titles per episode number: the one in the service's language and, if
        // that is not English, the English one as well, since a file name may carry either. An
        // episode without a title adds an empty string.
        QMap<int, QStringList> titles;
        for (const MetadataRecord& episode : listed) {
          if (!episode.ref.episode) continue;
          const auto title = episode.fields.find("title");
          titles[int(*episode.ref.episode)].append(title != episode.fields.end() &&
                                                           title->is_string()
                                                       ? fromStd(title->get<std::string>())
                                                       : QString());
        }
        if (!service->language().startsWith(QLatin1String("en"))) {
          QCoro::Task<QMap<int, QString>> english = service->episodeTitles(season->ref);
          const QMap<int, QString> englishTitles = co_await std::move(english);
          if (!self || !valid(mediaId, owner)) co_return;
          for (auto it = englishTitles.begin(); it != englishTitles.end(); ++it)
            titles[it.key()].append(it.value());
        }
        // A number found by title replaces the one from the name; without such a hit the name's
        // number stands.
        if (const auto byTitle =
                RecognitionMatcher::episodeByTitle(*evidence.episodeTitle, expected, titles))
          expected = *byTitle;
      }
      std::optional<MetadataRecord> episode;
      for (const MetadataRecord& candidate : listed) {
        if (candidate.ref.episode == expected) {
          episode = candidate;
          break;
        }
      }
      // The season is known but lists no such number, for example episode 12 where the list ends
      // at 10. There is nothing fitting to choose, so the item ends as unmatched, with a cover
      // from the video if one can be had.
      if (!episode) {
        QCoro::Task<void> covering = fallbackCover(mediaId, owner, jobId);
        co_await std::move(covering);
        if (!self || !valid(mediaId, owner)) co_return;
        Finish how;
        how.phase = 1;
        how.job = jobId;
        how.error = QStringLiteral("episodeMissing");
        QCoro::Task<bool> finishing = finish(mediaId, owner, QStringLiteral("unmatched"), how);
        co_await std::move(finishing);
        co_return;
      }
      target = *episode;
    }
  }

  QCoro::Task<void> confirming = service->confirm(jobId, target.ref, false);
  co_await std::move(confirming);
  // Testing the runner is enough here: images() and completed() check the lease and valid()
  // themselves.
  if (!self) co_return;
  QCoro::Task<void> completing = completed(mediaId, owner, jobId);
  co_await std::move(completing);
}

// Last step for a confirmed match. The pictures are loaded while the item is still held, because
// images() stops once the lease is gone; finishing first could cut the loading short.
QCoro::Task<void> MetadataQueueRunner::completed(QString mediaId, QString owner, QString jobId) {
  QPointer<MetadataQueueRunner> self(this);
  QCoro::Task<void> loading = images(mediaId, owner);
  co_await std::move(loading);
  if (!self || !valid(mediaId, owner)) co_return;
  Finish how;
  how.phase = 1;
  how.job = jobId;
  QCoro::Task<bool> finishing = finish(mediaId, owner, QStringLiteral("completed"), how);
  co_await std::move(finishing);
}

// Tries the candidates of a job in three ways: a unique match by name, a match by alias, and a
// search for English titles when the service uses another language. A hit of the last kind is
// traced back to the job's own candidate. None means no clear match or a runner that is gone.
QCoro::Task<std::optional<MetadataRecord>> MetadataQueueRunner::match(QString jobId,
                                                                      MediaNameEvidence evidence,
                                                                      std::optional<int> nearYear) {
  QPointer<MetadataQueueRunner> self(this);
  MetadataService* service = service_.get();
  const MetadataJob job = library_.repository().metadata().job(jobId);
  const bool complete = runnerCompleteAnswer(job.input);
  QList<MetadataRecord> candidates = runnerRecords(job.candidates);
  // For 2018 the candidates of 2017, 2018 and 2019 stay. Those without a whole-number year are
  // dropped, as their distance cannot be told.
  if (nearYear) {
    QList<MetadataRecord> near;
    for (const MetadataRecord& candidate : candidates) {
      const auto year = candidate.fields.find("year");
      if (year == candidate.fields.end() || !year->is_number_integer()) continue;
      const int64_t value = year->get<int64_t>();
      if (value >= *nearYear - 1 && value <= *nearYear + 1) near.append(candidate);
    }
    candidates = near;
    // The tolerance has just been applied, so the exact year must not take part in the comparison
    // again; a candidate of 2017 could otherwise fail against 2018.
    evidence.year.reset();
  }
  std::optional<MetadataRecord> matched = uniqueMatch(evidence, candidates, complete);
  if (matched) co_return matched;
  QCoro::Task<std::optional<MetadataRecord>> aliasing =
      aliasMatch(evidence, candidates, service, complete);
  matched = co_await std::move(aliasing);
  if (!self) co_return std::nullopt;
  if (matched) co_return matched;

  static const QRegularExpression latin(QStringLiteral("[A-Za-z]{2}"));
  // The extra request is skipped where it cannot help: an incomplete list, no candidates to trace
  // a hit back to, titles that are English already, or a name without two adjacent Latin letters.
  if (!complete || candidates.isEmpty() || service->language().startsWith(QLatin1String("en")) ||
      !latin.match(evidence.title).hasMatch())
    co_return std::nullopt;
  const OrderedJson& input = job.input;
  // The question is rebuilt from the job and not from the evidence, so both searches ask for the
  // same thing. After a retry without a year the job has none, and neither does this search.
  const QString query =
      input.contains("query") && input["query"].is_string() ? fromStd(input["query"]) : QString();
  const QString kindName =
      input.contains("kind") && input["kind"].is_string() ? fromStd(input["kind"]) : QString();
  const MediaKind kind = media_kind::fromName(kindName).value_or(MediaKind::movie);
  std::optional<int> year;
  if (input.contains("year") && input["year"].is_number_integer()) year = input["year"].get<int>();
  QCoro::Task<MetadataResult> english = service->searchTitles(query, kind, year);
  const MetadataResult answer = co_await std::move(english);
  if (!self) co_return std::nullopt;
  QList<MetadataRecord> known;
  for (const MetadataRecord& result : answer.children) {
    const QString key = result.ref.key();
    // Only works the job already holds are kept, because a hit from elsewhere could not be
    // returned as one of its candidates. Uniqueness is then judged among these alone.
    if (std::any_of(candidates.begin(), candidates.end(),
                    [&](const MetadataRecord& c) { return c.ref.key() == key; }))
      known.append(result);
  }
  const auto englishMatch = uniqueMatch(evidence, known, !answer.nextPage.has_value());
  if (!englishMatch) co_return std::nullopt;
  // The caller gets the job's record and not the English one, which served just to recognise the
  // name.
  for (const MetadataRecord& candidate : candidates) {
    if (candidate.ref.key() == englishMatch->ref.key()) co_return candidate;
  }
  co_return std::nullopt;
}

// Handles an extra, which gets a host instead of details of its own. A host in the library is
// preferred, then a series found online; with either the item ends as "skipped" with the error
// "extra". Without a host it goes back to the queue or ends as unmatched.
QCoro::Task<void> MetadataQueueRunner::extra(QString mediaId, QString owner,
                                             MediaNameEvidence evidence, bool allowOnline) {
  QPointer<MetadataQueueRunner> self(this);
  MetadataService* service = service_.get();
  Finish skipped;
  skipped.phase = 1;
  skipped.error = QStringLiteral("extra");
  if (const std::optional<QString> host = service->extraHost(mediaId)) {
    QCoro::Task<void> attaching = service->attachExtra(mediaId, *host);
    co_await std::move(attaching);
    if (!self) co_return;
    QCoro::Task<bool> finishing = finish(mediaId, owner, QStringLiteral("skipped"), skipped);
    co_await std::move(finishing);
    co_return;
  }
  // The online search covers series only, so an extra of a film depends on the film being in the
  // library.
  if (allowOnline && onlineReady_) {
    QCoro::Task<QString> searching =
        service->search(mediaId, MediaKind::series, evidence.title, std::nullopt, evidence.year);
    const QString jobId = co_await std::move(searching);
    if (!self || !valid(mediaId, owner)) co_return;
    QCoro::Task<std::optional<MetadataRecord>> matching = match(jobId, evidence, std::nullopt);
    const std::optional<MetadataRecord> matched = co_await std::move(matching);
    if (!self || !valid(mediaId, owner)) co_return;
    if (matched) {
      QCoro::Task<void> attaching = service->attachExtraToSeries(jobId, matched->ref);
      co_await std::move(attaching);
      if (!self || !valid(mediaId, owner)) co_return;
      QCoro::Task<bool> finishing = finish(mediaId, owner, QStringLiteral("skipped"), skipped);
      co_await std::move(finishing);
      co_return;
    }
  }
  Finish how;
  how.phase = 1;
  // Without allowOnline the item simply stays queued, so a later run that may go online can still
  // look for the series.
  QString state = QStringLiteral("queued");
  if (allowOnline) {
    // Another media that is still waiting may turn out to be the host, so the extra tries again
    // after two minutes. With nothing pending, waiting would not change the answer.
    if (service->extraHostPending(mediaId)) {
      how.retryable = true;
      how.delay = std::chrono::seconds(120);
    } else {
      state = QStringLiteral("unmatched");
      how.error = QStringLiteral("extraNoHost");
    }
  }
  QCoro::Task<bool> finishing = finish(mediaId, owner, state, how);
  co_await std::move(finishing);
}

// Loads the selected pictures one after another and then a logo. The returned values are dropped,
// since the loading itself is the purpose. An exception from a load is not caught here and reaches
// the caller.
QCoro::Task<void> MetadataQueueRunner::images(QString mediaId, QString owner) {
  QPointer<MetadataQueueRunner> self(this);
  MetadataRepository& store = library_.repository().metadata();
  for (const QString& type :
       {QStringLiteral("poster"), QStringLiteral("backdrop"), QStringLiteral("thumbnail")}) {
    const std::optional<ArtworkDescriptor> selected = store.selectedArtwork(mediaId, type);
    if (!selected) continue;
    // Asked again before each picture, as a load can take long enough for the runner to stop or
    // the lease to pass to another owner.
    if (stopped_ || !leaseHeld(mediaId, owner)) co_return;
    QCoro::Task<QString> loading = artwork_->load(*selected);
    co_await std::move(loading);
    if (!self) co_return;
  }
  // This path can run without a service, in which case the store's language decides the order of
  // the logos.
  const QString language = service_ ? service_->language() : store.language();
  const QList<ArtworkDescriptor> logos =
      ArtworkService::orderedLogos(store.artworkCandidates(mediaId), language);
  if (logos.isEmpty() || !valid(mediaId, owner)) co_return;
  QCoro::Task<std::optional<ArtworkDescriptor>> resolving = artwork_->resolveLogo(logos);
  co_await std::move(resolving);
}

// Gives a media that has neither artwork nor an association a poster taken from its own video. The
// picture is loaded first and recorded in a write only if the media is unchanged by then. A failed
// load is logged and leaves the media as it was.
QCoro::Task<void> MetadataQueueRunner::fallbackCover(QString mediaId, QString owner,
                                                     std::optional<QString> pendingJob) {
  QPointer<MetadataQueueRunner> self(this);
  MetadataRepository& store = library_.repository().metadata();
  if (store.displayArtwork(mediaId) || store.association(mediaId)) co_return;
  sql::Database& db = library_.repository().library();
  // The order by id makes repeated attempts pick the same file when a media has several.
  auto first = db.prepare("SELECT id,source,item FROM resources WHERE media_id=? ORDER BY id");
  first.bindAll(mediaId);
  if (!first.step()) co_return;
  const QString resourceId = first.textAt(0);
  ArtworkDescriptor cover;
  cover.id = kCoverPrefix + resourceId;
  cover.type = QStringLiteral("poster");
  cover.source = ResourceRef{first.textAt(1), first.textAt(2)};
  // An open SELECT would keep its read on the database alive through the wait below. The values
  // needed have been copied out by now.
  first.reset();
  // Taken before the load, so a change made during it shows up in the comparison below; the same
  // number is handed to apply as the expected state.
  const int64_t revision = store.revision(mediaId);
  QCoro::Task<QString> loading = artwork_->load(cover);
  try {
    co_await std::move(loading);
  } catch (const std::exception& e) {
    CDL_INFO("metadata") << "No video cover for" << mediaId << ":" << e.what();
    co_return;
  }
  if (!self || !valid(mediaId, owner)) co_return;
  if (library_.repository().metadata().revision(mediaId) != revision) co_return;
  const QString media = mediaId;
  const std::optional<QString> job = pendingJob;
  // Captures copies and no runner, since the write is deferred and may run after this coroutine's
  // owner is gone.
  auto applying = [media, revision, cover, job](LibraryWriteScope& scope) {
    MetadataRepository& metadata = scope.get<LibraryService>().repository().metadata();
    MetadataRecord record;
    record.ref.provider = QStringLiteral("video-cover");
    record.ref.kind = MediaKind::movie;
    record.ref.id = media;
    record.language = QStringLiteral("und");
    record.artwork = {cover};
    // The name is built from media and revision, as in "video-cover:m1:7", so a repeat against the
    // same state carries the same operation name.
    const QString operation =
        QStringLiteral("video-cover:") + media + QLatin1Char(':') + QString::number(revision);
    const bool applied =
        metadata.apply(media, record, 0, revision, operation, QStringLiteral("video-cover"));
    // Applying the cover moves the media's revision on, and a job left at the old one would look
    // outdated. If the media goes from 7 to 8, the job follows only if it still stands at 7; one
    // that has moved otherwise is left alone.
    if (applied && job) {
      scope.database().execute("UPDATE metadata_jobs SET revision=? WHERE id=? AND revision=?",
                               static_cast<long long>(metadata.revision(media)), *job,
                               static_cast<long long>(revision));
    }
    return applied;
  };
  QCoro::Task<bool> writing = library_.writeDeferred(applying);
  co_await std::move(writing);  // g++ 12: see docs/ARCHITECTURE.md
}

}  // namespace cdl
