/*
 * Checks that a device directory or prekey bundle is accepted only if it answers the request that
 * was made. The directory tests decode JSON into a response record and pass it to the validation
 * with the requested id; the bundle test fills in an address directly. A refusal is a FormatError,
 * and for directories its message tells a wrong answer as a whole from a bad device within it. No
 * state is shared, so the tests need no setup and can run in any order.
 */
#include "core/oskel/oskel_directory_validation.h"
#include "support/test_support.h"

#include <QtTest>

namespace {

// The user id goes into the JSON unescaped, so pass only ids without quotes or backslashes. The
// registration id and key are the same for every device, because these cases differ only in the
// address.
QByteArray device(const char *userId, int deviceId)
{
    // The first piece is wrapped because two plain string literals cannot be joined with a plus;
    // from there on QByteArray does the joining.
    return QByteArray(R"({"address":{"userId":")") + userId + R"(","deviceId":)" + QByteArray::number(deviceId)
           + R"(},"registrationId":1,"identityPublicKeyB64":"BQ=="})";
}

} // namespace

class TstOskelDirectoryValidation : public QObject
{
    Q_OBJECT

private slots:
    // An empty failure means the directory is accepted. The requested id is trimmed before
    // comparing but the answer's is not, so a request for " bob " matches "bob" while an answer of
    // " bob" is refused. A directory without devices is valid.
    void userDirectories_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("userId");
        QTest::addColumn<QString>("failure");
        const QString another = QStringLiteral("Device directory targets another Oskel user");
        const QString invalid = QStringLiteral("Device directory contains an invalid recipient");
        QTest::newRow("valid") << R"({"ok":true,"userId":"bob","devices":[)" + device("bob", 1) + "," + device("bob", 300) + "]}"
                               << " bob " << QString();
        // The wrapping is needed: Qt Test stores a bare literal as a QString, which would not
        // match the QByteArray column.
        QTest::newRow("empty") << QByteArray(R"({"ok":true,"userId":"bob","devices":[]})") << "bob" << QString();
        // The device in this row is good, so the refusal comes from the ok flag alone, and it
        // carries the same message as a wrong user.
        QTest::newRow("not ok") << R"({"ok":false,"userId":"bob","devices":[)" + device("bob", 1) + "]}" << "bob" << another;
        QTest::newRow("another user") << QByteArray(R"({"ok":true,"userId":"eve","devices":[]})") << "bob" << another;
        // Both ids are blank and would match after trimming, but a blank request is refused all
        // the same.
        QTest::newRow("blank request") << QByteArray(R"({"ok":true,"userId":"","devices":[]})") << " " << another;
        QTest::newRow("untrimmed answer") << QByteArray(R"({"ok":true,"userId":" bob","devices":[]})") << "bob" << another;
        QTest::newRow("device of another user") << R"({"ok":true,"userId":"bob","devices":[)" + device("eve", 1) + "]}" << "bob" << invalid;
        QTest::newRow("device id zero") << R"({"ok":true,"userId":"bob","devices":[)" + device("bob", 0) + "]}" << "bob" << invalid;
        QTest::newRow("device twice") << R"({"ok":true,"userId":"bob","devices":[)" + device("bob", 2) + "," + device("bob", 2) + "]}"
                                      << "bob" << invalid;
    }
    void userDirectories()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, userId);
        QFETCH(QString, failure);
        const OskelDevicesResponse response = OskelDevicesResponse::fromJson(JsonCodec::decode(json));
        // The inner comparison is of addresses: an accepted directory comes back as the very
        // object passed in, not a copy. In the refused rows the call throws before that comparison
        // is made.
        QCOMPARE(TestSupport::failureMessageOf<FormatError>([&] { QCOMPARE(&OskelDirectoryValidation::devicesForUser(response, userId), &response); }, QString()), failure);
    }

    void groupDirectories_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("failure");
        const QString another = QStringLiteral("Device directory targets another Oskel group");
        const QString invalid = QStringLiteral("Group device directory contains an invalid recipient");
        // Devices of different members may be mixed in any order, and a and b both have a device
        // 1, so a duplicate is the same user and device id together, not the device id alone.
        QTest::newRow("valid") << R"({"ok":true,"groupId":"g","memberUserIds":["a","b"],"devices":[)" + device("a", 1) + ","
                                      + device("b", 1) + "," + device("a", 2) + "]}"
                               << QString();
        QTest::newRow("another group") << QByteArray(R"({"ok":true,"groupId":"h","memberUserIds":["a"],"devices":[]})") << another;
        QTest::newRow("not ok") << QByteArray(R"({"ok":false,"groupId":"g","memberUserIds":["a"],"devices":[]})") << another;
        // The reader keeps " x" but drops blank ids, so a blank member can
        // only come from a record made in code; an untrimmed one is no match.
        QTest::newRow("device of no member") << R"({"ok":true,"groupId":"g","memberUserIds":["a"],"devices":[)" + device("c", 1) + "]}"
                                             << invalid;
        QTest::newRow("untrimmed member") << R"({"ok":true,"groupId":"g","memberUserIds":[" a"],"devices":[)" + device("a", 1) + "]}"
                                          << invalid;
        // Here user and device id both repeat, which is refused even though the member is valid.
        QTest::newRow("device twice") << R"({"ok":true,"groupId":"g","memberUserIds":["a"],"devices":[)" + device("a", 1) + ","
                                             + device("a", 1) + "]}"
                                      << invalid;
        QTest::newRow("device id negative") << R"({"ok":true,"groupId":"g","memberUserIds":["a"],"devices":[)" + device("a", -1) + "]}"
                                            << invalid;
    }
    void groupDirectories()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, failure);
        const OskelGroupDevicesResponse response = OskelGroupDevicesResponse::fromJson(JsonCodec::decode(json));
        // The request is " g " in every row, so the valid row also shows that the requested group
        // id is trimmed.
        QCOMPARE(TestSupport::failureMessageOf<FormatError>([&] { OskelDirectoryValidation::devicesForGroup(response, QStringLiteral(" g ")); }, QString()), failure);
    }

    // The list also has a good member and there are no devices, so the blank entry alone causes
    // the refusal. It is reported as a wrong answer as a whole, not as an invalid recipient.
    void blankGroupMember()
    {
        OskelGroupDevicesResponse response;
        response.ok = true;
        response.groupId = QStringLiteral("g");
        response.memberUserIds = QStringList{QStringLiteral("a"), QStringLiteral("  ")};
        QCOMPARE(TestSupport::failureMessageOf<FormatError>([&] { OskelDirectoryValidation::devicesForGroup(response, QStringLiteral("g")); }, QString()),
                 QStringLiteral("Device directory targets another Oskel group"));
    }

    // The bundle must name exactly the requested user and device. Equal values are not enough: a
    // blank user and device 0 are refused even when both sides agree. The accepted id, 2147483646,
    // is one below the largest signed 32-bit number.
    void bundles_data()
    {
        QTest::addColumn<QString>("bundleUser");
        QTest::addColumn<qint64>("bundleDevice");
        QTest::addColumn<QString>("user");
        QTest::addColumn<qint64>("deviceId");
        QTest::addColumn<bool>("accepted");
        // The numbers are written as qint64 because the column type must match exactly, and a bare
        // 2 would be stored as an int.
        QTest::newRow("same device") << "bob" << qint64(2147483646) << "bob" << qint64(2147483646) << true;
        QTest::newRow("another device") << "bob" << qint64(2) << "bob" << qint64(3) << false;
        QTest::newRow("another user") << "eve" << qint64(2) << "bob" << qint64(2) << false;
        QTest::newRow("untrimmed user") << " bob" << qint64(2) << "bob" << qint64(2) << false;
        QTest::newRow("blank request") << " " << qint64(2) << " " << qint64(2) << false;
        QTest::newRow("device zero") << "bob" << qint64(0) << "bob" << qint64(0) << false;
    }
    void bundles()
    {
        QFETCH(QString, bundleUser);
        QFETCH(qint64, bundleDevice);
        QFETCH(QString, user);
        QFETCH(qint64, deviceId);
        QFETCH(bool, accepted);
        // Only the address is set, so acceptance here depends on no other field of the bundle.
        OskelPreKeyBundle bundle;
        bundle.address = {bundleUser, bundleDevice};
        // All refusals share one message, so the rows need only say whether the bundle is
        // accepted.
        QCOMPARE(TestSupport::failureMessageOf<FormatError>([&] { OskelDirectoryValidation::preKeyForAddress(bundle, {user, deviceId}); }, QString()),
                 accepted ? QString() : QStringLiteral("Prekey bundle targets another Oskel device"));
    }
};

QTEST_GUILESS_MAIN(TstOskelDirectoryValidation)
#include "tst_oskel_directory_validation.moc"
