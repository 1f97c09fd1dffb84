#pragma once

#include "core/json/json_codec.h"
#include "core/timestamp.h"

#include <QString>
#include <optional>
#include <set>

// The progress record of one partial incoming attachment ("state.json" in
// its transfer directory). It only moves forward: indexes are added, the
// received bytes grow, the manifest turns present once, the expected chunk
// count is fixed by the first piece that announces it and failures are
// counted. A record that does not read back is taken as a fresh one, so a
// damaged file forgets progress but never blocks a transfer.
struct AttachmentAssemblyState
{
    static constexpr int kMaxChunks = 342;
    static constexpr qint64 kMaxReceivedBytes = 16777249;

    QString attachmentId;
    std::set<int> chunkIndexes;
    bool manifestPresent = false;
    Timestamp updatedAt = Timestamp::epoch();
    qint64 failureCount = 0;
    qint64 receivedBytes = 0;
    std::optional<int> expectedChunkCount;

    // No progress yet; the identifier must be a protocol identifier.
    static AttachmentAssemblyState initial(const QString &identifier, const Timestamp &now);
    // None when the value is no record of `expectedIdentifier`: not an
    // object, another or an invalid identifier, an index outside 0..341 or
    // not below the expected count, an expected count outside 1..342, or
    // received bytes outside 0..16,777,249. An index list that is no list
    // reads as empty, a missing or unreadable time as 1970, a negative
    // failure count as 0.
    static std::optional<AttachmentAssemblyState> fromJson(const Json &value, const QString &expectedIdentifier);
    // The keys in their fixed order, the indexes ascending, the expected
    // count only when known.
    Json toJson() const;

    // An integer, an integral finite real or a decimal text (trimmed) as an
    // integer; none for anything else.
    static std::optional<qint64> parseInt(const Json &value);
};
