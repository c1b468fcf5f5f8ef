#include "tests/support/program_home.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QUuid>

#include "tests/support/running_program.h"
#include "tests/support/test_support.h"

namespace cdl::test {

namespace {

// org.a11y.Bus at /org/a11y/bus: the accessibility bus's address, and accessibility on.
class HomeA11yBus : public QDBusVirtualObject {
 public:
  explicit HomeA11yBus(QString address) : address_(std::move(address)) {}

  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"org.a11y.Bus\"><method name=\"GetAddress\"><arg type=\"s\" "
        "direction=\"out\"/></method></interface><interface name=\"org.a11y.Status\">"
        "<property name=\"IsEnabled\" type=\"b\" access=\"readwrite\"/><property "
        "name=\"ScreenReaderEnabled\" type=\"b\" access=\"readwrite\"/></interface>");
  }

  // Goes by the member name alone, so Get answers true for whichever property is asked. Returning
  // false, as for Set, lets QtDBus answer with an error.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    QDBusMessage reply;
    if (message.member() == QLatin1String("GetAddress")) {
      reply = message.createReply(address_);
    } else if (message.member() == QLatin1String("Get")) {
      // Properties.Get returns a D-Bus variant; a plain bool would be sent with the wrong
      // signature.
      reply = message.createReply(QVariant::fromValue(QDBusVariant(true)));
    } else if (message.member() == QLatin1String("GetAll")) {
      reply = message.createReply(QVariantMap{{QStringLiteral("IsEnabled"), true},
                                              {QStringLiteral("ScreenReaderEnabled"), true}});
    } else {
      return false;
    }
    return connection.send(reply);
  }

 private:
  QString address_;
};

}  // namespace

ProgramHome::ProgramHome(const QString& name)
    : dir_(makeTempDir().path() + QStringLiteral("-") + name) {}

// The connection goes first. The object is then deleted on its own thread, which must still run
// its event loop for the blocking call to return, so quit() comes last.
ProgramHome::~ProgramHome() {
  if (!connectionName_.isEmpty()) QDBusConnection::disconnectFromBus(connectionName_);
  if (a11yThread_) {
    QMetaObject::invokeMethod(
        a11y_, [object = a11y_] { delete object; }, Qt::BlockingQueuedConnection);
    a11yThread_->quit();
    a11yThread_->wait();
  }
}

bool ProgramHome::start(const QString& accessibilityBusAddress) {
  if (!dir_.isValid()) {
    error_ = QStringLiteral("no folder for the home");
    return false;
  }
  for (const char* folder : {"data", "config", "cache", "run"}) QDir(path()).mkpath(folder);
  // The session's runtime folder is its owner's alone, or its users refuse it.
  QFile::setPermissions(path() + QStringLiteral("/run"),
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  if (!bus_.start(processEnvironment())) {
    error_ = bus_.error();
    return false;
  }
  // Gives the error text, empty on success. Without an accessibility address the home is ready at
  // this point.
  error_ = unlockSessionKeyring(bus_.address(), processEnvironment());
  if (!error_.isEmpty() || accessibilityBusAddress.isEmpty()) return error_.isEmpty();
  // Connection names are shared by the whole process, so two homes need different ones.
  connectionName_ = QStringLiteral("program-home-") + QUuid::createUuid().toString(QUuid::Id128);
  QDBusConnection connection = QDBusConnection::connectToBus(bus_.address(), connectionName_);
  a11yThread_ = std::make_unique<QThread>();
  a11yThread_->start();
  a11y_ = new HomeA11yBus(accessibilityBusAddress);
  // Calls are handled on the object's thread, so the program gets its answers even while the
  // test's thread is blocked. Moved before registration, so that no call arrives on the wrong
  // thread.
  a11y_->moveToThread(a11yThread_.get());
  // The name is claimed last, when the object can already answer. After a failure the destructor
  // cleans up, as the name and thread are already stored.
  if (!connection.isConnected() ||
      !connection.registerVirtualObject(QStringLiteral("/org/a11y/bus"),
                                        static_cast<QDBusVirtualObject*>(a11y_)) ||
      !connection.registerService(QStringLiteral("org.a11y.Bus"))) {
    error_ = QStringLiteral("the home's bus does not take org.a11y.Bus: ") +
             connection.lastError().message();
    return false;
  }
  return true;
}

QList<QPair<QString, QString>> ProgramHome::environment() const {
  QList<QPair<QString, QString>> entries = {
      {QStringLiteral("HOME"), path()},
      {QStringLiteral("XDG_DATA_HOME"), path() + QStringLiteral("/data")},
      {QStringLiteral("XDG_CONFIG_HOME"), path() + QStringLiteral("/config")},
      {QStringLiteral("XDG_CACHE_HOME"), path() + QStringLiteral("/cache")},
      {QStringLiteral("XDG_RUNTIME_DIR"), path() + QStringLiteral("/run")}};
  // start() asks for the environment before the bus runs, when there is no address to give.
  if (!bus_.address().isEmpty())
    entries.append({QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus_.address()});
  return entries;
}

QProcessEnvironment ProgramHome::processEnvironment() const {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const auto& [name, value] : environment()) env.insert(name, value);
  return env;
}

// The name may be a wildcard such as "*.db". Gives the first match in any subfolder, in no fixed
// order, or an empty string; hidden files are not found.
QString ProgramHome::file(const QString& name) const {
  QDirIterator files(path(), {name}, QDir::Files, QDirIterator::Subdirectories);
  return files.hasNext() ? files.next() : QString();
}

}  // namespace cdl::test
