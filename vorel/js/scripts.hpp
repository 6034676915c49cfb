// The scripts the shell places in its pages.
//
// Two user scripts run at document start in every top-level page, never in
// frames:
//  - the page interface, in the page's own script world: `window.__VOREL__`
//    (core.invoke, event.listen/unlisten/emit, window.getCurrentWindow,
//    dialog.open, app) and the drag regions (`data-vorel-drag-region`);
//  - the message bridge, in a private script world that is the only world
//    where the native message handler exists. The page interface hands each
//    call to it through a DOM event on `window` (texts only cross between
//    worlds) and gets the answer back the same way.
// Frames run in the page world of their own documents: they get neither the
// interface nor a way to reach the handler. A frame of the page's own origin
// can still reach the page's objects (`parent.__VOREL__`, events on
// `parent`), so a page frames anything it does not trust with its commands
// from another origin: "<name>.localhost" serves the same files (see
// vorel/bridge/asset_response.hpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorel::js {

// The message handler's name and the private world it lives in.
inline constexpr const char* kHandlerName = "vorel";
inline constexpr const char* kBridgeWorld = "vorel-bridge";

// The page interface for a page in the window `window_label`; `extensions`
// are plugin scripts appended after it (each runs only when `__VOREL__`
// exists).
std::string page_api(std::string_view window_label, const std::vector<std::string>& extensions);

// The message bridge.
const std::string& bridge();

// A script that hands a JSON array of [name, payload] pairs to the page's
// listeners, in order.
std::string dispatch_events(std::string_view events_json_array);
// That script is kDispatchEventsCall, the array, then kDispatchEventsEnd
// (for a caller that writes the array in place).
inline constexpr std::string_view kDispatchEventsCall = "window.__VOREL_INTERNALS__ && window.__VOREL_INTERNALS__.dispatch(";
inline constexpr std::string_view kDispatchEventsEnd = ");void 0;";

}  // namespace vorel::js
