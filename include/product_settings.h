// Settings that are fixed for the product rather than configured.
#pragma once

// Salt of the password crypt form; the same for every password.
inline constexpr char kCryptSalt[] = "xw";
