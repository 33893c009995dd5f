// The packet throttle: how many of every 32 unreliable packets go out,
// opened when round trips shorten and closed when they grow markedly.
#include "peer/Peer.h"

#include "protocol/ByteOrder.h"
#include "protocol/Protocol.h"

namespace Kivo {

void ConfigurePeerThrottle(Peer* peer, uint32 interval, uint32 acceleration, uint32 deceleration) {
    peer->packetThrottleInterval = interval;
    peer->packetThrottleAcceleration = acceleration;
    peer->packetThrottleDeceleration = deceleration;
    Command command = MakeCommand(ProtocolCommand::ThrottleConfigure, ConnectionChannelId, 0,
                                  sizeof(ThrottleConfigureCommand));
    command.throttleConfigure.packetThrottleInterval = HostToNet32(interval);
    command.throttleConfigure.packetThrottleAcceleration = HostToNet32(acceleration);
    command.throttleConfigure.packetThrottleDeceleration = HostToNet32(deceleration);
    QueueOutgoingCommand(peer, &command, nullptr, 0, 0);
}

int32 ThrottlePeer(Peer* peer, uint32 roundTripTime) {
    if (peer->lastRoundTripTime <= peer->lastRoundTripTimeVariance) {
        // The previous interval was too noisy to judge.
        peer->packetThrottle = peer->packetThrottleLimit;
        return 0;
    }
    if (roundTripTime < peer->lastRoundTripTime) {
        // The remote side chooses the step, so the sum must not wrap.
        uint32 room = peer->packetThrottleLimit > peer->packetThrottle
                          ? peer->packetThrottleLimit - peer->packetThrottle
                          : 0;
        peer->packetThrottle = peer->packetThrottleAcceleration < room
                                   ? peer->packetThrottle + peer->packetThrottleAcceleration
                                   : peer->packetThrottleLimit;
        return 1;
    }
    if (roundTripTime > peer->lastRoundTripTime + 2 * peer->lastRoundTripTimeVariance) {
        peer->packetThrottle = peer->packetThrottle > peer->packetThrottleDeceleration
                                   ? peer->packetThrottle - peer->packetThrottleDeceleration
                                   : 0;
        return -1;
    }
    return 0;
}

} // namespace Kivo
