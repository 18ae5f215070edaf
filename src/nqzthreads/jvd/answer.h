// Library: jvd.
//
// The answering routines every product page handler uses. Each returns a
// handler result (custom.h): descriptor × 256 + state, or -1.
#pragma once

class Custom;
class HttpRequest;
struct PageEntry;

// Answers with the template at path (from the template root, e.g.
// "/index.html"): a pipe carrying the include of path, content type
// "text/html"; BUFFER_READ expands it with the request's page variables.
// -1 (and a line on standard output) when the pipe cannot be made.
int show_page(Custom* custom, HttpRequest* req, const char* path);

// The waiting page "/wait4.html": the refresh target defaults to
// "/start.html" when the handler set none; "DisplayMsg" := message when not
// empty (written as set: escape outside strings in it); "HowLong" := the
// refresh delay.
int wait_page(Custom* custom, HttpRequest* req, const char* message);

// The page "/redirector.html", refreshing to "/start.html": with flag to
// HTTPS on port 443 (delay -3, stored back as 3), else after 1 s.
int redirector(Custom* custom, HttpRequest* req, int flag);

// "/exit.html": ends the live session of the request's "SessKey" cookie,
// forgets the page variables and shows "/index.html".
int exit_page(HttpRequest* req, PageEntry* page);
