/*
 * Defines the process's one login guessing-delay table.
 */
#include "login_delay.h"

GuessDelay g_loginDelay;
