// Library: net.
// The SLP responder: answers SLPv1 service requests for the appliance's
// service type on the plain interface and every IP-VLAN, and takes an IP
// configuration from a request while the appliance has only a link-local
// address. One task; everything it touches is its own but the parameters.
#pragma once
#include "answer_limit.h"
#include "mcast_task.h"

#include <cstdint>

class SLP : public MCastTask {
public:
    explicit SLP(IFace* iface);
    void run() override;

    // Checks the request, applies its set attributes, builds the reply and
    // sends it through conn; false when nothing is sent. local is the
    // address the request came in on.
    bool answerServiceRequest(Connection* conn, const uint8_t* msg, int length,
                              const IpAddr& local);

    IFace* iface;
    // Socket re-creations after idle receives (decision on the IPv6 re-open).
    int idleReopens = 0;
    // Requests are answered only for senders on the receiving device's
    // links, one per sender address and window (tests may shorten it).
    AnswerLimit answerLimit;

private:
    int64_t lastReopenTicks_ = INT64_MIN;  // never
};
