/*
 * Drives the devtool's photo function and its photo and identity stores with small generated
 * pictures, and checks the JSON and the files left on disk. In the long test each operation is a
 * run of its own in one home, so the later steps rest on what the earlier ones stored: a contact's
 * photo is set, joined by a shared one and forgotten, and the own photo's revision is followed
 * through a change of avatar and of the sharing choice.
 */
#include "core/bytes.h"
#include "support/test_support.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QtTest>

// oskel-devtool over the contact photos: the photo form, a contact's photos
// across runs, and the own photo's file, revision and sharing choice.
class TestContactPhotosDevtool : public QObject
{
    Q_OBJECT

    TestSupport::DevtoolHome m_home;

    std::pair<int, Json> op(const char *store, const char *operation, const Json &args) const
    {
        return m_home.run({QStringLiteral("store-op"), QString::fromLatin1(store), QString::fromLatin1(operation)},
                          JsonCodec::encode(args));
    }
    // The picture is wider than high (90 by 60), so a square result shows that it was reshaped and
    // not passed through.
    static QByteArray png(QColor colour)
    {
        QImage image(90, 60, QImage::Format_RGB32);
        image.fill(colour);
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "png");
        return buffer.data();
    }
    // The file is closed when the function returns, which flushes the bytes before a devtool run
    // opens the path.
    QString writeFile(const QString &name, const QByteArray &bytes) const
    {
        const QString path = QDir(m_home.path()).filePath(name);
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
        return path;
    }

private slots:
    void normalizeFunction()
    {
        const auto [code, out] =
            m_home.run({QStringLiteral("fn"), QStringLiteral("profilePhotoNormalize")},
                       JsonCodec::encode(Json{{"bytesB64", JsonCodec::str(Bytes::toBase64NonSecret(png(Qt::red)))}}));
        QVERIFY2(code == 0, JsonCodec::encode(out).constData());
        // The 90 by 60 input must come back as 256 by 256.
        QCOMPARE(QImage::fromData(Bytes::fromBase64NonSecret(JsonCodec::toQString(out["result"])), "JPEG").size(),
                 QSize(256, 256));
        // The argument is present and valid Base64, but its bytes are no picture, hence a
        // FormatException and not an ArgumentError.
        const auto [bad, refused] =
            m_home.run({QStringLiteral("fn"), QStringLiteral("profilePhotoNormalize")},
                       JsonCodec::encode(Json{{"bytesB64", JsonCodec::str(Bytes::toBase64NonSecret("no picture"))}}));
        QCOMPARE(bad, 1);
        QCOMPARE(refused["error"], Json("FormatException: Unsupported profile photo."));
        QCOMPARE(refused["type"], Json("FormatException"));
    }

    void photosAcrossRuns()
    {
        const QString red = writeFile(QStringLiteral("red.png"), png(Qt::red));
        const auto [setCode, set] = op("contactPhotos", "setLocalPhoto", Json{{"contactId", "ana"}, {"file", JsonCodec::str(red)}});
        QVERIFY2(setCode == 0, JsonCodec::encode(set).constData());
        const QString local = JsonCodec::toQString(set["state"]["photos"]["ana"]["localPath"]);
        QVERIFY2(local.contains(QLatin1String("/documents/profile/contact-local-")), qPrintable(local));
        QVERIFY(QFile::exists(local));

        const auto [takenCode, taken] = op("contactPhotos", "receiveSharedPhoto",
                                           Json{{"contactId", "ana"}, {"revision", 2},
                                                {"photoB64", JsonCodec::str(Bytes::toBase64NonSecret(png(Qt::blue)))}});
        QCOMPARE(takenCode, 0);
        QCOMPARE(taken["result"], Json(true));
        // The shared photo does not displace the one chosen locally: the path stays, with the
        // shared revision kept beside it.
        QCOMPARE(taken["state"]["photos"]["ana"]["localPath"], JsonCodec::str(local));
        QCOMPARE(taken["state"]["photos"]["ana"]["revision"], Json(2));
        // Revision 2 is already held, so a second message with it is turned down, even one that
        // carries no photo.
        QCOMPARE(op("contactPhotos", "receiveSharedPhoto", Json{{"contactId", "ana"}, {"revision", 2}, {"photoB64", nullptr}})
                     .second["result"],
                 Json(false));

        // The own photo: a file named by content, and a new revision.
        const auto [copyCode, copied] = op("contactPhotos", "copyProfilePhotoToAppStorage", Json{{"path", JsonCodec::str(red)}});
        QCOMPARE(copyCode, 0);
        QVERIFY(JsonCodec::toQString(copied["result"]).contains(QLatin1String("/documents/profile/avatar-")));
        // The copied file becomes the avatar only here, through the identity store; its state also
        // reports the own revision.
        const auto [ownCode, own] = op("identity", "setAvatarPath", Json{{"path", copied["result"]}});
        QVERIFY2(ownCode == 0, JsonCodec::encode(own).constData());
        QCOMPARE(own["state"]["avatarPath"], copied["result"]);
        const qint64 revision = own["state"]["ownRevision"].get<qint64>();
        QVERIFY(revision > 0);
        // "AAAA" is not the avatar's encoding; with the current revision the share still counts as
        // current.
        QCOMPARE(op("contactPhotos", "isCurrentShare", Json{{"photoB64", "AAAA"}, {"revision", revision}}).second["result"], Json(true));
        const auto [offCode, off] = op("contactPhotos", "setSharingEnabled", Json{{"on", false}});
        QCOMPARE(offCode, 0);
        QCOMPARE(off["state"]["sharingEnabled"], Json(false));
        // Switching sharing off counts as a change of its own, so the revision must rise above the
        // one the avatar got.
        QVERIFY(off["state"]["ownRevision"].get<qint64>() > revision);

        // Forgetting removes both the entry and the local file. "ana" is the only contact with
        // photos, so the map ends up empty.
        const auto [forgetCode, forgotten] = op("contactPhotos", "forget", Json{{"contactId", "ana"}});
        QCOMPARE(forgetCode, 0);
        QCOMPARE(forgotten["state"]["photos"], Json::object());
        QVERIFY(!QFile::exists(local));

        // The choice has no default: without "on" the call is refused.
        const auto [badCode, bad] = op("contactPhotos", "setSharingEnabled", Json::object());
        QCOMPARE(badCode, 1);
        QCOMPARE(bad["type"], Json("ArgumentError"));
    }
};

// No GUI application is needed, since QImage works without one.
QTEST_GUILESS_MAIN(TestContactPhotosDevtool)
#include "tst_contact_photos_devtool.moc"
