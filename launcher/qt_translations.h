#pragma once
// Qt's own texts (the standard buttons of message boxes and dialogs) in Korean, as a Korean
// desktop shows them beside the launcher's Korean messages.

// Loads Qt's Korean translations (Debian: qt6-translations-l10n) into the application once.
// False when they are not installed; the standard texts then stay English.
bool InstallKoreanQtTranslations();
