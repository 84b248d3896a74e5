/*
 * Fills LauncherValues from the build's built-in macros; highSpeed keeps its default of "2".
 */
#include "launcher/launcher_values.h"

#include "trx/built_in_values.h"

LauncherValues BuiltInLauncherValues() {
  LauncherValues values;
  values.gameId = TRX_BUILT_IN_GAME_ID;
  values.title = TRX_BUILT_IN_GAME_TITLE;
  values.fileListUrl = TRX_BUILT_IN_FILE_LIST_URL;
  values.skinUrl = TRX_BUILT_IN_SKIN_URL;
  return values;
}
