// The log fixture inside a network namespace of the test's own, holding
// "eth0" (one end of a veth pair whose other end "peer0" sits in the same
// namespace) as the active interface, on the simulated board. The test's
// thread enters the namespace with a private mount namespace whose /sys
// shows its interfaces.
#pragma once
#include "iface.h"
#include "moni_fixture.h"
#include "net_ns.h"

class MoniNetnsFixture : public MoniFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // Sets eth0 (and with it the link) up or down.
    void setLink(bool up);

    IFace face_;

private:
    IFace* savedPif_ = nullptr;
    th::NamespaceVisit visit_;
};
