#include "launcher/skin_fonts.h"

#include <QFont>
#include <QStringList>

void InstallSkinFontSubstitutes() {
  // fontconfig knows UnDotum as "UnDotum" and "은 돋움", not by the Windows name.
  QFont::insertSubstitutions(QString::fromUtf8("돋움"), {QStringLiteral("UnDotum"), QString::fromUtf8("은 돋움")});
  QFont::insertSubstitutions(QStringLiteral("Verdana"), {QStringLiteral("DejaVu Sans")});
}
