// Shared simulated buses for tests: a name no other test run uses, and its
// segment removed when the test ends, so parallel runs never meet.
#pragma once

#include <unistd.h>

#include <string>

// "t<pid>-<tag>-<n>"; tag of up to 16 letters.
inline std::string UniqueBusName(const std::string &tag) {
    static int n = 0;
    return "t" + std::to_string(getpid()) + "-" + tag + "-" + std::to_string(++n);
}

// Where the adapter keeps the shared bus name.
inline std::string SegmentFile(const std::string &name) {
    return "/dev/shm/korvan-sim-" + std::to_string(geteuid()) + "-" + name;
}

// Where a claimer leaves the note of its claim of the name, for other users.
inline std::string ClaimNoteFile(const std::string &name) { return "/dev/shm/korvan-sim-claimed-" + name; }

// Removes the bus's segment, and the note of a claim a killed holder left, at the end of the scope.
class RemovedAtEnd {
public:
    explicit RemovedAtEnd(std::string name) : path_(SegmentFile(name)), note_(ClaimNoteFile(name)) {}
    ~RemovedAtEnd() {
        unlink(path_.c_str());
        unlink(note_.c_str());
    }
    RemovedAtEnd(const RemovedAtEnd &) = delete;
    RemovedAtEnd &operator=(const RemovedAtEnd &) = delete;

private:
    std::string path_;
    std::string note_;
};
