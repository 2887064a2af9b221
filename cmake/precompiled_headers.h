// The headers that nearly every source file of a target parses, precompiled once per target when
// TESSARO_PRECOMPILED_HEADERS is on (cmake/PrecompiledHeaders.cmake). Each group only where the
// target can see it: widgets where it links Qt Widgets, the test headers in test programs.

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#if __has_include(<QObject>)
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>
#endif

#if __has_include(<QWidget>)
#include <QWidget>
#endif

#ifdef TESSARO_TEST_DATA_DIR
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>
#endif
