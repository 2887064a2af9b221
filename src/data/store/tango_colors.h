/*
 * Defines shared opaque colours as red, green and blue values from 0 to 255. Within each family
 * that has several entries, the number rises from the lightest shade to the darkest. As inline
 * variables they can be included in many source files and still be one object each.
 */
#pragma once

// The colours of the Tango icon palette that the windows, plots and icons share.

#include <QColor>

inline const QColor tangoButter1{252, 233, 79};
inline const QColor tangoButter2{237, 212, 0};
inline const QColor tangoButter3{196, 160, 0};
inline const QColor tangoChameleon1{138, 226, 52};
inline const QColor tangoChameleon2{115, 210, 22};
inline const QColor tangoChameleon3{78, 154, 6};
inline const QColor tangoOrange1{252, 175, 62};
inline const QColor tangoOrange2{245, 121, 0};
inline const QColor tangoOrange3{206, 92, 0};
inline const QColor tangoChocolate1{233, 185, 110};
inline const QColor tangoChocolate2{193, 125, 17};
inline const QColor tangoChocolate3{143, 89, 2};
inline const QColor tangoSkyBlue1{114, 159, 207};
inline const QColor tangoSkyBlue2{52, 101, 164};
inline const QColor tangoSkyBlue3{32, 74, 135};
inline const QColor tangoPlum1{173, 127, 168};
inline const QColor tangoPlum2{117, 80, 123};
inline const QColor tangoPlum3{92, 53, 102};
inline const QColor tangoScarletRed1{239, 41, 41};
inline const QColor tangoScarletRed2{204, 0, 0};
inline const QColor tangoScarletRed3{164, 0, 0};
// The only shade of its family here, a near-white grey.
inline const QColor tangoAluminium1{238, 238, 236};
