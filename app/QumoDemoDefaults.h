// The demo's user defaults: integer and text values in its own settings file,
// $XDG_CONFIG_HOME/qumo/qumo-demo.conf (written to a temporary file and
// renamed). Registered defaults are held in memory and answer for keys the
// file lacks; they are never written.
#pragma once

#include <QString>
#include <QVariant>
#include <map>
#include <memory>

class QSettings;

class QumoDemoDefaults {
 public:
  // The store of the current settings file; made again when the file's
  // location has changed (tests move XDG_CONFIG_HOME).
  static QumoDemoDefaults& standard();
  static QString FilePath();

  void registerDefaults(const std::map<QString, QVariant>& defaults);
  // The stored value, else the registered default, else an invalid value.
  QVariant value(const QString& key) const;
  int64_t integerForKey(const QString& key) const;
  void setValue(const QString& key, const QVariant& value);
  bool contains(const QString& key) const;
  // Writes what was set to disk; false when it could not.
  bool synchronize();

  ~QumoDemoDefaults();

 private:
  explicit QumoDemoDefaults(const QString& path);
  QString path_;
  std::unique_ptr<QSettings> settings_;
  std::map<QString, QVariant> registered_;
};
