// The simulated bus's cards in process memory or in a shared-memory segment.
#include "sim/shared_bus.h"

#include "claim.h"
#include "sim/claim_note.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <type_traits>

namespace korvan::sim {
namespace {

constexpr int kSpins = 200;  // tries before sleeping on a held lock

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

std::string quoted(const std::string &name) { return "'" + name + "'"; }

Outcome system_failure(const std::string &what, const std::string &path, int err) {
    int32_t status = err == EACCES || err == EPERM ? KORVAN_E_ACCESS : KORVAN_E_IO;
    return fail(status, what, "simulated SLX bus: " + path + ": " + std::strerror(err));
}

// Everything but the lock and the magic: cards fresh as after power-up.
void fill(Segment &seg, const SimSettings &s) {
    seg.layout = kLayout;
    seg.size = sizeof(Segment);
    std::string text = card_settings_text(s);
    std::memcpy(seg.settings, text.c_str(), std::min(text.size() + 1, sizeof seg.settings));
    seg.settings[sizeof seg.settings - 1] = '\0';
    Card card(s.card);
    for (size_t i = 0; i < s.slots.size(); ++i) {
        seg.card_of_slot[s.slots[i]] = uint16_t(i + 1);
        seg.cards[i].copy[0] = card.state();
        seg.cards[i].current.store(0);
    }
}

// A robust lock: a holder that dies leaves it to the next, who finds the
// cards whole (each exchange switches to its new state in one store).
bool init_lock(pthread_mutex_t &m) {
    pthread_mutexattr_t a;
    if (pthread_mutexattr_init(&a)) return false;
    bool done = !pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED) &&
                !pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST) && !pthread_mutex_init(&m, &a);
    pthread_mutexattr_destroy(&a);
    return done;
}

std::string remedy(const std::string &path) {
    return "remove it with 'tavlo sim remove' (same KORVAN_PORT) or delete " + path;
}

// Creates the segment under a temporary name and links it into place, so
// that its name never shows a half-made bus. Returns the mapping with fd
// open on it, or null with why filled, or null with exists set when another
// process was first.
Segment *create(const SimSettings &s, const std::string &path, int &fd_out, bool &exists, Outcome &why) {
    std::string temp = path + ".new-" + std::to_string(getpid());
    int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        why = system_failure("cannot create the shared simulated bus " + quoted(s.name), temp, errno);
        return nullptr;
    }
    void *map = MAP_FAILED;
    int err = 0;
    if (ftruncate(fd, sizeof(Segment)) != 0)
        err = errno;
    else if ((map = mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) == MAP_FAILED)
        err = errno;
    Segment *seg = map == MAP_FAILED ? nullptr : static_cast<Segment *>(map);
    if (seg) {
        new (seg) Segment{};  // the file starts zeroed; this makes the objects live
        fill(*seg, s);
        if (!init_lock(seg->lock))
            err = EINVAL;
        else
            seg->magic.store(kMagic, std::memory_order_release);
    }
    if (!err && ::link(temp.c_str(), path.c_str()) != 0) err = errno;
    ::unlink(temp.c_str());
    if (!err) {
        fd_out = fd;
        return seg;
    }
    ::close(fd);
    if (seg) munmap(seg, sizeof(Segment));
    if (err == EEXIST)
        exists = true;
    else
        why = system_failure("cannot create the shared simulated bus " + quoted(s.name), path, err);
    return nullptr;
}

// Maps an existing segment after checking that it is one of this layout,
// with fd_out open on it. Null with why filled otherwise; gone is set when
// there is no such file.
Segment *map_existing(const std::string &name, const std::string &path, int &fd_out, bool &gone, Outcome &why) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT)
            gone = true;
        else
            why = system_failure("cannot open the shared simulated bus " + quoted(name), path, errno);
        return nullptr;
    }
    struct stat st {};
    void *map = MAP_FAILED;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        why = system_failure("cannot open the shared simulated bus " + quoted(name), path, err);
        return nullptr;
    }
    if (st.st_uid != geteuid()) {
        // /dev/shm is everyone's: a file of this name that another user made is not ours to use.
        ::close(fd);
        why = fail(KORVAN_E_ACCESS, path + " belongs to another user",
                   "simulated SLX bus: " + path + " is owned by uid " + std::to_string(st.st_uid) + ", not " +
                       std::to_string(geteuid()) + "; delete it (as its owner or root)");
        return nullptr;
    }
    bool fits = S_ISREG(st.st_mode) && st.st_size == off_t(sizeof(Segment));
    if (fits) map = mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int err = errno;
    if (!fits || map == MAP_FAILED) ::close(fd);
    if (fits && map == MAP_FAILED) {
        why = system_failure("cannot map the shared simulated bus " + quoted(name), path, err);
        return nullptr;
    }
    auto *seg = static_cast<Segment *>(map);
    if (fits && seg->magic.load(std::memory_order_acquire) == kMagic && seg->layout == kLayout &&
        seg->size == sizeof(Segment) && std::memchr(seg->settings, 0, sizeof seg->settings) &&
        std::all_of(std::begin(seg->card_of_slot), std::end(seg->card_of_slot),
                    [](uint16_t i) { return i <= std::extent_v<decltype(Segment::cards)>; })) {
        fd_out = fd;
        return seg;
    }
    if (fits) {
        munmap(seg, sizeof(Segment));
        ::close(fd);
    }
    why = fail(KORVAN_E_BAD_CONFIG, path + " is not a shared simulated bus of this adapter's layout",
               "simulated SLX bus: " + path + " holds something else (made by another version?); " + remedy(path));
    return nullptr;
}

// The card settings a segment holds.
bool held_settings(const Segment &seg, const std::string &path, SimSettings &bus, Outcome &why) {
    Outcome ignored;
    if (parse_settings(seg.settings, bus, ignored)) return true;
    why = fail(KORVAN_E_BAD_CONFIG, path + " holds card settings this adapter does not understand",
               "simulated SLX bus: " + path + ": '" + seg.settings + "'; " + remedy(path));
    return false;
}

void take_card_settings(SimSettings &s, const SimSettings &bus) {
    s.slots = bus.slots;
    s.card = bus.card;
    s.version = bus.version;
}

}  // namespace

std::string segment_path(const std::string &name) {
    return "/dev/shm/korvan-sim-" + std::to_string(geteuid()) + "-" + name;
}

Backplane::Backplane(Segment *seg, int fd, std::string label)
    : seg_(seg), fd_(fd), shared_(fd >= 0), label_(std::move(label)) {}

Backplane::~Backplane() {
    if (shared_) {
        munmap(seg_, sizeof(Segment));
        ::close(fd_);
    } else {
        delete seg_;
    }
}

std::unique_ptr<Backplane> Backplane::make_private(const SimSettings &s) {
    auto *seg = new Segment{};
    fill(*seg, s);
    return std::unique_ptr<Backplane>(new Backplane(seg, -1, "private"));
}

std::unique_ptr<Backplane> Backplane::open_shared(SimSettings &s, Outcome &why) {
    const std::string path = segment_path(s.name);
    // Owned by another user's process: refused before a bus of this user's own is made.
    if (Outcome other = note::check(s.name); other.status != KORVAN_OK) {
        why = other;
        return nullptr;
    }
    // Two rounds: a bus removed between our failed create and our open is
    // made again.
    for (int round = 0; round < 2; ++round) {
        bool gone = false, exists = false;
        int fd = -1;
        Segment *seg = map_existing(s.name, path, fd, gone, why);
        if (!seg && !gone) return nullptr;
        if (!seg) seg = create(s, path, fd, exists, why);
        if (!seg && !exists) return nullptr;
        if (!seg) continue;
        std::unique_ptr<Backplane> bus(new Backplane(seg, fd, s.name));
        SimSettings held;
        if (!held_settings(*seg, path, held, why)) return nullptr;
        if (std::string differs = first_difference(s, held); !differs.empty()) {
            why = fail(KORVAN_E_BAD_CONFIG, "shared simulated bus " + quoted(s.name) + " exists with " + differs,
                       "simulated SLX bus: " + path +
                           " was made with other card settings; open it with the same "
                           "card settings or none, or " +
                           remedy(path));
            return nullptr;
        }
        take_card_settings(s, held);
        return bus;
    }
    why = fail(KORVAN_E_IO, "cannot open the shared simulated bus " + quoted(s.name),
               "simulated SLX bus: " + path + " keeps appearing and disappearing");
    return nullptr;
}

std::unique_ptr<Backplane> Backplane::attach_shared(const std::string &name, SimSettings &settings, Outcome &why) {
    const std::string path = segment_path(name);
    bool gone = false;
    int fd = -1;
    Segment *seg = map_existing(name, path, fd, gone, why);
    if (gone)
        why = fail(KORVAN_E_NO_BUS, "no shared simulated bus " + quoted(name),
                   "simulated SLX bus: " + path + " does not exist");
    if (!seg) return nullptr;
    std::unique_ptr<Backplane> bus(new Backplane(seg, fd, name));
    SimSettings held;
    if (!held_settings(*seg, path, held, why)) return nullptr;
    settings = held;
    settings.shared = true;
    settings.name = name;
    return bus;
}

Outcome Backplane::check_claim() const {
    if (!shared_) return ok();
    Outcome mine =
        claim::check(fd_, claim::real_lock_call, "shared simulated bus " + quoted(label_), segment_path(label_));
    return mine.status != KORVAN_OK ? mine : note::check(label_);
}

Outcome Backplane::claim() const {
    if (!shared_) return ok();
    // An open of its own, the very file mapped here (even if the name has
    // gone meanwhile): the claim outlives this mapping.
    const std::string path = segment_path(label_);
    if (Outcome other = note::check(label_); other.status != KORVAN_OK) return other;
    int fd = ::open(("/proc/self/fd/" + std::to_string(fd_)).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return system_failure("cannot claim the shared simulated bus " + quoted(label_), path, errno);
    Outcome o = claim::keep(fd, claim::real_lock_call, ::close, "shared simulated bus " + quoted(label_), path);
    if (o.status == KORVAN_OK) note::publish(label_);
    return o;
}

Outcome Backplane::lock() {
    if (!shared_) return ok();
    // Exchanges are short: try for a moment before sleeping in the kernel,
    // which keeps two busy processes from handing the lock over by system
    // calls.
    int r = EBUSY;
    for (int i = 0; i < kSpins && r == EBUSY; ++i) {
        r = pthread_mutex_trylock(&seg_->lock);
        if (r == EBUSY) cpu_relax();
    }
    if (r == EBUSY) r = pthread_mutex_lock(&seg_->lock);
    // Its holder died. The cards are whole (see StoredCard): carry on.
    if (r == EOWNERDEAD) r = pthread_mutex_consistent(&seg_->lock);
    if (r == 0) return ok();
    return fail(KORVAN_E_IO, "the shared simulated bus's lock failed",
                "simulated SLX bus: " + segment_path(label_) + ": lock: " + std::strerror(r) + "; " +
                    remedy(segment_path(label_)));
}

void Backplane::unlock() {
    if (shared_) pthread_mutex_unlock(&seg_->lock);
}

void Backplane::commit(StoredCard &c, const Card &card) {
    uint32_t next = (c.current.load(std::memory_order_relaxed) & 1u) ^ 1u;
    c.copy[next] = card.state();
    c.current.store(next, std::memory_order_release);
}

Outcome Backplane::restart_all(Card &card) {
    if (Outcome o = lock(); o.status != KORVAN_OK) return o;
    for (uint16_t index : seg_->card_of_slot) {
        if (!index) continue;
        card.restart();
        commit(seg_->cards[index - 1], card);
    }
    unlock();
    return ok();
}

Outcome Backplane::set_temperature(const SimSettings &s) {
    std::string text = card_settings_text(s);
    if (text.size() >= sizeof seg_->settings)
        return fail(KORVAN_E_BAD_CONFIG, "card settings too long", "simulated SLX bus: " + text);
    if (Outcome o = lock(); o.status != KORVAN_OK) return o;
    std::memcpy(seg_->settings, text.c_str(), text.size() + 1);
    Card card(s.card);
    for (uint16_t index : seg_->card_of_slot) {
        if (!index) continue;
        StoredCard &c = seg_->cards[index - 1];
        card.load(c.copy[c.current.load(std::memory_order_relaxed) & 1u]);
        card.set_temperature(s.card.temp_centikelvin);
        commit(c, card);
    }
    unlock();
    return ok();
}

}  // namespace korvan::sim
