#pragma once

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/util/json.h"
#include "data/sources/config/source_config.h"

class QVBoxLayout;

namespace cdl {

class SettingsRow;
class SettingsTextInput;
class SpaceModel;

// ---- what the editors stage ------------------------------------------------------------------

// The lines of a rules field: split at line breaks, each trimmed (a CR of a CR LF goes with
// the blanks), empty lines dropped.
QStringList sharedRuleLines(const QString& text);
// Whether one trimmed line is a relative path that every device of the space can apply inside
// its source: no leading "/", no "." or ".." part, no empty part, no "\" and no ":".
bool sharedRulePathValid(const QString& path);
// The first line of a rules field that is not such a path, or none.
std::optional<QString> sharedRuleProblem(const QString& text);
// A blank poster path, or one of the form "/name.jpg" or "/name.png" (name of letters, digits,
// "_" and "-"); the path is trimmed first.
bool sharedPosterPathValid(const QString& path);

// {title, overview, hidden, poster} as the media editor stages it: trimmed texts or null, the
// poster as {provider "tmdb", key} or null.
OrderedJson sharedMediaPatch(const QString& title, const QString& overview, bool hidden,
                             const QString& posterPath);
// {name, scan_roots, scan_exclusions, scan_enabled true} as the rules editor stages it.
OrderedJson sharedRulesPatch(const QString& name, const QString& roots, const QString& exclusions);

// ---- the resources list -------------------------------------------------------------------------

// The resource records whose name contains the trimmed, lower-cased filter, in stored order;
// the lower-cased names are made once per list of records.
class SpaceResourceIndex {
 public:
  void reset(std::shared_ptr<const std::vector<OrderedJson>> records);
  const std::shared_ptr<const std::vector<OrderedJson>>& records() const { return records_; }
  // Indices of the matches (every record for a blank filter).
  std::vector<int> matches(const QString& query) const;

 private:
  std::shared_ptr<const std::vector<OrderedJson>> records_;
  std::vector<QString> lowered_;
};

// The view elements of the resources section: the search field "space-resource-search", the
// section "Resources and watch history" with the first `limit` matches and, while more match,
// "Show more" ("space-resources-more"). The filter text and the row limit are the page's: a
// change of the text sets them (limit back to 50) and rebuilds the section below the field,
// which keeps its focus.
class SpaceResourceList : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    // The page's filter and row limit; both outlive the list.
    QString* query = nullptr;
    int* limit = nullptr;
    // A tap on a row, with the frozen record.
    std::function<void(const OrderedJson&)> onOpen;
    // The lower-cased names, kept by the page across its rebuilds; one of its own when null.
    std::shared_ptr<SpaceResourceIndex> index;
  };
  static constexpr int kPage = 50;
  SpaceResourceList(std::shared_ptr<const std::vector<OrderedJson>> records, Options options,
                    QWidget* parent = nullptr);

  SettingsTextInput* searchField() const { return search_; }
  // The rows shown now, the "Show more" button (null when hidden).
  int rowCount() const { return rowCount_; }
  QWidget* moreButton() const { return more_; }

 private:
  void rebuildRows();
  // Gives the shown rows the records at found's first indices in place; false when the rows
  // cannot take them (another count, or the no-records note shown).
  bool patchRows(const std::vector<int>& found, int shown);
  void placeMoreButton(bool wanted);

  Options options_;
  std::shared_ptr<SpaceResourceIndex> index_;
  SettingsTextInput* search_;
  QVBoxLayout* column_;
  QPointer<QWidget> section_;
  QPointer<QWidget> more_;
  int rowCount_ = 0;
  // The rows shown and the record index each shows now: a row's tap opens its current record.
  QList<QPointer<SettingsRow>> rows_;
  std::vector<int> shownIndex_;
};

// ---- shared sources
// ------------------------------------------------------------------------------

// The section "Shared sources": one row per source binding in stored order, titled with the
// title name of the local source whose id is the binding's `local_id` (the id itself when
// none is), described with `source_uid`; a tap opens the binding unless `enabled` is false.
QWidget* sharedSourcesSection(const QWidget* context, const std::vector<OrderedJson>& bindings,
                              const QList<SourceConfig>& sources, bool enabled,
                              std::function<void(const OrderedJson&)> onOpen);

// ---- the editors
// ---------------------------------------------------------------------------------

// The body of an editor dialog: its fields and a line for what stops "Save". The editor calls
// check() whenever a field changed.
class SharedEditorBody : public QWidget {
  Q_OBJECT
 public:
  // problem: the text that stops "Save", or none; key: the prefix of the dialog's names.
  SharedEditorBody(QString key, std::function<std::optional<QString>()> problem,
                   QWidget* parent = nullptr);
  const QString& key() const { return key_; }
  QVBoxLayout* column() const { return column_; }
  // Shows the current problem and enables "Save" ("<key>-save") when there is none.
  void check();

 private:
  QString key_;
  std::function<std::optional<QString>()> problem_;
  QVBoxLayout* column_;
  QWidget* problemLine_;
};

// How an editor shows its dialog and stages its patch: the page's `_showEditor` and
// `_editConfig`. showEditor completes with true only for "Save".
struct SharedEditorHost {
  std::function<QCoro::Task<bool>(QString title, SharedEditorBody* body)> showEditor;
  std::function<QCoro::Task<void>(QString document, OrderedJson patch)> editConfig;
};

// Shows a modal editor over context's window: Cancel (false) and Save (true), the buttons named
// "<key>-cancel" and "<key>-save"; Save is disabled while the body has a problem. Completes
// once the dialog has closed.
QCoro::Task<bool> showSharedEditor(QWidget* context, QString title, SharedEditorBody* body);

// Reads "media:" + the record's `media_uid`, lets the user edit its title, description, poster
// path and hidden flag, and stages the patch on Save. Stops when context is gone after the
// read; fails with "account_changed" when the account moved while the dialog was open.
QCoro::Task<void> editSharedMedia(QPointer<QWidget> context, SpaceModel* model, OrderedJson record,
                                  SharedEditorHost host);
// The same for "source:" + the binding's `source_uid`: display title and scan rules.
QCoro::Task<void> editSharedSourceRules(QPointer<QWidget> context, SpaceModel* model,
                                        OrderedJson binding, SharedEditorHost host);

}  // namespace cdl
