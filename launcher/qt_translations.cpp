#include "launcher/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

bool InstallKoreanQtTranslations() {
  // Every text of the launcher is Korean whatever the desktop's language, so Qt's are too.
  static QTranslator* const translator = [] {
    auto* t = new QTranslator(QCoreApplication::instance());
    const bool loaded = t->load(QLocale(QLocale::Korean, QLocale::SouthKorea), QStringLiteral("qtbase"),
                                QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    if (!loaded || !QCoreApplication::installTranslator(t)) {
      delete t;
      return static_cast<QTranslator*>(nullptr);
    }
    return t;
  }();
  return translator != nullptr;
}
