// The lab's channel names as the server keeps them for every program and front end: read from the names file at
// start and again whenever the file changes (the lab edits it by hand), written back whole when a client names a
// channel.
#pragma once

#include "tavlo_common/error.h"
#include "tavlo_common/names.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

namespace tavlo::server {

class NamesKeeper {
public:
    // Reads path (no file: no names). A bad file is problem(): the server serves the board all the same.
    explicit NamesKeeper(std::string path);
    const std::string &path() const { return path_; }

    // The names as last read: re-read first when the file changed. A file that no longer reads leaves the last
    // good list, and its error for problem().
    const common::ChannelNames &list();
    // The file's error since it last read well: the names can be shown, but not changed until it is fixed.
    const std::optional<common::Error> &problem() const { return problem_; }

    // Names the channel (an empty name removes its name) in the file and here. The caller has checked the
    // channel against the board. Throws common::Error (the names' rules, the file's error), nothing changed then.
    const common::ChannelNames &set(common::Kind kind, unsigned channel, std::string_view name);

private:
    void refresh();
    void stamp();

    std::string path_;
    common::ChannelNames names_;
    std::optional<common::Error> problem_;
    // What the file was when last read: a change of any of them reads it again.
    struct stat seen_ {};
    bool exists_ = false;
};

}  // namespace tavlo::server
