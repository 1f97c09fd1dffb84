/*
 * Turns the relay's JSON answers into typed records and writes those records back as JSON. Two
 * ways of reading live side by side. The registration, device, group and send answers are read as
 * a whole, so an error raised for one nested record ends the reading of the answer. A mailbox page
 * is read element by element: a malformed envelope is dropped and counted, and only a wrong page
 * around the envelopes raises FormatError. The acknowledgement check gives a plain yes or no
 * instead of a record.
 */
#include "core/oskel/oskel_relay_records.h"

using namespace OskelJson;

namespace {

bool readFlag(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Nothing is caught here: an error that Record::fromJson raises for one element passes out and no
// partial list is returned.
template<typename Record>
QList<Record> readRecords(const Json &object, const char *key)
{
    QList<Record> records;
    for (const Json &element : readList(object, key))
        records.append(Record::fromJson(element));
    return records;
}

template<typename Record>
Json writeRecords(const QList<Record> &records)
{
    // Starts as an explicit array because a default Json is null; a record list with no entries is
    // thus written as [].
    Json list = Json::array();
    for (const Record &record : records)
        list.push_back(record.toJson());
    return list;
}

// Each element in its text form; here null counts as the text "null", so
// only blank texts are left out.
QStringList readMemberIds(const Json &object)
{
    QStringList ids;
    for (const Json &element : readList(object, "memberUserIds")) {
        // A string is taken by its content, since encoding it would keep the JSON quotes; a number
        // such as 42 becomes the text "42".
        const QString id = element.is_string() ? JsonCodec::toQString(element) : JsonCodec::encodeToString(element);
        // Trimming serves the test only: " a " is kept with its spaces, while "  " is left out.
        if (!id.trimmed().isEmpty())
            ids.append(id);
    }
    return ids;
}

Json writeTexts(const QStringList &texts)
{
    Json list = Json::array();
    for (const QString &text : texts)
        list.push_back(text.toStdString());
    return list;
}

} // namespace

OskelPreKeyUploadResult OskelPreKeyUploadResult::fromJson(const Json &json)
{
    requireObject(json, "OskelPreKeyUploadResult");
    // The values are matched by position, so this order must follow the declaration; the two
    // counts could trade places without a compile error.
    return {readFlag(json, "ok"), readInteger(json, "storedOneTimePreKeys"), readInteger(json, "minNextPreKeyCount")};
}

Json OskelPreKeyUploadResult::toJson() const
{
    return Json{{"ok", ok}, {"storedOneTimePreKeys", storedOneTimePreKeys}, {"minNextPreKeyCount", minNextPreKeyCount}};
}

OskelDeviceRegistration OskelDeviceRegistration::fromJson(const Json &json)
{
    requireObject(json, "OskelDeviceRegistration");
    OskelDeviceRegistration registration;
    registration.address = OskelAddress::fromJson(readObject(json, "address"));
    registration.deviceMailboxId = readText(json, "deviceMailboxId");
    registration.created = readFlag(json, "created");
    return registration;
}

Json OskelDeviceRegistration::toJson() const
{
    return Json{{"address", address.toJson()}, {"deviceMailboxId", deviceMailboxId.toStdString()}, {"created", created}};
}

OskelDevicesResponse OskelDevicesResponse::fromJson(const Json &json)
{
    requireObject(json, "OskelDevicesResponse");
    OskelDevicesResponse response;
    response.ok = readFlag(json, "ok");
    response.userId = readText(json, "userId");
    response.devices = readRecords<OskelDeviceIdentity>(json, "devices");
    // A relay that leaves this flag out is read as reporting no identity change.
    response.identityChanged = readFlag(json, "identityChanged");
    return response;
}

Json OskelDevicesResponse::toJson() const
{
    return Json{{"ok", ok},
                {"userId", userId.toStdString()},
                {"devices", writeRecords(devices)},
                {"identityChanged", identityChanged}};
}

OskelGroupDevicesResponse OskelGroupDevicesResponse::fromJson(const Json &json)
{
    requireObject(json, "OskelGroupDevicesResponse");
    OskelGroupDevicesResponse response;
    response.ok = readFlag(json, "ok");
    response.groupId = readText(json, "groupId");
    response.title = readText(json, "title");
    response.memberUserIds = readMemberIds(json);
    response.devices = readRecords<OskelDeviceIdentity>(json, "devices");
    return response;
}

Json OskelGroupDevicesResponse::toJson() const
{
    return Json{{"ok", ok},
                {"groupId", groupId.toStdString()},
                {"title", title.toStdString()},
                {"memberUserIds", writeTexts(memberUserIds)},
                {"devices", writeRecords(devices)}};
}

OskelGroupResponse OskelGroupResponse::fromJson(const Json &json)
{
    requireObject(json, "OskelGroupResponse");
    OskelGroupResponse response;
    response.ok = readFlag(json, "ok");
    response.groupId = readText(json, "groupId");
    response.title = readText(json, "title");
    response.createdByUserId = readText(json, "createdByUserId");
    response.memberUserIds = readMemberIds(json);
    return response;
}

Json OskelGroupResponse::toJson() const
{
    return Json{{"ok", ok},
                {"groupId", groupId.toStdString()},
                {"title", title.toStdString()},
                {"createdByUserId", createdByUserId.toStdString()},
                {"memberUserIds", writeTexts(memberUserIds)}};
}

OskelRejectedDestination OskelRejectedDestination::fromJson(const Json &json)
{
    requireObject(json, "OskelRejectedDestination");
    return {readText(json, "userId"), readInteger(json, "deviceId"), readText(json, "reason")};
}

Json OskelRejectedDestination::toJson() const
{
    return Json{{"userId", userId.toStdString()}, {"deviceId", deviceId}, {"reason", reason.toStdString()}};
}

OskelSendResult OskelSendResult::fromJson(const Json &json)
{
    requireObject(json, "OskelSendResult");
    OskelSendResult result;
    // The flag is not checked against the two lists, so a result with ok set can still hold
    // rejected destinations.
    result.ok = readFlag(json, "ok");
    result.accepted = readRecords<OskelAddress>(json, "accepted");
    result.rejected = readRecords<OskelRejectedDestination>(json, "rejected");
    return result;
}

Json OskelSendResult::toJson() const
{
    return Json{{"ok", ok}, {"accepted", writeRecords(accepted)}, {"rejected", writeRecords(rejected)}};
}

namespace {

bool isText(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string();
}

// The pointer leads into the given object and is good only while that object lives unchanged.
const Json *objectMember(const Json &object, const char *key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_object() ? &*it : nullptr;
}

// One element of a page, or none when it is malformed. Errors other than
// FormatError are not expected after the shape checks and propagate.
std::optional<OskelInboundEnvelope> readRelayEnvelope(const Json &element)
{
    // The key must be known to exist before the lookup below, because operator[] on a const Json
    // has no defined result for a missing key.
    if (!element.is_object() || !isText(element, "envelopeId"))
        return std::nullopt;
    const QString envelopeId = JsonCodec::toQString(element["envelopeId"]);
    // An id with outer spaces drops the envelope instead of being trimmed, so an accepted id is
    // exactly the text the relay sent.
    if (envelopeId.isEmpty() || envelopeId != envelopeId.trimmed())
        return std::nullopt;
    const Json *source = objectMember(element, "source");
    const Json *ciphertext = objectMember(element, "ciphertext");
    // The null tests come first in each pair, which keeps the dereferences from running on a
    // missing member.
    if (!source || !isText(*source, "userId") || !ciphertext || !isText(*ciphertext, "messageType")
        || !isText(*ciphertext, "ciphertextB64"))
        return std::nullopt;
    OskelInboundEnvelope envelope;
    try {
        envelope = OskelInboundEnvelope::fromJson(element);
    } catch (const FormatError &) {
        return std::nullopt;
    }
    // Device ids start at 1, and both 0 and kMaxServerTimestampMs are accepted as timestamps. The
    // ciphertext is only tested for being non-empty, not decoded.
    if (envelope.source.userId.trimmed().isEmpty() || envelope.source.deviceId <= 0
        || envelope.ciphertext.messageType.isEmpty() || envelope.ciphertext.ciphertextB64.isEmpty()
        || envelope.serverTimestampMs < 0 || envelope.serverTimestampMs > OskelMailboxFetch::kMaxServerTimestampMs)
        return std::nullopt;
    return envelope;
}

} // namespace

OskelMailboxFetch OskelMailboxFetch::fromJson(const Json &response, const QString &requestedMailboxId)
{
    const auto invalid = [] { return FormatError(QStringLiteral("Invalid relay mailbox response.")); };
    // The mailbox id must equal the requested one exactly, so an answer for another mailbox is
    // refused before its envelopes are looked at.
    if (!response.is_object() || !readFlag(response, "ok") || !isText(response, "mailboxId")
        || JsonCodec::toQString(response["mailboxId"]) != requestedMailboxId)
        throw invalid();
    const auto list = response.find("envelopes");
    if (list == response.end() || !list->is_array())
        throw invalid();
    OskelMailboxFetch page;
    page.mailboxId = requestedMailboxId;
    for (const Json &element : *list) {
        if (std::optional<OskelInboundEnvelope> envelope = readRelayEnvelope(element))
            page.envelopes.append(std::move(*envelope));
    }
    // Five elements of which three were readable give 2. A page of malformed envelopes alone
    // therefore differs from an empty mailbox, where the count is 0.
    page.droppedCount = qint64(list->size()) - page.envelopes.size();
    return page;
}

Json OskelMailboxFetch::toJson() const
{
    // Neither ok nor droppedCount is written, and fromJson demands ok, so this output is not
    // itself a page that fromJson accepts.
    return Json{{"mailboxId", mailboxId.toStdString()}, {"envelopes", writeRecords(envelopes)}};
}

// Accepts a whole number from 0 to sentCount: with 3 sent, 0 to 3 pass while 4, -1 and 3.0 do not.
bool isSuccessfulMailboxAck(const Json &response, qint64 sentCount)
{
    if (!response.is_object() || !readFlag(response, "ok"))
        return false;
    const auto acked = response.find("acked");
    if (acked == response.end() || !acked->is_number_integer())
        return false;
    if (acked->is_number_unsigned())
        return acked->get<quint64>() <= quint64(qMax<qint64>(sentCount, 0)) && sentCount >= 0;
    const qint64 count = acked->get<qint64>();
    return count >= 0 && count <= sentCount;
}
