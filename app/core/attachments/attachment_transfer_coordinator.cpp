/*
 * Builds each of the two limiters on its first call and returns that same object afterwards, so
 * its queue and counters last as long as the coordinator.
 */
#include "core/attachments/attachment_transfer_coordinator.h"

AttachmentTransferCoordinator::AttachmentTransferCoordinator() = default;
AttachmentTransferCoordinator::~AttachmentTransferCoordinator() = default;

AttachmentWorkLimiter &AttachmentTransferCoordinator::inbound()
{
    if (!m_inbound)
        m_inbound = std::make_unique<AttachmentWorkLimiter>(kInboundConcurrent);
    return *m_inbound;
}

AttachmentWorkLimiter &AttachmentTransferCoordinator::outbound()
{
    if (!m_outbound)
        m_outbound = std::make_unique<AttachmentWorkLimiter>(kOutboundConcurrent);
    return *m_outbound;
}
