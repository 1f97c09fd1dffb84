/*
 * Turns the progress record of one partial attachment into JSON and back. Reading is strict about
 * what identifies or bounds the transfer: a wrong identifier, index, expected count or byte total
 * discards the whole record. The time, the failure count and the manifest flag fall back to
 * defaults instead. The indexes are read before the expected count, because the count is checked
 * against the highest index found.
 */
#include "state/attachment_assembly_state.h"

#include "core/attachments/attachment_storage_policy.h"

#include <cmath>

AttachmentAssemblyState AttachmentAssemblyState::initial(const QString &identifier, const Timestamp &now)
{
    AttachmentAssemblyState state;
    state.attachmentId = AttachmentStoragePolicy::requireProtocolIdentifier(identifier);
    state.updatedAt = now.toUtc();
    return state;
}

std::optional<qint64> AttachmentAssemblyState::parseInt(const Json &value)
{
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // The bound lies just below 2^53 (about 9.007e15), so an accepted double is an exact
        // integer and fits qint64. 5.0 gives 5, 5.5 gives none.
        if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > 9.0e15)
            return std::nullopt;
        return qint64(number);
    }
    if (value.is_string()) {
        bool ok = false;
        // Base 10 is fixed, so " 12 " gives 12 while "0x10" and numbers too large for qint64 leave
        // ok false.
        const qint64 parsed = JsonCodec::toQString(value).trimmed().toLongLong(&ok, 10);
        if (ok)
            return parsed;
    }
    return std::nullopt;
}

std::optional<AttachmentAssemblyState> AttachmentAssemblyState::fromJson(const Json &value,
                                                                         const QString &expectedIdentifier)
{
    if (!value.is_object())
        return std::nullopt;
    AttachmentAssemblyState state;
    const auto id = value.find("attachmentId");
    if (id != value.end() && !id->is_string())
        return std::nullopt;
    // A missing identifier reads as empty text and still has to pass both checks below.
    state.attachmentId = id == value.end() ? QString() : JsonCodec::toQString(*id);
    if (state.attachmentId != expectedIdentifier || !AttachmentStoragePolicy::isValidProtocolIdentifier(state.attachmentId))
        return std::nullopt;

    const auto indexes = value.find("chunkIndexes");
    if (indexes != value.end() && indexes->is_array()) {
        for (const Json &element : *indexes) {
            const std::optional<qint64> index = parseInt(element);
            if (!index || *index < 0 || *index >= kMaxChunks)
                return std::nullopt;
            // The range check above makes the narrowing to int lossless. The set drops repeats, so
            // [3, 1, 3] becomes {1, 3}.
            state.chunkIndexes.insert(int(*index));
        }
    }
    const auto expected = value.find("expectedChunkCount");
    if (expected != value.end()) {
        const std::optional<qint64> count = parseInt(*expected);
        if (!count || *count < 1 || *count > kMaxChunks)
            return std::nullopt;
        // The set is sorted, so its last element is the highest index: {0, 4} is refused with a
        // count of 4 and accepted with 5.
        if (!state.chunkIndexes.empty() && *state.chunkIndexes.rbegin() >= *count)
            return std::nullopt;
        state.expectedChunkCount = int(*count);
    }
    const auto received = value.find("receivedBytes");
    if (received != value.end()) {
        const std::optional<qint64> bytes = parseInt(*received);
        if (!bytes || *bytes < 0 || *bytes > kMaxReceivedBytes)
            return std::nullopt;
        state.receivedBytes = *bytes;
    }
    const std::optional<QString> updated = JsonCodec::optString(value, "updatedAt");
    const std::optional<Timestamp> time = updated ? Timestamp::tryParse(*updated) : std::nullopt;
    state.updatedAt = time ? time->toUtc() : Timestamp::epoch();
    const auto failures = value.find("failureCount");
    if (failures != value.end())
        state.failureCount = std::max<qint64>(0, parseInt(*failures).value_or(0));
    const auto manifest = value.find("manifestPresent");
    // The type is tested first because get<bool>() throws on a value that is no boolean.
    state.manifestPresent = manifest != value.end() && manifest->is_boolean() && manifest->get<bool>();
    return state;
}

Json AttachmentAssemblyState::toJson() const
{
    Json indexes = Json::array();
    for (const int index : chunkIndexes)
        indexes.push_back(index);
    Json object = Json::object();
    object["attachmentId"] = JsonCodec::str(attachmentId);
    object["chunkIndexes"] = std::move(indexes);
    object["manifestPresent"] = manifestPresent;
    object["updatedAt"] = JsonCodec::str(updatedAt.toUtc().toIso8601());
    object["failureCount"] = failureCount;
    object["receivedBytes"] = receivedBytes;
    // An unknown count is left out rather than written as null, since fromJson() rejects a record
    // whose count is present but no integer.
    if (expectedChunkCount)
        object["expectedChunkCount"] = *expectedChunkCount;
    return object;
}
