#pragma once
// What the demo's screenshots are taken with: a part of the screen saved as a PNG file.

#include <QRect>
#include <QString>

// Saves what the primary screen shows inside `area`, clipped to the screen, as a PNG file at
// `path`. Returns an empty text on success, else what went wrong.
QString SaveScreenArea(const QRect& area, const QString& path);
