// Library: platform.
// Settings that are fixed for the product rather than configured.
#pragma once

// Salt of the password crypt form; the same for every password.
inline constexpr char kCryptSalt[] = "xw";

// The maker's MAC prefix: the first three bytes of a MAC address typed as
// three values only ("1:2:3"). Locally administered and unicast (first byte
// x2), so it can never collide with a maker's assigned block.
inline constexpr unsigned char kMakerMacPrefix[3] = {0x02, 0x4e, 0x51};

// The maker's subject data of the device's self-signed certificate.
inline constexpr char kMakerCountry[] = "DE";
inline constexpr char kMakerState[] = "NRW";
inline constexpr char kMakerLocality[] = "Bielefeld";
inline constexpr char kMakerOrganisation[] = "Appliance Devices";
inline constexpr char kMakerMail[] = "support@appliance.invalid";
