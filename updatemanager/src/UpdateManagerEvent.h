#pragma once

#include "updatemanager/src/UpdateStatus.h"

namespace Velmora::UpdateManager
{
struct ProductListChangedEvent
{
};

struct ProductChangedEvent
{
    ProductKey product;
};

// progress is the job's fraction (0 to 1) while transferring, and 100.0 once the
// file is verified (finished true).
struct DownloadProgressEvent
{
    ProductKey product;
    double progress = 0.0;
    bool finished = false;
};

struct InstallFinishedEvent
{
    ProductKey product;
    bool success = false;
};
} // namespace Velmora::UpdateManager
