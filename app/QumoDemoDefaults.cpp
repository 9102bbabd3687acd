/*
 * Looks settings up in two layers: an INI file read through QSettings, then a map of registered
 * defaults. standard() hands out one store for the process and replaces it when the file's path
 * changes.
 */
#include "QumoDemoDefaults.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include "QumoDemoServiceConfig.h"

QString QumoDemoDefaults::FilePath() { return QumoDemoServiceConfig::ConfigDir() + "/qumo-demo.conf"; }

QumoDemoDefaults& QumoDemoDefaults::standard() {
  static std::unique_ptr<QumoDemoDefaults> store;
  const QString path = FilePath();
  if (!store || store->path_ != path) {
    // Registered defaults exist only in memory, so they are carried over to the new store.
    std::map<QString, QVariant> registered = store ? store->registered_ : std::map<QString, QVariant>{};
    // Destroys the earlier store: a reference from a former call must not be used after the path
    // has changed.
    store.reset(new QumoDemoDefaults(path));
    store->registered_ = std::move(registered);
  }
  return *store;
}

QumoDemoDefaults::QumoDemoDefaults(const QString& path)
    : path_(path), settings_(std::make_unique<QSettings>(path, QSettings::IniFormat)) {}

QumoDemoDefaults::~QumoDemoDefaults() = default;

void QumoDemoDefaults::registerDefaults(const std::map<QString, QVariant>& defaults) {
  for (const auto& [key, value] : defaults) registered_[key] = value;
}

QVariant QumoDemoDefaults::value(const QString& key) const {
  if (settings_->contains(key)) return settings_->value(key);
  auto it = registered_.find(key);
  return it == registered_.end() ? QVariant() : it->second;
}

int64_t QumoDemoDefaults::integerForKey(const QString& key) const {
  bool ok = false;
  const qint64 number = value(key).toLongLong(&ok);
  // A missing key and text that is no number, such as "abc", both give 0, just like a stored 0.
  return ok ? number : 0;
}

void QumoDemoDefaults::setValue(const QString& key, const QVariant& value) { settings_->setValue(key, value); }

bool QumoDemoDefaults::contains(const QString& key) const { return settings_->contains(key); }

bool QumoDemoDefaults::synchronize() {
  QDir().mkpath(QFileInfo(path_).absolutePath());
  settings_->sync();
  return settings_->status() == QSettings::NoError;
}
