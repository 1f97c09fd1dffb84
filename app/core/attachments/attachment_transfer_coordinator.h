#pragma once

#include "core/attachments/attachment_work_limiter.h"

#include <memory>

// The two limiters of attachment transfers, each made on first use:
// `inbound` (incoming manifests, chunks and voice notes; two at a time) and
// `outbound` (attachment preparation and sending; one at a time). They are
// independent. Only the outbound one is suspended around changes of the
// stored data. One per application context.
class AttachmentTransferCoordinator
{
public:
    static constexpr int kInboundConcurrent = 2;
    static constexpr int kOutboundConcurrent = 1;

    AttachmentTransferCoordinator();
    ~AttachmentTransferCoordinator();
    AttachmentTransferCoordinator(const AttachmentTransferCoordinator &) = delete;
    AttachmentTransferCoordinator &operator=(const AttachmentTransferCoordinator &) = delete;

    AttachmentWorkLimiter &inbound();
    AttachmentWorkLimiter &outbound();

private:
    std::unique_ptr<AttachmentWorkLimiter> m_inbound;
    std::unique_ptr<AttachmentWorkLimiter> m_outbound;
};
