/*
 * Shrinks the message lists that go to the model until their JSON size fits a budget, working on
 * request copies so the caller's lists stay as they are. requestContext squeezes tool results in
 * rounds of falling limits through compactResult, while fitTurn reduces them all to markers and
 * then gives text back while there is room. Both keep a running total in SizedList instead of
 * encoding the whole list after each change. recoverableMessages works on stored messages and
 * picks by structure, not size, which parts of an unfinished turn can be replayed.
 */
#include "core/assistant/context_fitting.h"

#include <QSet>

#include "core/assistant/json_size.h"

namespace cdl::assistant::fitting {

const QString kOmissionMarker =
    QStringLiteral("[tool result omitted from history; call the tool again if needed]");
const QString kTruncationSuffix =
    QStringLiteral("\u2026[truncated in history; call the tool again for full data]");
const QString kPartialNotice = QStringLiteral(
    "Partial tool evidence; omitted entries are not negative results. Read the tool again if more "
    "detail is needed.");
const QString kOmittedNotice = QStringLiteral(
    "Tool result omitted from model context; still saved in conversation. Read the tool again if "
    "needed. Do not infer success or failure.");

QString unfinishedTurnNote(const QString& status) {
  return QStringLiteral("[Previous turn ended with status ") + status +
         QStringLiteral(
             "; it was not completed. Only tool calls with recorded results are included. Verify "
             "actual state before retrying an action; never assume a missing result means it did "
             "not run.]");
}

namespace {

// Only strings under these keys may be cut. Others, such as a title or an id, stay whole, so a
// long one can keep a result from fitting at all.
const char* const kCutKeys[] = {"text",     "description", "content", "summary", "snippet",
                                "overview", "body",        "html",    "biography", "review"};

bool isCutKey(const std::string* key) {
  if (!key) return false;
  for (const char* k : kCutKeys)
    if (*key == k) return true;
  return false;
}

// Rebuilds the value with at most `items` elements per array, at every depth. `key` is the name of
// the nearest enclosing object member, or null at the top, so a bare top-level string is not cut.
OrderedJson trimValue(const OrderedJson& value, int items, qsizetype chars,
                      const std::string* key) {
  if (value.is_string()) {
    if (!isCutKey(key)) return value;
    const QString text = QString::fromStdString(value.get<std::string>());
    if (text.size() <= chars) return value;
    return shorten(text, chars).toStdString();
  }
  if (value.is_array()) {
    OrderedJson out = OrderedJson::array();
    int n = 0;
    for (const auto& element : value) {
      if (n++ >= items) break;
      // Elements inherit the array's key, so the strings in "text": ["..."] are cut like a single
      // "text" string.
      out.push_back(trimValue(element, items, chars, key));
    }
    return out;
  }
  if (value.is_object()) {
    OrderedJson out = OrderedJson::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string name = it.key();
      out[name] = trimValue(it.value(), items, chars, &name);
    }
    return out;
  }
  return value;
}

// Sizes of a message list kept per message, so one replaced message costs one encoding.
class SizedList {
 public:
  explicit SizedList(QList<ModelMessage> messages) : messages_(std::move(messages)) {
    sizes_.reserve(messages_.size());
    for (const auto& m : messages_) {
      sizes_.push_back(jsonSize(m.toJson()));
      total_ += sizes_.back();
    }
  }
  // "[" + items joined by "," + "]".
  qsizetype size() const {
    // Two messages of 10 and 12 units give 2 + 22 + 1 = 25; an empty list is 2.
    return 2 + total_ + (messages_.isEmpty() ? 0 : messages_.size() - 1);
  }
  void replaceText(qsizetype i, const QString& text) {
    messages_[i].text = text;
    // The old size must leave the total before sizes_[i] is overwritten, or the total drifts from
    // the list.
    total_ -= sizes_[i];
    sizes_[i] = jsonSize(messages_[i].toJson());
    total_ += sizes_[i];
  }
  const QList<ModelMessage>& messages() const { return messages_; }

 private:
  QList<ModelMessage> messages_;
  std::vector<qsizetype> sizes_;
  qsizetype total_ = 0;
};

QList<ModelMessage> copies(const QList<ModelMessage>& messages) {
  QList<ModelMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(m.requestCopy());
  return out;
}

}  // namespace

qsizetype size(const QList<ModelMessage>& messages) { return jsonSize(messagesToJson(messages)); }

QString shorten(const QString& text, qsizetype max) {
  // Tested before the marker case, so an empty text stays empty even with max 0. It also
  // guarantees that cut - 1 is a valid index below.
  if (max >= text.size()) return text;
  if (max < 1) return kOmissionMarker;
  qsizetype cut = max;
  if (text.at(cut - 1).isHighSurrogate()) --cut;
  // The suffix comes on top of `max`, so the result can be longer than `max` and even than the
  // text itself.
  return text.left(cut) + kTruncationSuffix;
}

QString compactResult(const QString& text, qsizetype limit) {
  const QByteArray utf8 = text.toUtf8();
  auto decoded = tryParseOrderedJson(utf8.constData(), utf8.constData() + utf8.size());
  if (!decoded) {
    OrderedJson out = OrderedJson::object();
    out["_compacted"] = true;
    // Half the limit goes to the text, which leaves room for the suffix and the JSON around it.
    out["text"] = shorten(text, limit / 2).toStdString();
    return compactJsonText(out);
  }
  // Only the item cap tightens from round to round; the string cap stays at a quarter of the
  // limit, such as 2000 for 8000.
  for (int items : {20, 10, 5, 2, 1}) {
    OrderedJson out = OrderedJson::object();
    out["_compacted"] = true;
    out["_notice"] = kPartialNotice.toStdString();
    out["result"] = trimValue(*decoded, items, limit / 4, nullptr);
    std::string dumped = compactJson(out);
    // The dump is UTF-8 but the limit counts UTF-16 units: "é" is two bytes and one unit.
    if (utf16Length(dumped) <= limit) return QString::fromStdString(dumped);
  }
  // Even one item per array was too large, so the data is dropped and only the notice remains.
  OrderedJson out = OrderedJson::object();
  out["_compacted"] = true;
  out["_notice"] = kOmittedNotice.toStdString();
  return compactJsonText(out);
}

QList<ModelMessage> requestContext(const QList<ModelMessage>& messages,
                                   const QList<ModelTool>& tools, qsizetype requestCharacters) {
  OrderedJson declarations = OrderedJson::array();
  for (const auto& tool : tools) declarations.push_back(tool.toJson());
  // Can be negative when the declarations alone exceed the allowance; no list fits then and the
  // call ends in the throw.
  const qsizetype budget = requestCharacters - jsonSize(declarations);
  SizedList list(copies(messages));
  if (list.size() <= budget) return list.messages();
  // A round goes through every oversized result, oldest first, before the next lower limit starts.
  // It stops at the first fit, so newer results may stay untouched.
  for (qsizetype limit : {8000, 4000, 2000, 1000, 500}) {
    for (qsizetype i = 0; i < messages.size(); ++i) {
      if (messages[i].role != QLatin1String("tool")) continue;
      if (list.messages()[i].text.size() <= limit) continue;
      // Compacts the original text again, not the previous round's output, so the notices do not
      // nest.
      list.replaceText(i, compactResult(messages[i].text, limit));
      if (list.size() <= budget) return list.messages();
    }
  }
  throw ModelFailure(failure::contextBudget);
}

std::optional<QList<ModelMessage>> fitTurn(const QList<ModelMessage>& messages, qsizetype budget) {
  const QList<ModelMessage> full = copies(messages);
  SizedList view(full);
  if (view.size() <= budget) return view.messages();
  QList<qsizetype> tools;
  for (qsizetype i = 0; i < full.size(); ++i)
    if (full[i].role == QLatin1String("tool")) tools.push_back(i);
  if (tools.isEmpty()) return std::nullopt;
  // The smallest form this function can reach. If it is over budget the turn is given up;
  // otherwise every later step starts from a list that fits.
  for (qsizetype i : tools) view.replaceText(i, shorten(full[i].text, 0));
  if (view.size() > budget) return std::nullopt;
  for (auto it = tools.rbegin(); it != tools.rend(); ++it) {
    const qsizetype i = *it;
    const QString& whole = full[i].text;
    qsizetype lo = 0, hi = whole.size();
    // Binary search for the longest cut that fits. `lo` is a length known to fit, starting with
    // the marker at 0.
    while (lo < hi) {
      // Rounds up so that lo = 3, hi = 4 tries 4; rounding down would try 3 again and never end.
      const qsizetype mid = (lo + hi + 1) / 2;
      view.replaceText(i, shorten(whole, mid));
      if (view.size() > budget)
        hi = mid - 1;
      else
        lo = mid;
    }
    if (lo < whole.size()) {
      // The last probe may have been one that was too big, so the text is set again from `lo`.
      // Below the floor it returns to the marker, which is known to fit.
      view.replaceText(i, shorten(whole, lo >= kKeptResultFloor ? lo : 0));
      // The older results keep their markers.
      break;
    }
    // Fits whole: sent whole whatever its length, and the walk goes on.
    view.replaceText(i, whole);
  }
  return view.messages();
}

QList<ModelMessage> recoverableMessages(const ConversationTurn& turn) {
  const auto& messages = turn.messages;
  bool hasUser = false;
  for (const auto& m : messages) hasUser = hasUser || m.role == QLatin1String("user");
  if (!hasUser) return {};
  QList<ModelMessage> out;
  for (qsizetype i = 0; i < messages.size(); ++i) {
    const ModelMessage& m = messages[i];
    // Results that belong to a call are consumed with it below, so one met here has no call
    // directly before it and is dropped.
    if (m.role == QLatin1String("tool")) continue;
    if (m.calls.isEmpty()) {
      out.push_back(m);
      continue;
    }
    qsizetype end = i + 1;
    while (end < messages.size() && messages[end].role == QLatin1String("tool")) ++end;
    QSet<QString> ids;
    for (const auto& call : m.calls) ids.insert(call.id);
    // Repeated call ids make the set smaller than the list, and the run must hold exactly one
    // result per call.
    bool complete = ids.size() == m.calls.size() && end - (i + 1) == m.calls.size();
    if (complete) {
      QSet<QString> answered;
      for (qsizetype j = i + 1; j < end; ++j)
        if (messages[j].callId) answered.insert(*messages[j].callId);
      // Equal counts are not enough: a call "x" answered by a result for "y" fails here.
      complete = answered == ids;
    }
    if (complete) {
      for (qsizetype j = i; j < end; ++j) out.push_back(messages[j]);
    } else if (!m.text.isEmpty()) {
      // Rebuilt from the text alone, so no call is replayed without its result.
      out.push_back(ModelMessage::assistant(m.text));
    }
    // The loop's ++i then lands on the first message after the run.
    i = end - 1;
  }
  out.push_back(ModelMessage::assistant(unfinishedTurnNote(turn.status)));
  return out;
}

}  // namespace cdl::assistant::fitting
