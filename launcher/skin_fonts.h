#pragma once
// The skin names Windows faces ("돋움", "Verdana"); map them to the fonts a Linux desktop has.
// Call once after the QApplication exists and before the fonts are made.
void InstallSkinFontSubstitutes();
