#include "ConsoleNotice.h"

#include <mutex>

namespace Nuvaro {
namespace Sync {

namespace {

// Guards the sink and serialises its calls, so that lines raised by two
// threads are printed whole, one after the other.
std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

ConsoleNoticeSink& installedSink() {
    static ConsoleNoticeSink sink;
    return sink;
}

} // namespace

void consoleNotice(const std::string& line) {
    std::lock_guard<std::mutex> lock(sinkMutex());
    if (!installedSink())
        return;
    try {
        installedSink()(line);
    } catch (...) {
        // A console that cannot be written to loses the line, nothing more.
    }
}

void setConsoleNoticeSink(ConsoleNoticeSink sink) {
    std::lock_guard<std::mutex> lock(sinkMutex());
    installedSink() = std::move(sink);
}

std::string unsyncableFolderLine(const std::string& why, bool throughDisk, const std::string& placed) {
    if (throughDisk)
        return why + "; " + placed +
               " is kept through a power cut by flushing its whole disk instead, which takes longer. Give the "
               "folder read permission to avoid that.";
    return why + "; neither can any folder above it on its disk, so " + placed +
           " may not last through a power cut. Give the folder read permission to keep it safe.";
}

} // namespace Sync
} // namespace Nuvaro
