#pragma once

// A UI configuration that knows a list of opmodes, for the browser's tests and benchmark.

#include "data/store/ui_info.h"

#include <initializer_list>
#include <memory>

namespace TsbTest {

inline std::shared_ptr<UiInfo> uiInfoWithOpmodes(std::initializer_list<const char *> names)
{
    auto metadata = std::make_shared<Spectrometer::RecordMetadata>();
    for (const char *name : names) {
        Spectrometer::OpmodeInfo opmode;
        opmode.index = metadata->opmodes.size();
        opmode.name = QString::fromLatin1(name);
        metadata->opmodes.append(opmode);
    }
    auto uiInfo = std::make_shared<UiInfo>();
    UiInfo::DataDescription description;
    description.metadata = metadata;
    uiInfo->setDataDescription(description);
    return uiInfo;
}

} // namespace TsbTest
