#pragma once

#include <QString>

// The part of `path` below `folder` when the absolute form of `path` starts, case-sensitively,
// with the folder's absolute path and "/"; otherwise `path` as given (not made absolute). Setups
// name their package, inverters and data folder this way so a measurement folder can be moved.
QString relativeToFolder(const QString &folder, const QString &path);
