#include "core/bytes.h"
#include "support/stand_in_harness.h"
#include "support/test_support.h"
#include "support/two_profiles.h"

#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

// The own profile photo shared with a contact through the relay stand-in:
// Alice sets a photo, her exchange sends it to Bob, Bob keeps it as a shared
// photo of his own encoding, and drops it once Alice stops sharing. Devtool
// profiles in a network namespace of their own
// (TestSupport::StandInHarness); without root or unshare the test skips.
class TestProfilePhotoEndToEnd : public QObject
{
    Q_OBJECT

    TestSupport::StandInHarness m_harness;

    static QString text(const Json &value) { return value.is_string() ? JsonCodec::toQString(value) : QString(); }

    // Bob's entry for Alice after `sync`; null when he has none.
    static Json photoAtBob(const TestSupport::TwoProfiles &profiles)
    {
        const auto [code, out] = profiles.bob.run({QStringLiteral("store-op"), QStringLiteral("contactPhotos"), QStringLiteral("init")});
        if (code != 0)
            return Json();
        const Json &photos = out["state"]["photos"];
        const auto it = photos.find(profiles.aliceId.toStdString());
        return it == photos.end() ? Json() : *it;
    }
    static bool synced(const TestSupport::DevtoolHome &home)
    {
        const auto [code, out] = home.run({QStringLiteral("sync")});
        if (code != 0)
            qWarning("sync failed: %s", JsonCodec::encode(out).constData());
        return code == 0;
    }

private slots:
    void initTestCase()
    {
        STAND_IN_PREPARE(m_harness);
    }
    void init()
    {
        STAND_IN_VERIFY(m_harness.startRelay());
    }
    void cleanup()
    {
        m_harness.stopRelay();
    }

    void sharedPhotoArrivesAndIsWithdrawn()
    {
        TestSupport::TwoProfiles profiles;
        QVERIFY(profiles.registerBoth(TestSupport::TwoProfiles::Seed::NamedWithoutAppLock));
        QVERIFY(profiles.approveEachOther());

        // Alice's own photo.
        QTemporaryDir dir;
        const QString source = dir.filePath(QStringLiteral("alice.png"));
        QImage image(320, 240, QImage::Format_RGB32);
        image.fill(QColor(30, 120, 200));
        QVERIFY(image.save(source));
        const auto [copied, stored] =
            profiles.alice.run({QStringLiteral("store-op"), QStringLiteral("contactPhotos"), QStringLiteral("copyProfilePhotoToAppStorage")},
                               JsonCodec::encode(Json{{"path", JsonCodec::str(source)}}));
        QVERIFY2(copied == 0 && stored["result"].is_string(), JsonCodec::encode(stored).constData());
        const auto [set, identity] =
            profiles.alice.run({QStringLiteral("store-op"), QStringLiteral("identity"), QStringLiteral("setAvatarPath")},
                               JsonCodec::encode(Json{{"path", stored["result"]}}));
        QVERIFY2(set == 0, JsonCodec::encode(identity).constData());
        QVERIFY(identity["state"]["ownRevision"].get<qint64>() > 0);

        // Alice's exchange sends it; Bob takes it in.
        QVERIFY(synced(profiles.alice));
        QVERIFY(synced(profiles.bob));
        const Json taken = photoAtBob(profiles);
        QVERIFY2(taken.is_object(), JsonCodec::encode(taken).constData());
        const QString shared = text(taken["sharedPath"]);
        static const QRegularExpression name(QStringLiteral("/profile/contact-shared-([a-f0-9]{64})\\.jpg$"));
        const QRegularExpressionMatch match = name.match(shared);
        QVERIFY2(match.hasMatch(), qPrintable(shared));
        QVERIFY(taken["revision"].get<qint64>() > 0);
        QFile file(shared);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray jpeg = file.readAll();
        QCOMPARE(match.captured(1), Bytes::sha256Hex(profiles.aliceId.toUtf8() + jpeg));
        QCOMPARE(QImage::fromData(jpeg).size(), QSize(256, 256));

        // Alice stops sharing: a newer revision without the photo; Bob drops
        // his copy.
        const auto [off, privacy] =
            profiles.alice.run({QStringLiteral("store-op"), QStringLiteral("contactPhotos"), QStringLiteral("setSharingEnabled")},
                               JsonCodec::encode(Json{{"on", false}}));
        QVERIFY2(off == 0, JsonCodec::encode(privacy).constData());
        QVERIFY(synced(profiles.alice));
        QVERIFY(synced(profiles.bob));
        const Json withdrawn = photoAtBob(profiles);
        QVERIFY2(withdrawn.is_object() && withdrawn["sharedPath"].is_null(), JsonCodec::encode(withdrawn).constData());
        QVERIFY(withdrawn["revision"].get<qint64>() > taken["revision"].get<qint64>());
        QVERIFY(!QFile::exists(shared));

        // Every sync starts the exchange afresh: the other side gets the
        // photo message, a request and the answer to its own request, and
        // nothing else; with nothing sent since, a sync finds no envelope.
        for (const TestSupport::DevtoolHome *home : {&profiles.alice, &profiles.bob, &profiles.alice}) {
            const auto [code, out] = home->run({QStringLiteral("sync")});
            QVERIFY2(code == 0 && out["result"]["envelopesSeen"] == Json(3), JsonCodec::encode(out).constData());
        }
        const auto [code, last] = profiles.alice.run({QStringLiteral("sync")});
        QVERIFY2(code == 0 && last["result"]["envelopesSeen"] == Json(0) && last["result"]["completed"] == Json(true),
                 JsonCodec::encode(last).constData());
    }
};

int main(int argc, char **argv)
{
    TestSupport::StandInHarness::enterNamespace(argc, argv);
    QCoreApplication app(argc, argv);
    TestProfilePhotoEndToEnd test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_profile_photo_end_to_end.moc"
