// The launcher program. Qt gets only the program's name: parameters are accepted and ignored.
#include <QApplication>

#include "launcher/trx_downloader_app.h"

int main(int argc, char** argv) {
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  QApplication application(qtArgc, qtArgv);
  CTRXDownloaderApp app;
  app.InitInstance(argc, argv);
  return 0;
}
