/*
 * Answers a local request for the overlay status of one path. The query's "path" is resolved to a
 * local path. The status comes from gStatusCache when it holds an entry for that path; otherwise
 * it comes from the runner and is cached with the expiry current at that moment. The reply is an
 * XML document, or forbidden when the path is refused.
 */
#include "CoreOverlayStatusRequestHandler.h"

#include "FSAppRunner.h"
#include "FSWebServerWorker.h"
#include "LocalRequest.h"
#include "XmlText.h"

namespace Nuvaro {
namespace Sync {

namespace {

// The work stage: false for the forbidden reply; otherwise true with the
// state in `status`.
bool overlayStatus(Poco::Net::HTTPServerRequest& request, std::string& status) {
    FSAppRunner& runner = LocalRequest::runner();
    std::string path;
    if (!LocalRequest::resolveLocalPath(runner, LocalRequest::queryValue(request, "path"), true, true, path))
        return false;
    Poco::SharedPtr<StatusCache::Entry> cached = gStatusCache.get(path);
    if (cached) {
        status = cached->value();
        return true;
    }
    status = runner.getOverlayForPath(path);
    gStatusCache.add(path, StatusCache::Entry(status, gStatusCacheExpiryMs.load()));
    return true;
}

} // namespace

CoreOverlayStatusRequestHandler::~CoreOverlayStatusRequestHandler() = default;

void CoreOverlayStatusRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                                    Poco::Net::HTTPServerResponse& response) {
    std::string status;
    bool answered = false;
    try {
        answered = overlayStatus(request, status);
    } catch (...) {
        answered = false;
    }
    if (answered)
        LocalRequest::sendXml(response, "<overlays><overlay><status>" + xmlEscapeText(status) +
                                            "</status></overlay></overlays>");
    else
        LocalRequest::sendForbidden(response);
}

} // namespace Sync
} // namespace Nuvaro
