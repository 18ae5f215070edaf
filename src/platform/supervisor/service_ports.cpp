#include "service_ports.h"

int _httpp = -1;
int _httpsp = -1;
int _ippp = -1;
int _snmpp = -1;
