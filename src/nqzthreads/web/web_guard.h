// Library: web.
//
// The state-change rule of the web interface: a request that changes the
// device is accepted only as a POST from the device's own pages. The lists
// of what changes state are data here (form.cpp), in one place.
#pragma once

class HttpRequest;

// The table paths whose request always changes state.
extern const char* const kStateChangePaths[];
// Values of the field "action" that change state.
extern const char* const kStateChangeActions[];
// Field names whose presence changes state.
extern const char* const kStateChangeFields[];
// Field-name beginnings whose presence changes state.
extern const char* const kStateChangePrefixes[];

// True when a request for the table path with the request's form fields
// would change state.
bool changesState(const char* tablePath, HttpRequest* req);

// False when a POST comes from another site: an Origin line that is "null"
// or names another host or port than the Host line as received (a missing
// port is the scheme's default); without Origin, a Referer of another host
// or port; or "Sec-Fetch-Site: cross-site". A request with none of these
// lines passes.
bool sameOrigin(const HttpRequest* req);
