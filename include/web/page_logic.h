// Library: web.
//
// The seam between the HTTP engine and the page logic. The listener makes
// one PageLogic object with the maker it is handed and deletes it when it
// ends; every connection of that listener calls it from its own thread, so
// an implementation guards what it shares.
//
// The engine's contract:
// - admit: a POST whose request head has ended, before any body byte is
//   read or scanned (for an upload, before the part head). True lets the
//   request go on. False means the logic answered itself (a redirect, a
//   refusal): the engine then reads no body, stores no upload, drains at
//   most 64 KiB or 2 s of input and closes.
// - dispatch: the head has ended (for an upload: the part head; for an
//   HTTP/0.9 request: the request line). False ends the connection. For a
//   POST it normally returns true: serve follows once the body is in.
// - serve: the request is complete; the logic answers through the
//   request's writers and sets its state (HttpRequest::respond does the
//   usual kinds). It returns true.
#pragma once

class HttpRequest;

class PageLogic {
public:
    virtual ~PageLogic() = default;
    virtual bool admit(HttpRequest* req) = 0;
    virtual bool dispatch(HttpRequest* req) = 0;
    virtual bool serve(HttpRequest* req) = 0;
};

// Makes the page logic object; null when it cannot.
using PageLogicMaker = PageLogic* (*)();
