// Library: web.
//
// Connection slots per client address: one address holds at most
// kPerSourceConnections of the kMaxHttpConnections connection slots, so
// that clients that hold connections open from one address leave the other
// half to everybody else. The listener takes a slot for each connection it
// starts; the connection gives it back when it closes (a keep-alive
// successor keeps its predecessor's).
//
// Thread-safe: one mutex around a table of kMaxHttpConnections entries.
#pragma once
#include "httpd.h"

class IpAddr;

constexpr int kPerSourceConnections = kMaxHttpConnections / 2 > 0 ? kMaxHttpConnections / 2 : 1;

// Takes one slot for addr; false (nothing taken) when addr holds
// kPerSourceConnections already or the table is full.
bool takeSourceSlot(const IpAddr& addr);
// Gives back a slot that takeSourceSlot gave.
void giveSourceSlot(const IpAddr& addr);
// The slots addr holds.
int sourceSlotsHeld(const IpAddr& addr);
