#pragma once
// TEMPORARY SEAM: the report of a background fetch is being built with the monitor's fetch queries
// in the git layer. Until it lands this carries its shape so the scheduler's fetch slots have a
// type. Delete this file once git/native_monitor.h provides it.
#include "git/snapshot.h"

namespace velto::native_monitor {

struct FetchReport {
    SnapshotPtr snapshot;
    bool fetched = false;
    bool auth_matched = false;
};

}  // namespace velto::native_monitor
