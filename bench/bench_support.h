#pragma once

// Pieces shared by the benchmark programs.

#include "records/record_metadata.h"

#include <QString>

#include <memory>

// `count` parameters named param0, param1, ...
inline void addNumberedParameters(Spectrometer::RecordMetadata &metadata, int count)
{
    for (int i = 0; i < count; ++i) {
        auto parameter = std::make_shared<Spectrometer::SystemVariable>();
        parameter->name = QStringLiteral("param%1").arg(i);
        parameter->index = i;
        metadata.parameters.append(parameter);
    }
}
