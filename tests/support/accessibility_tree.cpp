// libatspi before Qt: GLib's headers use names that Qt makes macros (signals, slots).
#include <atspi/atspi.h>
#include <dbus/dbus.h>

#include "tests/support/accessibility_tree.h"

#include <QProcessEnvironment>
#include <deque>
#include <utility>

#include "tests/support/accessibility_bus.h"
#include "tests/support/test_support.h"
#include "tests/support/window_manager.h"

namespace cdl::test {

// Takes over the caller's reference: the last copy of the returned Accessible to go away releases
// it with g_object_unref. Pass only references that the caller owns, as the atspi getters used
// here return them, and do not unref the node afterwards. A null node gives a null Accessible.
Accessible wrapAccessible(_AtspiAccessible* node) {
  Accessible wrapped;
  if (node) wrapped.node_.reset(node, [](_AtspiAccessible* n) { g_object_unref(n); });
  return wrapped;
}

namespace {

// Copies and frees a string that libatspi allocated. A failed read arrives as null and becomes an
// empty string, so callers cannot tell it from a node whose text is empty.
QString takeAtspiText(gchar* text) {
  QString value = QString::fromUtf8(text ? text : "");
  g_free(text);
  return value;
}

AtspiStateType atspiStateOf(AccessibleState state) {
  switch (state) {
    case AccessibleState::focused:
      return ATSPI_STATE_FOCUSED;
    case AccessibleState::focusable:
      return ATSPI_STATE_FOCUSABLE;
    case AccessibleState::selected:
      return ATSPI_STATE_SELECTED;
    case AccessibleState::checked:
      return ATSPI_STATE_CHECKED;
    case AccessibleState::showing:
      return ATSPI_STATE_SHOWING;
    case AccessibleState::visible:
      return ATSPI_STATE_VISIBLE;
    case AccessibleState::enabled:
      return ATSPI_STATE_ENABLED;
  }
  // Reached for a value outside the enumerators. The switch has no default, so a compiler that
  // checks switches over enums can report a newly added state without a case.
  return ATSPI_STATE_INVALID;
}

// The bus this process's client reads, once connected.
QString& atspiConnectedBus() {
  // Stays empty until a connection has gone through; `listenToObjectEvents` takes empty as not
  // connected.
  static QString address;
  return address;
}

bool connectAtspiClient(const QString& address) {
  if (address.isEmpty()) return false;
  // Makes repeated lookups on the same bus cheap: `accessibleApplication` comes through here each
  // time it is called.
  if (atspiConnectedBus() == address) return true;
  if (!atspiConnectedBus().isEmpty()) atspi_exit();
  // libatspi reads the bus's address from here when it connects.
  qputenv("AT_SPI_BUS_ADDRESS", address.toLocal8Bit());
  // A loaded machine answers slowly; the default of a fraction of a second loses calls.
  atspi_set_timeout(30000, 60000);
  if (atspi_init() < 0) return false;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return false;
  // Reads go to the program each time: a cache is kept fresh only by events, which arrive late.
  atspi_accessible_set_cache_mask(desktop, ATSPI_CACHE_NONE);
  g_object_unref(desktop);
  // libatspi keeps its cache by these signals, and handles each that arrives while a call of ours
  // waits with calls of its own: a burst of them (a page rebuilt) nests those until libdbus
  // deadlocks. Without a cache the client needs none of them (a listener asks for its own).
  for (const char* member : {"ChildrenChanged", "PropertyChange", "StateChanged"}) {
    // The bus drops a match only when the rule equals one that was added, so the text has to agree
    // with what libatspi registered, for example
    // type='signal',interface='org.a11y.atspi.Event.Object',member='StateChanged'. With a null
    // error argument, libdbus sends the request without waiting for a reply.
    const QByteArray rule =
        QByteArray("type='signal',interface='org.a11y.atspi.Event.Object',member='") + member + "'";
    dbus_bus_remove_match(atspi_get_a11y_bus(), rule.constData(), nullptr);
  }
  atspiConnectedBus() = address;
  return true;
}

// Whether a node is showing (the root of a search always counts as shown).
bool atspiShowing(AtspiAccessible* node) {
  AtspiStateSet* set = atspi_accessible_get_state_set(node);
  // A node whose program has gone may give no state set; it counts as not showing.
  if (!set) return false;
  const bool showing = atspi_state_set_contains(set, ATSPI_STATE_SHOWING);
  g_object_unref(set);
  return showing;
}

bool atspiMatches(const Accessible& node, const AccessibleQuery& query) {
  // The role is compared first because each read is a call to the program: a mismatch here saves
  // asking for the name. A query with neither role nor name matches every node it is given.
  if (!query.role.isEmpty() && node.role() != query.role) return false;
  if (query.name.isEmpty()) return true;
  const QString name = node.name();
  return query.nameContains ? name.contains(query.name) : name == query.name;
}

// Breadth-first from root within the query's bound; stops at the first match when `first`.
QList<Accessible> atspiSearch(const Accessible& root, const AccessibleQuery& query, bool first) {
  QList<Accessible> found;
  if (root.isNull()) return found;
  std::deque<Accessible> queue{root};
  int visited = 0;
  // The bound counts nodes taken from the queue, hidden ones included. With maxNodes 3 and a root
  // that has five children, the root and its first two children are looked at and the rest are
  // dropped without notice.
  while (!queue.empty() && visited < query.maxNodes) {
    Accessible node = std::move(queue.front());
    queue.pop_front();
    ++visited;
    // A hidden node is neither matched nor expanded, so its whole subtree drops out even if
    // something below claims to be showing. `visited` is 1 for the root, which exempts it from the
    // test.
    if (visited > 1 && query.showingOnly && !node.has(AccessibleState::showing)) continue;
    if (atspiMatches(node, query)) {
      found << node;
      if (first) break;
    }
    // A matching node is expanded too, so a full search also returns matches nested inside other
    // matches. Children go to the back of the queue, which is why the nearest level wins when
    // `first` is set.
    for (Accessible& child : node.children()) queue.push_back(std::move(child));
  }
  return found;
}

}  // namespace

QString Accessible::name() const {
  if (!node_) return {};
  return takeAtspiText(atspi_accessible_get_name(node_.get(), nullptr));
}

QString Accessible::role() const {
  if (!node_) return {};
  return takeAtspiText(atspi_accessible_get_role_name(node_.get(), nullptr));
}

QString Accessible::description() const {
  if (!node_) return {};
  return takeAtspiText(atspi_accessible_get_description(node_.get(), nullptr));
}

bool Accessible::has(AccessibleState state) const {
  if (!node_) return false;
  if (state == AccessibleState::showing) return atspiShowing(node_.get());
  AtspiStateSet* set = atspi_accessible_get_state_set(node_.get());
  if (!set) return false;
  // The set belongs to this call and is released right after the test; the answer is a snapshot
  // that may be out of date by the next line.
  const bool present = atspi_state_set_contains(set, atspiStateOf(state));
  g_object_unref(set);
  return present;
}

QStringList Accessible::states() const {
  QStringList names;
  if (!node_) return names;
  AtspiStateSet* set = atspi_accessible_get_state_set(node_.get());
  if (!set) return names;
  GArray* states = atspi_state_set_get_states(set);
  // g_enum_get_value needs the enum's class loaded, and this reference keeps it so until the loop
  // is done. The nick is the short name, such as "focused" for ATSPI_STATE_FOCUSED.
  GEnumClass* kind = static_cast<GEnumClass*>(g_type_class_ref(atspi_state_type_get_type()));
  for (guint i = 0; states && i < states->len; ++i) {
    const GEnumValue* value = g_enum_get_value(kind, g_array_index(states, AtspiStateType, i));
    // A state number the local libatspi has no name for is kept as "?" so that it still shows up
    // in messages.
    names << (value ? QString::fromLatin1(value->value_nick) : QStringLiteral("?"));
  }
  g_type_class_unref(kind);
  if (states) g_array_free(states, TRUE);
  g_object_unref(set);
  return names;
}

QRect Accessible::extents() const {
  if (!node_) return {};
  AtspiComponent* component = atspi_accessible_get_component_iface(node_.get());
  if (!component) return {};
  GError* error = nullptr;
  AtspiRect* box = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
  g_object_unref(component);
  QRect rect;
  // An error, a missing box or a zero width or height leaves `rect` default-constructed, which is
  // invalid. A box of 100x0 at 10,20 is therefore reported as no extents, and `clickAccessible`
  // refuses it.
  if (box && !error && box->width > 0 && box->height > 0)
    rect = QRect(box->x, box->y, box->width, box->height);
  g_clear_error(&error);
  g_free(box);
  return rect;
}

QList<Accessible> Accessible::children() const {
  QList<Accessible> list;
  if (!node_) return list;
  GError* error = nullptr;
  // On failure the count is -1, so the loop below does not run and the list is empty.
  const gint count = atspi_accessible_get_child_count(node_.get(), &error);
  g_clear_error(&error);
  for (gint i = 0; i < count; ++i) {
    // The program may remove children between the count and this call. A child that cannot be
    // fetched is skipped, so the list can be shorter than the count, and positions in it need not
    // equal the program's own indexes.
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node_.get(), i, &error);
    g_clear_error(&error);
    if (child) list << wrapAccessible(child);
  }
  return list;
}

Accessible Accessible::parent() const {
  if (!node_) return {};
  GError* error = nullptr;
  // The top of the tree and a failed call both give null here, and so a null Accessible.
  AtspiAccessible* above = atspi_accessible_get_parent(node_.get(), &error);
  g_clear_error(&error);
  return wrapAccessible(above);
}

qint64 Accessible::processId() const {
  if (!node_) return 0;
  GError* error = nullptr;
  const guint pid = atspi_accessible_get_process_id(node_.get(), &error);
  // The error has to be examined before it is cleared, as clearing sets it to null. A failed call
  // becomes 0, which `accessibleApplication` never accepts as a match.
  const bool known = !error;
  g_clear_error(&error);
  return known ? qint64(pid) : 0;
}

double Accessible::currentValue() const {
  AtspiValue* value = node_ ? atspi_accessible_get_value_iface(node_.get()) : nullptr;
  // -1 stands for a null node, a missing value interface and a failed read alike, so a control
  // whose range includes -1 cannot be told apart from them.
  if (!value) return -1;
  GError* error = nullptr;
  const double current = atspi_value_get_current_value(value, &error);
  const bool known = !error;
  g_clear_error(&error);
  g_object_unref(value);
  return known ? current : -1;
}

QString Accessible::text() const {
  AtspiText* text = node_ ? atspi_accessible_get_text_iface(node_.get()) : nullptr;
  if (!text) return {};
  GError* error = nullptr;
  // An end offset of -1 asks for the text up to its end.
  gchar* all = atspi_text_get_text(text, 0, -1, &error);
  const QString read = error || !all ? QString() : QString::fromUtf8(all);
  g_clear_error(&error);
  g_free(all);
  g_object_unref(text);
  return read;
}

QList<QPair<QString, QHash<QString, QString>>> Accessible::textRuns() const {
  QList<QPair<QString, QHash<QString, QString>>> runs;
  AtspiText* text = node_ ? atspi_accessible_get_text_iface(node_.get()) : nullptr;
  if (!text) return runs;
  GError* error = nullptr;
  const gint length = atspi_text_get_character_count(text, &error);
  g_clear_error(&error);
  // Walks the text run by run: each pass asks for the run around `offset` and continues at its
  // end. For a text of 10 characters with runs 0 to 4 and 4 to 10, `offset` takes the values 0 and
  // 4 and the loop stops at 10.
  for (gint offset = 0; offset < length;) {
    gint start = 0, end = 0;
    GHashTable* attributes =
        atspi_text_get_attribute_run(text, offset, FALSE, &start, &end, &error);
    // A run that does not reach past `offset` would keep the loop in place forever, so it ends the
    // walk just as an error does. The runs read so far are still returned.
    if (error || end <= offset) {
      g_clear_error(&error);
      if (attributes) g_hash_table_unref(attributes);
      break;
    }
    QHash<QString, QString> read;
    if (attributes) {
      GHashTableIter it;
      gpointer key = nullptr, value = nullptr;
      g_hash_table_iter_init(&it, attributes);
      while (g_hash_table_iter_next(&it, &key, &value))
        read.insert(QString::fromUtf8(static_cast<const char*>(key)),
                    QString::fromUtf8(static_cast<const char*>(value)));
      g_hash_table_unref(attributes);
    }
    gchar* piece = atspi_text_get_text(text, start, end, &error);
    // If the text of a run cannot be read, the run is kept with empty text and its attributes, and
    // the walk goes on.
    runs.append({error || !piece ? QString() : QString::fromUtf8(piece), read});
    g_clear_error(&error);
    g_free(piece);
    // `error` is null again by now; GLib requires that of an error variable passed to the next
    // call.
    offset = end;
  }
  g_object_unref(text);
  return runs;
}

double Accessible::maximumValue() const {
  AtspiValue* value = node_ ? atspi_accessible_get_value_iface(node_.get()) : nullptr;
  if (!value) return -1;
  GError* error = nullptr;
  const double maximum = atspi_value_get_maximum_value(value, &error);
  const bool known = !error;
  g_clear_error(&error);
  g_object_unref(value);
  return known ? maximum : -1;
}

bool Accessible::setCurrentValue(double wanted) const {
  AtspiValue* value = node_ ? atspi_accessible_get_value_iface(node_.get()) : nullptr;
  if (!value) return false;
  GError* error = nullptr;
  const gboolean done = atspi_value_set_current_value(value, wanted, &error);
  // Both signs of refusal count: a false result and a reported error.
  const bool ok = done && !error;
  g_clear_error(&error);
  g_object_unref(value);
  return ok;
}

QString Accessible::describe() const {
  if (!node_) return QStringLiteral("(none)");
  // Extents, role, name and states are separate calls to the program, so a line about a changing
  // control may mix two moments. A result looks like: push button "OK" [enabled showing] at 10,20
  // 80x24. The part from "at" is left out when the box is invalid.
  const QRect box = extents();
  QString line = role() + QStringLiteral(" \"") + name() + QStringLiteral("\" [") +
                 states().join(QLatin1Char(' ')) + QLatin1Char(']');
  if (box.isValid())
    line += QStringLiteral(" at %1,%2 %3x%4")
                .arg(box.x())
                .arg(box.y())
                .arg(box.width())
                .arg(box.height());
  return line;
}

Accessible accessibleApplication(const AccessibilityBus& bus, qint64 pid, int timeoutMs) {
  if (!connectAtspiClient(bus.accessibilityBusAddress())) return {};
  Accessible application;
  waitUntil(
      [&] {
        // The desktop's children are read anew on each pass, since the program adds its
        // application at some point after it has started.
        const Accessible desktop = wrapAccessible(atspi_get_desktop(0));
        for (const Accessible& candidate : desktop.children()) {
          // The check for a positive pid matters because `processId` gives 0 for an unknown owner:
          // without it, a pid of 0 would match the first application that fails to answer.
          if (pid > 0 && candidate.processId() == pid) {
            application = candidate;
            return true;
          }
        }
        return false;
      },
      timeoutMs);
  return application;
}

// Keeps a reference to the bus for later lookups, so the AccessibilityBus has to outlive this
// object. The constructor blocks until the application appears or the default time of
// `accessibleApplication` runs out, and `root_` is then null.
ProgramTree::ProgramTree(const AccessibilityBus& bus, qint64 pid)
    : bus_(bus), pid_(pid), root_(accessibleApplication(bus, pid)) {}

Accessible ProgramTree::find(const AccessibleQuery& query) {
  Accessible found = findAccessible(root_, query);
  // The state of the root is checked only after a miss, which spares a successful search these
  // extra calls. A new root is not searched in this call: null is still returned, and the next
  // `find` sees the new tree. A miss can thus take up to 5 seconds more while the application is
  // away.
  if (found.isNull() && (root_.isNull() || root_.role() == QLatin1String("invalid") ||
                         root_.states().contains(QStringLiteral("defunct"))))
    root_ = accessibleApplication(bus_, pid_, 5000);
  return found;
}

Accessible ProgramTree::waitFor(const AccessibleQuery& query, int timeoutMs,
                                const std::function<bool()>& stop) {
  Accessible found;
  waitUntil(
      [&] {
        found = find(query);
        // `stop` is asked only after a miss, so a match wins when both hold. When `stop` ends the
        // wait, the result is null. Polling through `find` also lets the wait follow a program
        // that replaces its application.
        return !found.isNull() || (stop && stop());
      },
      timeoutMs);
  return found;
}

std::string ProgramTree::text() const { return accessibleTreeText(root_); }

Accessible findAccessible(const Accessible& root, const AccessibleQuery& query) {
  const QList<Accessible> found = atspiSearch(root, query, true);
  return found.isEmpty() ? Accessible() : found.first();
}

QList<Accessible> findAccessibles(const Accessible& root, const AccessibleQuery& query) {
  return atspiSearch(root, query, false);
}

Accessible waitForAccessible(const Accessible& root, const AccessibleQuery& query, int timeoutMs) {
  Accessible found;
  // Searches the same root for the whole wait. If the application is replaced meanwhile this keeps
  // missing, whereas `ProgramTree::waitFor` looks the application up again.
  waitUntil([&] { return !(found = findAccessible(root, query)).isNull(); }, timeoutMs);
  return found;
}

std::string accessibleTreeText(const Accessible& root, int maxNodes, bool showingOnly) {
  QString text;
  // Depth first, so that the indentation reads as the tree.
  std::vector<std::pair<Accessible, int>> stack{{root, 0}};
  int visited = 0;
  while (!stack.empty() && visited < maxNodes) {
    auto [node, depth] = std::move(stack.back());
    stack.pop_back();
    // A null root gives an empty text; null nodes do not use up `maxNodes`.
    if (node.isNull()) continue;
    ++visited;
    // The same rule as in `atspiSearch`: the root is always written, and a hidden node is left out
    // with everything below it.
    if (visited > 1 && showingOnly && !node.has(AccessibleState::showing)) continue;
    text += QString(depth * 2, QLatin1Char(' ')) + node.describe() + QLatin1Char('\n');
    const QList<Accessible> children = node.children();
    // Pushed in reverse because the stack gives back the last one first. For children A and B, B
    // is pushed and then A, so A and its whole subtree are written before B.
    for (auto child = children.rbegin(); child != children.rend(); ++child)
      stack.emplace_back(*child, depth + 1);
  }
  // Something is left on the stack only when the node limit ended the loop, so the note appears
  // just for a text that was cut off.
  if (!stack.empty()) text += QStringLiteral("... (stopped after %1 accessibles)\n").arg(maxNodes);
  return text.toStdString();
}

bool listenToObjectEvents() {
  static AtspiEventListener* listener = nullptr;
  if (listener) return true;
  if (atspiConnectedBus().isEmpty()) return false;
  listener = atspi_event_listener_new_simple(
      [](const AtspiEvent* event) {
        // The callback owns the event it is given, so dropping an event means freeing it here;
        // otherwise each one would leak.
        g_boxed_free(ATSPI_TYPE_EVENT, const_cast<AtspiEvent*>(event));
      },
      nullptr);
  GError* error = nullptr;
  // The bare class "object:" with no event name after it covers all events of that class.
  const bool registered = atspi_event_listener_register(listener, "object:", &error);
  g_clear_error(&error);
  return registered;
}

bool clickAccessible(const QString& display, const Accessible& target) {
  const QRect box = target.extents();
  if (!box.isValid()) return false;
  // Computed in whole pixels: a box at 10,20 of size 80x24 spans x 10 to 89 and y 20 to 43, so the
  // click lands on 49,31.
  const QPoint centre = box.center();
  // Move and click go in one xdotool command, so no second process start falls between them.
  return xdotool(display,
                 {QStringLiteral("mousemove"), QString::number(centre.x()),
                  QString::number(centre.y()), QStringLiteral("click"), QStringLiteral("1")});
}

bool clickAccessibleWhenStill(const QString& display, const Accessible& target, int timeoutMs) {
  QRect last;
  const bool placed = waitUntil(
      [&] {
        const QRect now = target.extents();
        // `last` starts out invalid, so the first look can never succeed and at least two are
        // needed. With x read as 300, 340 and 340, the third look ends the wait. An invalid box
        // never counts as still, even if it repeats.
        const bool still = now.isValid() && now == last;
        last = now;
        return still;
      },
      timeoutMs);
  // The extents are read once more inside `clickAccessible`, so the click uses the newest position
  // and can still fail if the target vanished in between.
  return placed && clickAccessible(display, target);
}

bool typeText(const QString& display, const QString& text) {
  // The "--" ends xdotool's options, so text that starts with a dash is typed and not parsed. The
  // delay of 30 ms between keystrokes gives the program time to take each one.
  return xdotool(display, {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"),
                           QStringLiteral("--"), text});
}

bool pressKeys(const QString& display, const QStringList& keys) {
  // Each entry is an argument of its own, pressed in list order; a combination such as "ctrl+a"
  // has to be a single entry.
  return xdotool(
      display,
      QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("30")} + keys);
}

}  // namespace cdl::test
