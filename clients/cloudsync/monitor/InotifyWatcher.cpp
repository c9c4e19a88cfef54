/*
 * Watches a folder tree with Linux inotify on a thread of its own and calls the owner's callback
 * once for each burst of changes. start() creates a wake-up pipe, starts the thread and blocks
 * until the first watches are placed. stop() writes to the pipe so that the thread's select()
 * returns, then joins the thread. The thread walks the tree through addWatches, which keeps three
 * indexes in step: m_watchList by descriptor, m_watchesByPath by path and descriptor, and
 * m_watchedFolders by device and inode. Events add or drop watches as folders come and go, and a
 * queue overflow rewatches the whole tree; watchCap bounds how many watches are placed.
 */
#include "InotifyWatcher.h"

#include <Poco/NumberFormatter.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Nuvaro {
namespace Sync {

namespace {

std::string number(long value) {
    return Poco::NumberFormatter::format(value);
}

// stop(), start() and run() close the same slots, so the slot is set to -1 and a second call on it
// does nothing.
void closeOnce(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Example: "/a/b" and "/a/b/c" are below "/a/b", but "/a/bc" is not, because the character after
// the prefix must be '/'.
bool below(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

} // namespace

// Nothing is opened here; start() creates the pipe and the thread. m_ready resets itself, so one
// set() releases one wait().
InotifyWatcher::InotifyWatcher(const std::string& root, const Options& options, std::function<void()> onChange)
    : m_root(root),
      m_options(options),
      m_onChange(std::move(onChange)),
      m_log(Poco::Logger::get(options.logger)),
      m_syncLog(Poco::Logger::get("Sync")),
      m_thread("Sync"),
      m_ready(Poco::Event::EVENT_AUTORESET) {}

InotifyWatcher::~InotifyWatcher() {
    // A destructor must not throw, so any error from stop() is dropped.
    try {
        stop();
    } catch (...) {
    }
}

bool InotifyWatcher::start() {
    std::lock_guard<std::mutex> lock(m_lifecycleMutex);
    // m_stop is not cleared anywhere in this file, so once stop() has run the watcher cannot be
    // started again.
    if (m_started || m_stop.load())
        return false;
    m_log.trace(m_options.startText + m_root);
    if (::pipe2(m_pipe, O_CLOEXEC) != 0) {
        m_log.error(m_options.pipeFailedText);
        // Both ends are left at -1 so that closeOnce and stop() skip them.
        m_pipe[0] = m_pipe[1] = -1;
        return false;
    }
    try {
        m_thread.start(*this);
    } catch (const std::exception& e) {
        m_log.error(std::string("start Exception caught : ") + e.what());
        closeOnce(m_pipe[0]);
        closeOnce(m_pipe[1]);
        return false;
    }
    m_started = true;
    // Released either by process() after the first walk or by run() when process() returned early.
    // The lifecycle lock is held meanwhile, so a concurrent stop() waits until start() returns.
    m_ready.wait();
    return true;
}

void InotifyWatcher::stop() {
    std::lock_guard<std::mutex> lock(m_lifecycleMutex);
    // Set before the started check, so a stop() that comes before start() still blocks a later
    // start().
    m_stop = true;
    if (!m_started)
        return;
    m_syncLog.trace(m_options.shutdownText);
    if (m_pipe[1] >= 0) {
        // The thread only needs the pipe to become readable; a full pipe
        // (never the case here) would be readable as well.
        ssize_t written = ::write(m_pipe[1], "shutdown", 8);
        (void)written;
    }
    // The thread is joined before the pipe is closed, so select() never sees a closed descriptor.
    m_thread.join();
    closeOnce(m_pipe[0]);
    closeOnce(m_pipe[1]);
    m_started = false;
    m_syncLog.trace(m_options.exitedText);
}

// Thread body; it catches anything process() throws so that the cleanup below and the final
// m_ready.set() still run.
void InotifyWatcher::run() {
    try {
        process();
    } catch (const std::exception& e) {
        m_log.error(std::string("process") + " Exception [" + e.what() + "] caught ");
    } catch (...) {
        m_log.error(std::string("process") + " unknown exception caught ");
    }
    // However the loop ended, nothing stays watched or open.
    if (m_fd >= 0) {
        m_watchList.clear();
        m_watchesByPath.clear();
        m_watchedFolders.clear();
        closeOnce(m_fd);
    }
    // The tree is no longer covered, so the state reads as zero watches and not complete.
    m_watchCount = 0;
    m_complete = false;
    // When the loop ended before its watches were placed, start() still
    // waits for this.
    m_ready.set();
}

void InotifyWatcher::process() {
    m_log.trace("FS Linux Monitor process starting");
    // If inotify cannot be created, the function returns at once and run() releases start().
    m_fd = ::inotify_init1(IN_CLOEXEC);
    if (m_fd < 0) {
        m_log.error("inotify init failed with errno " + number(errno));
        return;
    }
    watchTree();
    m_ready.set();

    while (!m_stop.load()) {
        // A negative timeout blocks until an event arrives or stop() writes to the pipe.
        WaitResult ready = waitForEvents(-1);
        // A failing select() sleeps 100 ms so that the loop does not spin.
        if (ready == WAIT_FAILED)
            Poco::Thread::sleep(100);
        // A timeout (also an interrupted select) or a wake-up goes back to the m_stop test.
        if (ready != WAIT_EVENTS)
            continue;
        Findings findings;
        readEvents(findings);
        if (!findings.changed)
            continue;
        // Gather the rest of the burst before telling the owner once.
        const Poco::Clock began = monotonicNow(m_options.clock);
        while (!m_stop.load()) {
            // The elapsed value is divided by 1000 to compare with the millisecond options.
            // Example: with settleMs 500 and maxSettleMs 5000, after 4800 ms left is 200, so the
            // wait is 200. A quiet gap ends the burst, and no burst goes past maxSettleMs.
            long left = m_options.maxSettleMs - static_cast<long>(monotonicSince(began, m_options.clock) / 1000);
            long wait = left < m_options.settleMs ? left : m_options.settleMs;
            if (wait <= 0 || waitForEvents(wait) != WAIT_EVENTS)
                break;
            readEvents(findings);
        }
        // A stop during the burst skips the callback.
        if (m_stop.load())
            break;
        // An overflow means events were lost and the indexes may be stale, so every watch is
        // dropped and the tree is walked again.
        if (findings.overflow) {
            removeWatches();
            watchTree();
        }
        // The callback runs on the watcher thread.
        m_onChange();
    }
    removeWatches();
    closeOnce(m_fd);
}

InotifyWatcher::WaitResult InotifyWatcher::waitForEvents(long timeoutMs) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(m_fd, &readable);
    FD_SET(m_pipe[0], &readable);
    // select() needs one more than the highest descriptor in either set.
    int highest = m_fd > m_pipe[0] ? m_fd : m_pipe[0];
    timeval timeout{};
    timeval* limit = nullptr;
    // Example: 1500 ms becomes 1 s and 500000 µs.
    if (timeoutMs >= 0) {
        timeout.tv_sec = timeoutMs / 1000;
        timeout.tv_usec = (timeoutMs % 1000) * 1000;
        limit = &timeout;
    }
    int result = ::select(highest + 1, &readable, nullptr, nullptr, limit);
    if (result < 0) {
        if (errno == EINTR)
            return WAIT_TIMEOUT;
        m_syncLog.trace("iNotify: doSelect failed with errno " + number(errno));
        return WAIT_FAILED;
    }
    // The pipe is checked first, so a shutdown wins even when inotify events are pending.
    if (FD_ISSET(m_pipe[0], &readable)) {
        m_syncLog.trace("iNotify: doselect time to die");
        return WAIT_WOKEN;
    }
    return FD_ISSET(m_fd, &readable) ? WAIT_EVENTS : WAIT_TIMEOUT;
}

void InotifyWatcher::readEvents(Findings& findings) {
    // The buffer is aligned so that each inotify_event header can be read in place.
    alignas(struct inotify_event) char buffer[READ_BUFFER_SIZE];
    ssize_t length = ::read(m_fd, buffer, sizeof buffer);
    if (length < 0) {
        if (errno == EINTR)
            m_syncLog.trace("iNotify: EINTR. Ignoring");
        else
            m_syncLog.error("iNotify: read call failed with errno " + number(errno));
        return;
    }
    if (length == 0) {
        m_syncLog.error("read call failed because buffer supplied is too small");
        return;
    }
    // The loop stops when fewer bytes than one header remain; each step skips the header plus the
    // name bytes of length len.
    for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        // The kernel pads the name with NULs up to len, so the name is cut at the first NUL.
        std::string name = event->len > 0 ? std::string(event->name, ::strnlen(event->name, event->len)) : "";
        handleEvent(event->wd, event->mask, name, findings);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
}

void InotifyWatcher::handleEvent(int wd, unsigned mask, const std::string& name, Findings& findings) {
    if (m_syncLog.trace())
        m_syncLog.trace("iNotify: changed: " + name + " WD: " + number(wd) + " Mask: 0x" +
                        Poco::NumberFormatter::formatHex(mask));
    // An overflow carries no usable descriptor, so it only flags the rescan.
    if (mask & IN_Q_OVERFLOW) {
        m_syncLog.trace("iNotify: Event queue overflow, watching again and asking for a scan");
        findings.overflow = true;
        findings.changed = true;
        return;
    }
    // The kernel has dropped this watch (folder removed, or inotify_rm_watch), so it leaves the
    // indexes without counting as a change.
    if (mask & IN_IGNORED) {
        forget(wd);
        return;
    }
    findings.changed = true;
    auto watched = m_watchList.find(wd);
    // Only events for subfolders under a known watch change the watch set; everything else only
    // marks the change.
    if (!(mask & IN_ISDIR) || name.empty() || watched == m_watchList.end())
        return;
    std::string folder = watched->second.path + "/" + name;
    if (mask & (IN_CREATE | IN_MOVED_TO)) {
        m_syncLog.trace("iNotify: Directory changed, watching " + folder);
        addWatches(folder);
        logWatching();
    } else if (mask & (IN_DELETE | IN_MOVED_FROM)) {
        m_syncLog.trace("iNotify: Directory changed, no longer watching " + folder);
        removeWatchesBelow(folder);
        logWatching();
    }
}

void InotifyWatcher::watchTree() {
    // The cap is recomputed on each full walk: at start and after an overflow.
    m_cap = watchCap();
    m_unwatchedCount = 0;
    // The walk starts as complete; failures clear the flag, and so does a root that could not be
    // watched.
    m_complete = true;
    addWatches(m_root);
    if (m_watchList.empty())
        m_complete = false;
    logWatching();
}

void InotifyWatcher::addWatches(const std::string& path) {
    // The walk uses an explicit stack, so deep trees do not recurse.
    std::vector<std::string> pending{path};
    // Folders this call met without watching them (so a folder reached
    // twice, through a bind mount, is counted and walked once).
    std::set<std::pair<dev_t, ino_t>> unwatched;
    while (!pending.empty() && !m_stop.load()) {
        std::string folder = pending.back();
        pending.pop_back();
        // Only the root may be a link (the user may keep the whole tree
        // elsewhere); a link inside the tree is never followed.
        const bool isRoot = folder == m_root;
        struct stat status;
        // lstat makes a link inside the tree fail S_ISDIR, so links are skipped; for the root,
        // stat follows the link.
        if ((isRoot ? ::stat(folder.c_str(), &status) : ::lstat(folder.c_str(), &status)) != 0 ||
            !S_ISDIR(status.st_mode)) {
            m_syncLog.trace("addWatches: error listing children for : " + folder);
            continue;
        }
        std::pair<dev_t, ino_t> identity(status.st_dev, status.st_ino);
        // A folder already met by device and inode is not walked again.
        if (m_watchedFolders.count(identity) != 0 || unwatched.count(identity) != 0)
            continue;
        int wd = -1;
        // Preset to ENOSPC, so hitting the cap takes the same branch as the kernel's limit; errno
        // is read straight after the call.
        int error = ENOSPC;
        // A cap of 0 means no cap.
        if (m_cap == 0 || m_watchList.size() < m_cap) {
            wd = ::inotify_add_watch(m_fd, folder.c_str(), WATCH_MASK | (isRoot ? 0u : IN_DONT_FOLLOW));
            error = errno;
        }
        // No continue here: an unwatched folder is still listed, so its subfolders are counted in
        // m_unwatchedCount too.
        if (wd < 0 && error == ENOSPC) {
            // Left unwatched for the limit; its subfolders are counted too.
            watchLimitReached(error);
            unwatched.insert(identity);
            ++m_unwatchedCount;
        } else if (wd < 0) {
            // ENOENT means the folder vanished after it was listed; it is skipped without clearing
            // m_complete, and its children are not walked.
            if (error != ENOENT) {
                // The folder stays unwatched: only a scan can see its changes.
                m_complete = false;
                m_syncLog.error("addWatches: failed with errno " + number(error) + " for " + folder);
            }
            continue;
        } else if (m_watchList.emplace(wd, Watch{folder, identity}).second) {
            // The kernel hands out one descriptor per folder; the first path
            // kept.
            m_watchedFolders.insert(identity);
            m_watchesByPath.emplace(folder, wd);
        }
        m_watchCount = m_watchList.size();

        DIR* dir = ::opendir(folder.c_str());
        if (!dir) {
            m_syncLog.trace("addWatches: error listing children for : " + folder);
            continue;
        }
        while (struct dirent* entry = ::readdir(dir)) {
            std::string child = entry->d_name;
            if (child == "." || child == "..")
                continue;
            // Some filesystems report DT_UNKNOWN, so those entries are queued too; the lstat check
            // above drops non-folders.
            if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN)
                pending.push_back(folder + "/" + child);
        }
        ::closedir(dir);
    }
}

void InotifyWatcher::watchLimitReached(int error) {
    m_complete = false;
    // m_limitLogged is not reset in this file, so the error is logged once per object and later
    // hits are logged only as trace.
    if (m_limitLogged) {
        m_syncLog.trace("addWatches: watch limit reached, folder left unwatched");
        return;
    }
    m_limitLogged = true;
    m_syncLog.error("addWatches: Possible watch limit reached. failed with errno " + number(error));
}

void InotifyWatcher::removeWatchesBelow(const std::string& path) {
    // The folder's own watches, then the run of "path/..." (names such as
    // "path x" sort between the two and are never looked at).
    auto removeRun = [this](const std::string& from, const std::function<bool(const std::string&)>& inRun) {
        // m_watchesByPath is ordered by (path, descriptor), so pairing with INT_MIN gives the
        // first entry for from. Example: removing "/r/a" takes "/r/a" in the first run; the second
        // run starts at "/r/a/", takes "/r/a/b", and stops at the first path that is not below
        // "/r/a".
        auto it = m_watchesByPath.lower_bound(std::make_pair(from, INT_MIN));
        while (it != m_watchesByPath.end() && inRun(it->first)) {
            auto watched = m_watchList.find(it->second);
            if (watched != m_watchList.end()) {
                ::inotify_rm_watch(m_fd, watched->first);
                m_watchedFolders.erase(watched->second.identity);
                m_watchList.erase(watched);
            }
            it = m_watchesByPath.erase(it);
        }
    };
    removeRun(path, [&path](const std::string& watched) { return watched == path; });
    removeRun(path + "/", [&path](const std::string& watched) { return below(watched, path); });
    m_watchCount = m_watchList.size();
}

void InotifyWatcher::removeWatches() {
    // The IN_IGNORED events that follow find empty indexes in forget().
    for (const auto& watch : m_watchList)
        ::inotify_rm_watch(m_fd, watch.first);
    m_watchList.clear();
    m_watchesByPath.clear();
    m_watchedFolders.clear();
    m_watchCount = 0;
}

// Drops a watch the kernel has already removed from all three indexes; unknown descriptors are
// ignored.
void InotifyWatcher::forget(int wd) {
    auto found = m_watchList.find(wd);
    if (found == m_watchList.end())
        return;
    m_watchedFolders.erase(found->second.identity);
    m_watchesByPath.erase(std::make_pair(found->second.path, wd));
    m_watchList.erase(found);
    m_watchCount = m_watchList.size();
}

std::size_t InotifyWatcher::watchCap() const {
    // A nonzero maxWatches overrides everything. A percent of 100 or more, an unreadable limit
    // file or a limit of 0 give 0, meaning no cap.
    if (m_options.maxWatches != 0)
        return m_options.maxWatches;
    if (m_options.freeWatchesPercent >= 100)
        return 0;
    unsigned long long limit = 0;
    std::ifstream file(m_options.maxUserWatchesFile);
    if (!(file >> limit) || limit == 0)
        return 0;
    const unsigned long long inUse =
        m_options.countWatchesInUse ? m_options.countWatchesInUse() : watchesInUse();
    const unsigned long long free = limit > inUse ? limit - inUse : 0;
    // Split as hundreds and remainder so that free * percent cannot overflow. Example: limit 8192,
    // 192 in use, 50 percent gives free 8000 and cap 80*50 + 0 = 4000.
    const unsigned long long cap = free / 100 * m_options.freeWatchesPercent +
                                   free % 100 * m_options.freeWatchesPercent / 100;
    m_syncLog.trace("addWatches: " + number(static_cast<long>(inUse)) + " of " + number(static_cast<long>(limit)) +
                    " watches in use, watching at most " + number(static_cast<long>(cap > 0 ? cap : 1)) +
                    " folders");
    // The cap is raised to at least 1, so a computed 0 is not read as no cap.
    return cap > 0 ? static_cast<std::size_t>(cap) : 1;
}

// Adds up the watches of every process owned by the effective user, because the kernel limit read
// in watchCap is per user; returns 0 if /proc cannot be opened.
std::size_t InotifyWatcher::watchesInUse() {
    const uid_t user = ::geteuid();
    std::size_t total = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return 0;
    while (struct dirent* process = ::readdir(proc)) {
        // Only entries whose name starts with 1–9 are process folders.
        if (process->d_name[0] < '1' || process->d_name[0] > '9')
            continue;
        const std::string base = std::string("/proc/") + process->d_name;
        struct stat owner;
        if (::stat(base.c_str(), &owner) != 0 || owner.st_uid != user)
            continue;
        total += watchesOfProcess(base);
    }
    ::closedir(proc);
    return total;
}

std::size_t InotifyWatcher::watchesOfProcess(const std::string& processFolder) {
    // Every inotify descriptor lists one "inotify wd:" line per watch in its
    // fdinfo.
    std::size_t total = 0;
    DIR* fds = ::opendir((processFolder + "/fd").c_str());
    if (!fds)
        return 0;
    while (struct dirent* fd = ::readdir(fds)) {
        if (fd->d_name[0] == '.')
            continue;
        char target[64];
        const std::string link = processFolder + "/fd/" + fd->d_name;
        // 64 bytes hold "anon_inode:inotify"; a longer target is cut short and never matches.
        ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0)
            continue;
        target[length] = '\0';
        if (std::strcmp(target, "anon_inode:inotify") != 0)
            continue;
        // Each line starting "inotify wd:" is one watch; a process whose fd folder cannot be
        // opened adds 0.
        std::ifstream info(processFolder + "/fdinfo/" + fd->d_name);
        std::string line;
        while (std::getline(info, line))
            if (line.compare(0, 11, "inotify wd:") == 0)
                ++total;
    }
    ::closedir(fds);
    return total;
}

void InotifyWatcher::logWatching() {
    m_log.trace("Watching: " + number(static_cast<long>(m_watchList.size())) + " folders for changes");
}

} // namespace Sync
} // namespace Nuvaro
