// Library: jvd.
//
// The name a form page gives a parameter's field, for the lines that say
// what was not saved. Read from the page's own template: the text of the
// field's <label for=...>, of the element its aria-labelledby names, or its
// aria-label, translated into the request's language. A field of a loop's
// rows ("ip_filter_{$_}") is named with the row's number: "Address or
// network (3)".
//
// Stateless; reads the template files on each call (only pages that refuse
// something call it). Callable from any connection thread.
#pragma once
#include <string>

class HttpRequest;

// The label of key's field on the template page (an appliance path under
// the template root, "/security/http.html"); "" when the page has no field
// for it.
std::string pageFieldLabel(const char* page, const char* key);

// The name for key in a line of req's page: the label on the page being
// posted; else the label its field has on another page of the box, with
// the key after it instead of a row number ("User password (any_pwd)",
// "Address (ipvlan_addr_1)"), since the user posted it from elsewhere (a
// restored parameter file names keys); else the key.
std::string fieldName(HttpRequest* req, const char* key);
