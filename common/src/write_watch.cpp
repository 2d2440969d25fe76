// The process's one watcher of writes.
#include "tavlo_common/write_watch.h"

#include <utility>

namespace tavlo::common::watch {
namespace {

// A function-local static exists on first use, whatever the order of static initialisation. It
// stays empty until watch_writes sets it.
std::function<void(const Written &)> &watcher() {
    static std::function<void(const Written &)> w;
    return w;
}

}  // namespace

void watch_writes(std::function<void(const Written &)> w) { watcher() = std::move(w); }

bool watched() { return static_cast<bool>(watcher()); }

void written(const Written &w) {
    // With no watcher set, a write report is dropped.
    if (watcher()) watcher()(w);
}

}  // namespace tavlo::common::watch
