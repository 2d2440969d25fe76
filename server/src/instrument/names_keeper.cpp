// The names file, followed while the server runs.
#include "instrument/names_keeper.h"

#include "tavlo_common/error.h"
#include "tavlo_common/names_file.h"

#include <utility>

namespace tavlo::server {

// Stamps before loading, so an edit made while the file is read differs from the stamp and the
// next refresh reads it again; a bad file leaves the names empty.
NamesKeeper::NamesKeeper(std::string path) : path_(std::move(path)) {
    stamp();
    try {
        names_ = common::load_names(path_);
    } catch (const common::Error &e) {
        problem_ = e;
    }
}

void NamesKeeper::stamp() {
    struct stat st {};
    exists_ = stat(path_.c_str(), &st) == 0;
    if (!exists_) st = {};
    seen_ = st;
}

void NamesKeeper::refresh() {
    struct stat st {};
    bool exists = stat(path_.c_str(), &st) == 0;
    // The file counts as unchanged only if it still exists, or still does not, and its inode, size
    // and modification time to the nanosecond all match.
    if (exists == exists_ &&
        (!exists || (st.st_ino == seen_.st_ino && st.st_size == seen_.st_size &&
                     st.st_mtim.tv_sec == seen_.st_mtim.tv_sec && st.st_mtim.tv_nsec == seen_.st_mtim.tv_nsec)))
        return;
    stamp();
    try {
        names_ = common::load_names(path_);
        // The error is cleared only by a good read; a failed one keeps the last good names.
        problem_.reset();
    } catch (const common::Error &e) {
        problem_ = e;
    }
}

const common::ChannelNames &NamesKeeper::list() {
    refresh();
    return names_;
}

const common::ChannelNames &NamesKeeper::set(common::Kind kind, unsigned channel, std::string_view name) {
    refresh();
    // A file that does not read is never written over.
    if (problem_) throw *problem_;
    names_ = common::change_names(path_, [&](common::ChannelNames &names) { names.set(kind, channel, name); });
    // Stamps after the write, so the server's own change is not read back as an edit.
    stamp();
    return names_;
}

}  // namespace tavlo::server
