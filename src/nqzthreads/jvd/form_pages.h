// Library: jvd.
//
// The generic configuration form and the maintenance actions.
//
// A form page sends its fields with "action=set"; param_form_page writes
// every field the request may write (HttpRequest::applyFormParams), commits,
// saves and then restarts the device or reloads the network when the
// changed parameters need it. Handlers run in the connection's thread.
#pragma once

class Custom;
class HttpRequest;
struct PageEntry;

// refreshPath := the table path of the request's page, "/index.html" when
// it has none.
void setReturnPage(Custom* logic, HttpRequest* req);

// Commits and saves after fields were accepted: PT_REBOOT restarts
// (restartAction's result), PT_STORED (a saved value changed) sets
// "HeadInfo", PT_NETRESTART sets the return page and posts pmDoHUp to every
// task. A file that could not be written shows that in "ErrMsg" instead of
// "HeadInfo" and restarts nothing (the restart would lose the changes).
// Then reportRefusedFields. Otherwise 1.
int commitForm(HttpRequest* req);

// Sets "ErrMsg" once, one line each: the fields the request may not write
// (HttpRequest::refusedFields), each field whose value its parameter
// refused with the reason (invalidFields), then formErrors; and empties
// those lists. Nothing when all are empty. A form never looks saved whole
// when it was not.
void reportRefusedFields(HttpRequest* req);

// The generic form: with "action=set" the fields are applied, and with at
// least one accepted field, commitForm; else the refusals are reported and 1
// (the template shows the current values).
int param_form_page(HttpRequest* req, PageEntry* page = nullptr);

// Starts the shutdown of the process after 4 s (with the form field "cold"
// it asks for a reboot: exit code 2, refresh after 20 s; else 10 s) and
// answers with the waiting page "The device is restarting.".
int restartAction(HttpRequest* req);

// "/maintenance/restart.cgi", "/maintenance/reset.cgi" (the parameter file
// removed, then the restart) and "/maintenance/setparams.cgi" (a parameter
// file upload: applied, committed and saved; a file without one valid line
// changes nothing and restarts nothing).
int restart_cgi(HttpRequest* req, PageEntry* page);
int reset_cgi(HttpRequest* req, PageEntry* page);
int setparams_cgi(HttpRequest* req, PageEntry* page);
