/*
 * Lets a test drive a real theme controller with no database behind it. The stores that the
 * controller's factory makes share one hash with the fixture, so rows() shows what was saved. The
 * controller is loaded before it is published, and widgets reach it through one static pointer, so
 * two fixtures must not live at once.
 */
#pragma once

// An appearance controller over a memory store, published as the appearance scope of every
// widget while the fixture lives. Header only (settings screen tests).

#include <QHash>
#include <memory>

#include "features/settings/app_theme_controller.h"
#include "features/settings/appearance_settings_store.h"

namespace cdl::test {

class MemoryAppearanceStore : public AppearanceSettingsStore {
 public:
  explicit MemoryAppearanceStore(std::shared_ptr<QHash<QString, QString>> rows)
      : rows_(std::move(rows)) {}
  std::optional<QString> appearance(const QString& key) override {
    if (!rows_->contains(key)) return std::nullopt;
    return rows_->value(key);
  }
  void saveAppearance(const QString& key, const QString& value) override {
    if (failWrites) throw std::runtime_error("disk full");
    rows_->insert(key, value);
  }
  // Static because the stores are made inside the controller's factory, out of the test's reach;
  // ScopedAppearance resets it when it ends. A failed write throws before the insert, so the rows
  // keep their old value.
  static inline bool failWrites = false;

 private:
  std::shared_ptr<QHash<QString, QString>> rows_;
};

class ScopedAppearance {
 public:
  ScopedAppearance() {
    auto rows = rows_;
    controller_ =
        std::make_unique<AppThemeController>([rows]() -> std::unique_ptr<AppearanceSettingsStore> {
          return std::make_unique<MemoryAppearanceStore>(rows);
        });
    controller_->setVersionProvider([] { return std::optional<QString>("1.4.0"); });
    controller_->loadNow();
    current() = controller_.get();
    setAppearanceLookup([](const QWidget*) { return current(); });
  }
  ~ScopedAppearance() {
    // The lookup goes before the controller is destroyed with the members, so no widget is handed
    // a dead one.
    setAppearanceLookup(nullptr);
    current() = nullptr;
    MemoryAppearanceStore::failWrites = false;
  }
  AppThemeController* controller() const { return controller_.get(); }
  const QHash<QString, QString>& rows() const { return *rows_; }

 private:
  static AppThemeController*& current() {
    static AppThemeController* c = nullptr;
    return c;
  }
  std::shared_ptr<QHash<QString, QString>> rows_ = std::make_shared<QHash<QString, QString>>();
  std::unique_ptr<AppThemeController> controller_;
};

}  // namespace cdl::test
