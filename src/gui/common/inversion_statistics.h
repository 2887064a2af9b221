#pragma once

// How well the inversions of a store fit their measurements: the 10 %, 50 % and 90 % quantiles
// of each spectrum kind's RMS reverse-calculation error, as a text table for the program log.

#include <QString>

class Datastore;

// "Inversion statistics report:\n", a header row and one row per kind with more than 10 spectra
// whose error is known (NaN errors are not counted), ordered by the "file_name" column
// descending. Each cell is padded to its column's width and followed by " | ".
QString inversionStatisticsReport(const Datastore &store);
