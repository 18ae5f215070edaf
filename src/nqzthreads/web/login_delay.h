// Library: web.
//
// The login page's guessing delay (guess_delay.h): counted per source and
// account, the account being the rights of the account whose name was
// given (4 administrator, 3 USB manager, 2 user) or 0 for a name that
// names none.
#pragma once
#include "guess_delay.h"

using LoginDelay = GuessDelay;

// The account number of a name that names no account.
constexpr int kLoginNoAccount = 0;

// The process's table, used by the login page.
extern GuessDelay g_loginDelay;
