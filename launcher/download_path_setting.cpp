// The remembered download folder lives in the user's own settings, never in a system-wide place a
// normal user cannot write.
#include <QSettings>
#include <QString>

#include "launcher/download_helper.h"

bool CDownloadHelper::SaveDownloadPath(const std::string& valueName, const std::string& folder) {
  QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Tovrel Inc."),
                     QStringLiteral("DownloadPath"));
  settings.setValue(QString::fromStdString(valueName), QString::fromStdString(folder));
  settings.sync();
  return settings.status() == QSettings::NoError;
}
