// Library: web.
//
// Which form fields a request may write into parameters
// (HttpRequest::applyFormParams asks this for every key).
//
// The rights are the request's userLevel, decided by the access check
// before any field is applied (every request is the administrator while
// `sessKeys` is off), so a form that turns logins on keeps its rights for
// its later fields. A USB manager writes only the USB port settings its
// port pages show: the families in kUsbManagerFamilies. On a numbered port
// page (number b) only member b is accepted, and for the three key families
// also member b + ports; on any other page, any member. Administrators
// write any key; lower rights (or none) write nothing.
//
// Reads only the definitions of the parameter table; callable from any
// thread.
#pragma once
#include "param_keys.h"

class HttpRequest;

// May a USB manager write key? port: the number of a port page (b >= 1),
// or 0 for a page of every port; ports: the product's USB port count.
bool usbManagerMayWrite(const char* key, int port, int ports);

// May req write the parameter key (with its index, as in the form)?
// Uses req->userLevel, the page row and number.
bool formKeyAllowed(HttpRequest* req, const char* key);
