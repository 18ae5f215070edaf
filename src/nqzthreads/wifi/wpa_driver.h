// Library: wifi.
// The private commands of the Wi-Fi chip's driver that the soft access
// point's P2P group owner relies on, sent through the supplicant's control
// interface as "DRIVER <command>" (the supplicant's driver glue passes them
// on, or answers STOP, START, lib_version, P2P_DISABLE and MACADDR itself).
//
// Locking: none; each call takes a connected control client of the calling
// task and makes one request at a time on it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

class Connection;

// The prefix the control interface carries a driver command under.
constexpr const char* kDriverCommandPrefix = "DRIVER ";
// The longest command (prefix, text and element bytes).
constexpr size_t kDriverCommandMax = 4096;

// One private command: length bytes of command (text, for the element
// command followed by a NUL and bytes). 0 when answered "OK\n"; the
// length of an answer text (LINKSPEED, RSSI, GETBAND, WLS_BATCHING...,
// MACADDR, P2P_DISABLE), copied NUL-terminated into reply (size bytes);
// -1 for "FAIL\n", no answer, or a command that does not fit.
int drv_priv_cmd(Connection* c, const char* command, size_t length, char* reply, int size);

// P2P notice of absence: "P2P_SET_NOA <count> <start> <duration>".
int drv_set_noa_cmd(Connection* c, int count, int start, int duration);

// P2P power save: "P2P_SET_PS <legacy> <opportunistic> <CT window>", sent
// only when the opportunistic power save or the CT window is given (not
// both -1); -1 without sending otherwise.
int drv_set_p2p_ps_cmd(Connection* c, int legacyPs, int oppPs, int ctWindow);

// The WPS/P2P information elements of the access point: for each present
// buffer (not null), in this order, "SET_AP_WPS_P2P_IE <type>", a NUL and
// the element bytes, with the type 1 (beacon), 2 (probe response) and 4
// (association response). Stops at the first failure (its result); 0 when
// every one was taken.
int drv_set_ap_ie_cmd(Connection* c, const std::vector<uint8_t>* beacon,
                      const std::vector<uint8_t>* probeResponse,
                      const std::vector<uint8_t>* assocResponse);
