#pragma once

// The viewer's side of exporting: running the exporter over a whole store with a progress
// dialog, and adding the time-series browser's fraction plots to the export dialog.

#include "data/store/datastore.h"

#include "toval/logger.h"

#include <QVariant>

#include <functional>
#include <memory>

class DataExportDialog;
class QWidget;
class DataExporter;
struct ExportSummary;
class UiInfo;

namespace Toval {
class BackgroundJob;
}

// Hands the records to the exporter in order. Before records 0, 100, 200, ... `checkpoint(i)`
// runs; false stops before record i. Returns how many records were handed over.
int exportInSteps(const Datastore::RecordList &records, DataExporter &exporter,
                  const std::function<bool(int)> &checkpoint);

// What an export run wrote, told once its files are closed; `cancelled` when the user stopped
// it before its last record.
using ExportDone = std::function<void(const ExportSummary &summary, bool cancelled)>;

// Starts one export run over every record of the store as they stand now, on a background job:
// an exporter from the described metadata and kinds and the setup, a modal progress dialog
// "Exporting records" that can cancel (logged at level 6), the exporter finished at the end on
// the job's thread, which closes its files (a slow or failing disk never holds the window), and
// `done` with what reached them, unless `parent` has gone meanwhile. The job deletes itself once
// finished and is no child of `parent`: a window closed while the disk does not answer does not
// wait for it. The run logs under `logger`'s name. Without a store the run is refused with a
// warning, no file is touched and no job is made (nullptr).
Toval::BackgroundJob *exportStore(const QVariant &setup, const UiInfo &uiInfo,
                                  const std::shared_ptr<Datastore> &store, Log::Logger &logger,
                                  QWidget *parent = nullptr, ExportDone done = {});

// Appends one field per fraction plot of the browser's saved views (saveViews) to the dialog's
// setup and applies it; without fraction plots the dialog is left as it is. Returns the number
// of fields added.
int appendFieldsFromViews(DataExportDialog &dialog, const QVariant &views);
