/*
 * Runs the desktop bridge against a live helper process and checks sessions, replays, resent
 * requests, a killed helper, and the export and sealing of its state. The usual path is to create
 * an identity, generate a prekey upload for the receiver, let the sender process a bundle made
 * from it, and then encrypt and decrypt through m_bridge. Both ends live in the same engine and
 * are told apart by the local address passed with each call. Each test has a home of its own, and
 * the helper is restarted before that home is removed. Expected failures are compared by their
 * bridge code.
 */
#include "core/bytes.h"
#include "core/oskel/desktop_oskel_helper_bridge.h"
#include "core/oskel/desktop_oskel_helper_client.h"
#include "oskel_config.h"
#include "support/prekey_bundle.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

using TestSupport::await;
using TestSupport::failureOf;

namespace {

// What failureOf answers when the bridge call succeeds.
OskelBridgeError noBridgeFailure()
{
    // Comparisons that expect a certain failure never name this code, so a call that wrongly
    // succeeds shows up as a mismatch.
    return OskelBridgeError(QStringLiteral("no_error"));
}

// The engine hands bytes over as numbers. The mask keeps the low eight bits, so 226 becomes the
// byte 0xe2 even where char is signed.
QByteArray bytesOf(const QList<qint64> &values)
{
    QByteArray out;
    for (const qint64 value : values)
        out.append(char(value & 0xff));
    return out;
}

// The tests pass "bob" and 3 by hand to generatePreKeyUpload; these must stay equal to kBob, or
// the bundle would be for another device.
const OskelAddress kAlice{QStringLiteral("alice"), 1};
const OskelAddress kBob{QStringLiteral("bob"), 3};

} // namespace

// The helper stand-in found from the checkout, on real libsignal: two local
// identities in one engine talk to each other.
class TstOskelHelperStandIn : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestSupport::TempHome> m_home;
    // Declared before the bridge, which is built on it, so it is also destroyed after the bridge.
    DesktopOskelHelperClient m_client;
    DesktopOskelHelperBridge m_bridge{m_client};


    // Encrypts as one device and decrypts as the other, and returns what arrived. A wrong message
    // type comes back as text in place of the plaintext, so the caller's comparison fails and
    // prints the type it got.
    QByteArray roundTrip(const OskelAddress &from, const OskelAddress &to, const QByteArray &plaintext, const QString &expectedType)
    {
        const OskelCiphertext ciphertext = await(m_bridge.encrypt(from, to, plaintext));
        if (ciphertext.messageType != expectedType)
            return QByteArray("unexpected type ") + ciphertext.messageType.toUtf8();
        // Four random bytes make an id of eight hex digits, so each round trip counts as a new
        // delivery and not as an earlier one sent again.
        const OskelInboundEnvelope envelope{QStringLiteral("env-") + Bytes::randomHex(4), from, ciphertext, 1700000000000};
        return bytesOf(await(m_bridge.decrypt(to, envelope)));
    }

private slots:
    void initTestCase()
    {
        // A failure in initTestCase keeps Qt Test from running the tests at all, so missing node
        // modules give one clear hint and not a row of handshake errors.
        const QString script = QString::fromUtf8(OSKEL_SOURCE_DIR "/stand-ins/helper/node_modules/@signalapp/libsignal-client");
        if (!QFileInfo(script).isDir())
            QFAIL("stand-ins/helper dependencies are missing: run scripts/install-deps.sh");
    }
    void init() { m_home = std::make_unique<TestSupport::TempHome>(); }
    void cleanup()
    {
        // The helper works on files in the home, so it has to let go of them before the directory
        // is removed; the next test then starts from its own empty home.
        await(m_bridge.restartHelper());
        m_home.reset();
    }

    void sessionFromBundleBothWays()
    {
        QVERIFY(m_bridge.isConfiguredSync());
        const OskelDeviceIdentity alice = await(m_bridge.getOrCreateIdentity(QStringLiteral("alice"), 1));
        QCOMPARE(alice.address.userId, QStringLiteral("alice"));
        QCOMPARE(alice.address.deviceId, 1);
        const QByteArray aliceKey = Bytes::fromBase64(alice.identityPublicKeyB64);
        // A serialised libsignal public key is 33 bytes: a type byte, 5 for Curve25519, followed
        // by the 32 bytes of the key.
        QCOMPARE(aliceKey.size(), 33);
        QCOMPARE(int(aliceKey.at(0)), 5);

        const OskelPreKeyUpload upload = await(m_bridge.generatePreKeyUpload(QStringLiteral("bob"), 3, 50));
        QCOMPARE(upload.oneTimePreKeys.size(), 50);
        QCOMPARE(upload.identity.address.userId, QStringLiteral("bob"));
        QVERIFY(!upload.kyberPreKey.signatureB64.isEmpty());

        // Having both identities is not enough to encrypt: until Alice has processed a bundle of
        // Bob's there is no session.
        QCOMPARE(failureOf(m_bridge.encrypt(kAlice, kBob, "hi"), noBridgeFailure()).bridgeCode(), QStringLiteral("oskel_no_session"));
        await(m_bridge.processPreKeyBundle(kAlice, TestSupport::bundleFromUpload(upload, 0)));
        // The length is given because the text holds a zero byte: 10 characters, 3 bytes of UTF-8,
        // then 0x00 and 0xff make 15. Without it the array would stop at the zero, after 13 bytes.
        // The bytes also show that plaintext need not be valid UTF-8.
        const QByteArray first("Hello Bob \xe2\x9c\x93\x00\xff", 15);
        // The first message carries the setup of the session and so is of type prekey. Bob's
        // answer is a whisper, and once Alice has read it hers are too. The order matters: without
        // an answer from Bob, Alice would go on sending prekey messages.
        QCOMPARE(roundTrip(kAlice, kBob, first, QStringLiteral("prekey")), first);
        QCOMPARE(roundTrip(kBob, kAlice, QByteArray("Hi Alice"), QStringLiteral("whisper")), QByteArray("Hi Alice"));
        QCOMPARE(roundTrip(kAlice, kBob, QByteArray("again"), QStringLiteral("whisper")), QByteArray("again"));

        // Both sides see the same safety number.
        const OskelFingerprint fromAlice = await(m_bridge.generateFingerprint(kAlice, upload.identity));
        const OskelFingerprint fromBob = await(m_bridge.generateFingerprint(kBob, alice));
        // Each side contributes 30 digits, put in an order that does not depend on who is asking,
        // which is why both get the same 60.
        QCOMPARE(fromAlice.displayable.size(), 60);
        QCOMPARE(fromAlice.displayable, fromBob.displayable);
        QVERIFY(!fromAlice.scannableFingerprintB64.isEmpty());

        // Identity, sessions and keys outlive a restart of the helper.
        await(m_bridge.restartHelper());
        // getOrCreateIdentity would make a new key if it found none, so an equal key proves that
        // the stored one was read back.
        QCOMPARE(await(m_bridge.getOrCreateIdentity(QStringLiteral("alice"), 1)).identityPublicKeyB64, alice.identityPublicKeyB64);
        // A whisper can be read only with the session that was there before, so both ends of it
        // must have been restored.
        QCOMPARE(roundTrip(kBob, kAlice, QByteArray("after restart"), QStringLiteral("whisper")), QByteArray("after restart"));

        // An archived session must be set up again; a used one-time key is gone.
        await(m_bridge.archiveSession(kAlice, kBob));
        QCOMPARE(failureOf(m_bridge.encrypt(kAlice, kBob, "x"), noBridgeFailure()).bridgeCode(), QStringLiteral("oskel_no_session"));
    }

    // Device ids run to 2^31 - 1, far beyond libsignal's own; two devices
    // with such ids set up a session and talk both ways, and a user's
    // devices stay apart from each other.
    void devicesWithLargeIds()
    {
        // 300 does not fit in a byte, and 2147483646 is one below the highest id allowed. Neither
        // may be cut down or mixed up with another device on its way through the engine.
        const OskelAddress alice{QStringLiteral("alice"), 300};
        const OskelAddress bob{QStringLiteral("bob"), 2147483646};
        const OskelAddress aliceOther{QStringLiteral("alice"), 128};
        const OskelDeviceIdentity aliceIdentity = await(m_bridge.getOrCreateIdentity(alice.userId, alice.deviceId));
        QCOMPARE(aliceIdentity.address.deviceId, 300);
        const OskelDeviceIdentity otherIdentity = await(m_bridge.getOrCreateIdentity(aliceOther.userId, aliceOther.deviceId));
        // Same user, different device: each device gets an identity key of its own.
        QVERIFY(otherIdentity.identityPublicKeyB64 != aliceIdentity.identityPublicKeyB64);

        const OskelPreKeyUpload upload = await(m_bridge.generatePreKeyUpload(bob.userId, bob.deviceId, 2));
        QCOMPARE(upload.identity.address.deviceId, 2147483646);
        // The upload has two one-time keys because each can be used once: number 0 goes to Alice's
        // device 300, number 1 to her device 128 further down.
        await(m_bridge.processPreKeyBundle(alice, TestSupport::bundleFromUpload(upload, 0)));
        QCOMPARE(roundTrip(alice, bob, QByteArray("to bob"), QStringLiteral("prekey")), QByteArray("to bob"));
        QCOMPARE(roundTrip(bob, alice, QByteArray("to alice"), QStringLiteral("whisper")), QByteArray("to alice"));
        QCOMPARE(roundTrip(alice, bob, QByteArray("again"), QStringLiteral("whisper")), QByteArray("again"));

        // Alice's other device has no session of its own with Bob's.
        QCOMPARE(failureOf(m_bridge.encrypt(aliceOther, bob, "x"), noBridgeFailure()).bridgeCode(), QStringLiteral("oskel_no_session"));
        await(m_bridge.processPreKeyBundle(aliceOther, TestSupport::bundleFromUpload(upload, 1)));
        QCOMPARE(roundTrip(aliceOther, bob, QByteArray("from 128"), QStringLiteral("prekey")), QByteArray("from 128"));
        // Bob's answer to one of Alice's devices cannot be read by the other.
        const OskelCiphertext toAlice = await(m_bridge.encrypt(bob, alice, "only 300"));
        // Any failure will do here, so the code is only compared with the one for success. The
        // failed attempt comes first on purpose: it must not use up the message, which the right
        // device reads next.
        QVERIFY(failureOf(m_bridge.decrypt(aliceOther, {QStringLiteral("e-x"), bob, toAlice, 1}), noBridgeFailure()).bridgeCode()
                != QStringLiteral("no_error"));
        QCOMPARE(bytesOf(await(m_bridge.decrypt(alice, {QStringLiteral("e-y"), bob, toAlice, 1}))), QByteArray("only 300"));

        // Safety numbers name the users, whatever the device ids.
        QCOMPARE(await(m_bridge.generateFingerprint(alice, upload.identity)).displayable,
                 await(m_bridge.generateFingerprint(bob, aliceIdentity)).displayable);

        // Ids outside 1 to 2^31 - 1 are refused.
        for (const qint64 deviceId : {qint64(0), qint64(-1), qint64(2147483648)}) {
            // The ids are the nearest ones outside the range: 0 and -1 below it, and 2147483648,
            // which is 2^31, above. The last check of the test takes 2147483647 and is accepted.
            QCOMPARE(failureOf(m_bridge.getOrCreateIdentity(QStringLiteral("carol"), deviceId), noBridgeFailure()).bridgeCode(),
                     QStringLiteral("oskel_invalid_argument"));
        }
        QCOMPARE(await(m_bridge.getOrCreateIdentity(QStringLiteral("carol"), 2147483647)).address.deviceId, 2147483647);
    }

    // What session recovery reacts to: a consumed one-time key, a replay.
    void consumedKeysAndReplays()
    {
        const OskelAddress carol{QStringLiteral("carol"), 1};
        await(m_bridge.getOrCreateIdentity(QStringLiteral("alice"), 1));
        await(m_bridge.getOrCreateIdentity(QStringLiteral("carol"), 1));
        // A single one-time key, so that the second sender below has to use the one already spent.
        const OskelPreKeyUpload upload = await(m_bridge.generatePreKeyUpload(QStringLiteral("bob"), 3, 1));
        await(m_bridge.processPreKeyBundle(kAlice, TestSupport::bundleFromUpload(upload, 0)));
        const OskelInboundEnvelope first{QStringLiteral("e1"), kAlice, await(m_bridge.encrypt(kAlice, kBob, "one")), 1};
        QCOMPARE(bytesOf(await(m_bridge.decrypt(kBob, first))), QByteArray("one"));
        OskelInboundEnvelope replayed = first;
        // A new id is needed for this to be a replay. Under the old id the helper would take it
        // for the same request sent again and answer with the plaintext.
        replayed.envelopeId = QStringLiteral("e1-replayed");
        QCOMPARE(failureOf(m_bridge.decrypt(kBob, replayed), noBridgeFailure()).bridgeCode(), QStringLiteral("oskel_duplicate_message"));

        // Carol cannot see that the key in the bundle is spent: processing it and encrypting both
        // succeed. Only Bob's decrypt finds the private half gone and answers with the invalid key
        // id.
        await(m_bridge.processPreKeyBundle(carol, TestSupport::bundleFromUpload(upload, 0)));
        const OskelInboundEnvelope stale{QStringLiteral("e2"), carol, await(m_bridge.encrypt(carol, kBob, "two")), 1};
        QCOMPARE(failureOf(m_bridge.decrypt(kBob, stale), noBridgeFailure()).bridgeCode(), QStringLiteral("oskel_invalid_key_id"));

        // "AAAA" is base64 for three zero bytes, so it decodes well but is no message. That is
        // reported as a bad argument, not as a session problem.
        const OskelInboundEnvelope garbage{QStringLiteral("e3"), carol, {QStringLiteral("whisper"), QStringLiteral("AAAA")}, 1};
        QCOMPARE(failureOf(m_bridge.decrypt(kBob, garbage), noBridgeFailure()).bridgeCode(), QStringLiteral("oskel_invalid_argument"));
    }

    // A decrypt sent again after its reply was lost (the client restarts the
    // helper and resends) gets the same plaintext, while the same ciphertext
    // under another envelope id is still a replay.
    void resentDecryptIsAnsweredAgain()
    {
        await(m_bridge.getOrCreateIdentity(QStringLiteral("alice"), 1));
        const OskelPreKeyUpload upload = await(m_bridge.generatePreKeyUpload(QStringLiteral("bob"), 3, 1));
        await(m_bridge.processPreKeyBundle(kAlice, TestSupport::bundleFromUpload(upload, 0)));
        const OskelInboundEnvelope first{QStringLiteral("e1"), kAlice, await(m_bridge.encrypt(kAlice, kBob, "one")), 1};
        QCOMPARE(bytesOf(await(m_bridge.decrypt(kBob, first))), QByteArray("one"));
        // The ratchet has already moved past this message, so the second answer can come only from
        // a kept result, matched by envelope id and ciphertext. The third one, after the restart,
        // shows that the results are stored on disk as well.
        QCOMPARE(bytesOf(await(m_bridge.decrypt(kBob, first))), QByteArray("one"));
        await(m_bridge.restartHelper());
        QCOMPARE(bytesOf(await(m_bridge.decrypt(kBob, first))), QByteArray("one"));

        // The same id with another ciphertext is not taken from the results.
        OskelInboundEnvelope next = first;
        // Only the ciphertext is replaced; the id stays e1. A lookup by id alone would wrongly
        // give "one" again.
        next.ciphertext = await(m_bridge.encrypt(kAlice, kBob, "two"));
        QCOMPARE(bytesOf(await(m_bridge.decrypt(kBob, next))), QByteArray("two"));
        OskelInboundEnvelope replayed = first;
        replayed.envelopeId = QStringLiteral("e1-again");
        // Here it is the other way round: the ciphertext is known and the id is new, so no kept
        // result matches and the session reports the duplicate.
        QCOMPARE(failureOf(m_bridge.decrypt(kBob, replayed), noBridgeFailure()).bridgeCode(), QStringLiteral("oskel_duplicate_message"));

        // Results are kept for a bounded number of envelopes: an old one
        // falls out and is a replay again.
        for (int i = 0; i < 256; ++i) {
            // After next come 256 more envelopes, each with an id and ciphertext of its own. That
            // is enough to push its result out, so the helper keeps no more than 256.
            const OskelInboundEnvelope envelope{QStringLiteral("n") + QString::number(i), kAlice,
                                                await(m_bridge.encrypt(kAlice, kBob, "n")), 1};
            QCOMPARE(bytesOf(await(m_bridge.decrypt(kBob, envelope))), QByteArray("n"));
        }
        QCOMPARE(failureOf(m_bridge.decrypt(kBob, next), noBridgeFailure()).bridgeCode(), QStringLiteral("oskel_duplicate_message"));

        // The results belong to the state: an import forgets them.
        const OskelInboundEnvelope last{QStringLiteral("last"), kAlice, await(m_bridge.encrypt(kAlice, kBob, "last")), 1};
        QCOMPARE(bytesOf(await(m_bridge.decrypt(kBob, last))), QByteArray("last"));
        const Json exported = await(m_bridge.exportState());
        // The two members are schemaVersion and values. The kept results are not among them, so
        // they cannot come back with an import.
        QCOMPARE(exported.size(), std::size_t(2));
        // The imported state is the one just exported, so the session still knows the message as
        // used. Only the kept result is lost, and the resend turns into a replay.
        await(m_bridge.importState(exported));
        QCOMPARE(failureOf(m_bridge.decrypt(kBob, last), noBridgeFailure()).bridgeCode(), QStringLiteral("oskel_duplicate_message"));
    }

    // Requests sent together are applied as one group, written once and
    // then answered. A helper killed after applying a group, before or after
    // writing it, has sent none of its replies: the client restarts it and
    // sends them again, and each gets its plaintext; nothing answered before
    // the group is lost.
    void killedBetweenGroupAndReplies_data()
    {
        // The text of the column is written to the kill file and tells the helper where to die.
        QTest::addColumn<QString>("point");
        QTest::newRow("before the write") << QStringLiteral("before-write");
        QTest::newRow("after the write") << QStringLiteral("after-write");
    }
    void killedBetweenGroupAndReplies()
    {
        QFETCH(QString, point);
        await(m_bridge.getOrCreateIdentity(QStringLiteral("alice"), 1));
        const OskelPreKeyUpload upload = await(m_bridge.generatePreKeyUpload(QStringLiteral("bob"), 3, 1));
        await(m_bridge.processPreKeyBundle(kAlice, TestSupport::bundleFromUpload(upload, 0)));
        // Decrypted and answered before the kill, on its own. It stands for the work that must
        // survive the loss of a later group.
        const OskelInboundEnvelope answered{QStringLiteral("answered"), kAlice, await(m_bridge.encrypt(kAlice, kBob, "zero")), 1};
        QCOMPARE(bytesOf(await(m_bridge.decrypt(kBob, answered))), QByteArray("zero"));
        QList<OskelInboundEnvelope> group;
        for (int i = 0; i < 4; ++i) {
            group.append(OskelInboundEnvelope{QStringLiteral("g") + QString::number(i), kAlice,
                                              await(m_bridge.encrypt(kAlice, kBob, QByteArray::number(i))), 1});
        }

        // The file arms the kill, not the variable that names it: it is gone once the helper has
        // died. The restarted helper can therefore run on, although the variable is still set.
        const QString killFile = QDir(m_home->path()).filePath(QStringLiteral("kill-point"));
        QFile file(killFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(point.toUtf8());
        file.close();
        await(m_bridge.restartHelper());
        // A child process gets its environment when it starts, so the variable has to be set
        // before m_client.start().
        qputenv("OSKEL_HELPER_TEST_KILL", killFile.toUtf8());
        await(m_client.start());
        // Remembered to prove at the end that another process gave the answers.
        const qint64 killed = m_client.processIdForTests();
        // All four decrypts are started before the first is awaited, so that the helper can take
        // them as a group. Awaiting each in the loop would send them one by one, and the kill,
        // which needs a group of two or more, would never happen.
        std::vector<QCoro::Task<QList<qint64>>> replies;
        for (const OskelInboundEnvelope &envelope : std::as_const(group))
            replies.push_back(m_bridge.decrypt(kBob, envelope));
        for (int i = 0; i < group.size(); ++i)
            QCOMPARE(bytesOf(await(std::move(replies[size_t(i)]))), QByteArray::number(i));
        // Later helpers would inherit the variable, so it is removed as soon as the replies are
        // in.
        qunsetenv("OSKEL_HELPER_TEST_KILL");
        QVERIFY2(!QFileInfo::exists(killFile), "the helper never took a group of two or more requests");
        QVERIFY(m_client.processIdForTests() != killed);

        // What was answered stays: the first envelope is still decrypted (its
        // ciphertext under another id is a replay), and so is the group.
        OskelInboundEnvelope replayed = answered;
        replayed.envelopeId = QStringLiteral("answered-again");
        QCOMPARE(failureOf(m_bridge.decrypt(kBob, replayed), noBridgeFailure()).bridgeCode(), QStringLiteral("oskel_duplicate_message"));
        // With another fresh process the plaintexts can come only from what was stored, so the
        // results of the group were written too.
        await(m_bridge.restartHelper());
        for (int i = 0; i < group.size(); ++i)
            QCOMPARE(bytesOf(await(m_bridge.decrypt(kBob, group.at(i)))), QByteArray::number(i));
        OskelInboundEnvelope last = group.last();
        last.envelopeId = QStringLiteral("g-again");
        // A new id skips the kept result and asks the session itself, which must know the last
        // message of the group as used.
        QCOMPARE(failureOf(m_bridge.decrypt(kBob, last), noBridgeFailure()).bridgeCode(), QStringLiteral("oskel_duplicate_message"));
    }

    void identityPinning()
    {
        const OskelDeviceIdentity alice = await(m_bridge.getOrCreateIdentity(QStringLiteral("alice"), 1));
        // This device only supplies a well-formed identity key that is not Bob's.
        const OskelDeviceIdentity other = await(m_bridge.getOrCreateIdentity(QStringLiteral("mallory"), 9));
        const OskelPreKeyUpload upload = await(m_bridge.generatePreKeyUpload(QStringLiteral("bob"), 3, 1));
        // Alice trusts another key for Bob's device: his bundle is refused.
        await(m_bridge.requireRemoteIdentity(kAlice, kBob, other.identityPublicKeyB64));
        // The mismatch is found while the bundle is processed, so it stops the session from being
        // set up and not just the first message.
        QCOMPARE(failureOf(m_bridge.processPreKeyBundle(kAlice, TestSupport::bundleFromUpload(upload, -1)), noBridgeFailure()).bridgeCode(),
                 QStringLiteral("oskel_untrusted_identity"));
        // A second call replaces the key required before. The same bundle then goes through, so
        // the refusal left nothing behind that blocks it.
        await(m_bridge.requireRemoteIdentity(kAlice, kBob, upload.identity.identityPublicKeyB64));
        await(m_bridge.processPreKeyBundle(kAlice, TestSupport::bundleFromUpload(upload, -1)));
        QCOMPARE(roundTrip(kAlice, kBob, QByteArray("pinned"), QStringLiteral("prekey")), QByteArray("pinned"));
        Q_UNUSED(alice);
    }

    void bootstrapProofIsAnIdentitySignature()
    {
        const OskelDeviceIdentity alice = await(m_bridge.getOrCreateIdentity(QStringLiteral("alice"), 1));
        const QByteArray transcript("oskel-identity-bootstrap transcript");
        const QString proof = await(m_bridge.createIdentityBootstrapProof(QStringLiteral("alice"), 1, QStringLiteral("c2VydmVy"), transcript));
        // A libsignal identity signature is 64 bytes long.
        QCOMPARE(Bytes::fromBase64(proof).size(), 64);

        // Checked the way the relay checks it: the identity key's signature
        // over exactly the transcript bytes.
        const QString verify = QStringLiteral(
            "const s=require('@signalapp/libsignal-client');const [k,t,p]=process.argv.slice(1).map(x=>Buffer.from(x,'base64'));"
            "process.stdout.write(String(s.PublicKey.deserialize(k).verify(t,p)))");
        const auto verified = [&](const QByteArray &bytes) {
            QProcess node;
            node.setWorkingDirectory(QString::fromUtf8(OSKEL_SOURCE_DIR "/stand-ins/helper"));
            node.start(QStandardPaths::findExecutable(QStringLiteral("node")),
                       {QStringLiteral("-e"), verify, alice.identityPublicKeyB64, Bytes::toBase64(bytes), proof});
            // If node is missing or the script throws, the output is empty. That equals neither
            // "true" nor "false", so the negative check cannot pass by accident.
            node.waitForFinished(30000);
            return node.readAllStandardOutput();
        };
        QCOMPARE(verified(transcript), QByteArray("true"));
        QCOMPARE(verified(transcript + "x"), QByteArray("false"));
    }

    void exportImportAndReset()
    {
        const OskelDeviceIdentity alice = await(m_bridge.getOrCreateIdentity(QStringLiteral("alice"), 1));
        await(m_bridge.generatePreKeyUpload(QStringLiteral("alice"), 1, 2));
        const Json exported = await(m_bridge.exportState());
        QCOMPARE(exported["schemaVersion"], 1);
        QVERIFY(exported["values"].contains("alice::1:identityKeyPair"));
        // Ids start at 1, so the two one-time keys took 1 and 2 and the next is 3.
        QCOMPARE(exported["values"]["alice::1:nextPreKeyId"], 3);
        await(m_bridge.validateImportState(exported));

        await(m_bridge.reset());
        QCOMPARE(await(m_bridge.exportState())["values"], Json::object());
        // After the reset a new identity is made for the same address. It also gives the import
        // below something it has to replace.
        QVERIFY(await(m_bridge.getOrCreateIdentity(QStringLiteral("alice"), 1)).identityPublicKeyB64 != alice.identityPublicKeyB64);

        await(m_bridge.importState(exported));
        QCOMPARE(await(m_bridge.getOrCreateIdentity(QStringLiteral("alice"), 1)).identityPublicKeyB64, alice.identityPublicKeyB64);
        // Equal text for the whole state shows that the import replaced everything, including the
        // identity made after the reset, and that reading Alice's identity added nothing.
        QCOMPARE(JsonCodec::encode(await(m_bridge.exportState())), JsonCodec::encode(exported));
    }

    // Keys in values have the form user::device:field, as in "alice::1:identityKeyPair". The rows
    // break the envelope around the values, the parts of a key, or a record below it.
    void invalidStatesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("state");
        QTest::newRow("wrong schema") << QByteArray(R"({"schemaVersion":2,"values":{}})");
        QTest::newRow("extra member") << QByteArray(R"({"schemaVersion":1,"values":{},"x":1})");
        QTest::newRow("device without identity") << QByteArray(R"({"schemaVersion":1,"values":{"a::1:registrationId":1}})");
        QTest::newRow("device id zero") << QByteArray(R"({"schemaVersion":1,"values":{"a::0:registrationId":1}})");
        QTest::newRow("unknown field") << QByteArray(R"({"schemaVersion":1,"values":{"a::1:colour":"cw=="}})");
        QTest::newRow("record not base64")
            << QByteArray(R"({"schemaVersion":1,"values":{"a::1:sessions":{"b::1":"not base64!"}}})");
    }
    void invalidStatesAreRefused()
    {
        QFETCH(QByteArray, state);
        // Taken before both calls, so that the last comparison shows a refused import changes
        // nothing, not even in part.
        const Json exportedBefore = await(m_bridge.exportState());
        QCOMPARE(failureOf(m_bridge.validateImportState(JsonCodec::decode(state)), noBridgeFailure()).bridgeCode(), QStringLiteral("oskel_invalid_argument"));
        QCOMPARE(failureOf(m_bridge.importState(JsonCodec::decode(state)), noBridgeFailure()).bridgeCode(), QStringLiteral("oskel_invalid_argument"));
        QCOMPARE(await(m_bridge.exportState()), exportedBefore);
    }

    void stateIsSealedOnDisk()
    {
        // Creating the identity makes the helper write its state, and the reply comes after the
        // write, so the file can be opened straight away.
        const OskelDeviceIdentity alice = await(m_bridge.getOrCreateIdentity(QStringLiteral("alice"), 1));
        const QString folder = QDir(qEnvironmentVariable("XDG_DATA_HOME")).filePath(QStringLiteral("oskel-bridge-helper"));
        QFile sealed(QDir(folder).filePath(QStringLiteral("state.sealed")));
        QVERIFY(sealed.open(QIODevice::ReadOnly));
        const QByteArray bytes = sealed.readAll();
        // Neither the user's name nor the base64 form of the public key may be found in the file
        // as plain text.
        QVERIFY(!bytes.contains("alice"));
        QVERIFY(!bytes.contains(alice.identityPublicKeyB64.toUtf8()));
        // The mask picks out the read rights of group and others, and none may be left: 0600
        // passes, while 0640 would leave ReadGroup.
        QCOMPARE(QFileInfo(QDir(folder).filePath(QStringLiteral("state.key"))).permissions() & (QFile::ReadGroup | QFile::ReadOther),
                 QFile::Permissions());
    }

    // A key file that others may read is no protected storage: the helper
    // refuses it and the handshake fails.
    void exposedKeyFileFailsTheHandshake()
    {
        const QString folder = QDir(qEnvironmentVariable("XDG_DATA_HOME")).filePath(QStringLiteral("oskel-bridge-helper"));
        // No call has started a helper in this test yet, so its folder has to be made by hand. The
        // key file must be in place before the first call, because the helper checks it when it
        // starts.
        QVERIFY(QDir().mkpath(folder));
        QFile key(QDir(folder).filePath(QStringLiteral("state.key")));
        QVERIFY(key.open(QIODevice::WriteOnly));
        key.write(QByteArray(32, 'k'));
        key.close();
        // Mode 0604: the owner may read and write, and the read right for others is what the
        // helper objects to.
        QVERIFY(key.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        const OskelBridgeError error = failureOf(m_bridge.getOrCreateIdentity(QStringLiteral("alice"), 1), noBridgeFailure());
        QCOMPARE(error.bridgeCode(), QStringLiteral("oskel_storage_unavailable"));
        // An id of 0 means that no process is left: a helper whose handshake failed is not kept
        // for the next call.
        QCOMPARE(m_client.processIdForTests(), 0);
    }

    void devtoolEngineCall()
    {
        // Read after init has set up the home, so the tool gets the environment as it is for this
        // test.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const auto ok = TestSupport::runDevtool({QStringLiteral("engine-call"), QStringLiteral("getOrCreateIdentity"),
                                                 QStringLiteral(R"({"userId":"carol","deviceId":4})")}, {}, env);
        QCOMPARE(ok.exitCode, 0);
        const Json result = JsonCodec::decode(ok.out);
        // Compared as encoded text, which also fixes the order of the members: userId first, then
        // deviceId.
        QCOMPARE(JsonCodec::encode(result["result"]["address"]), QByteArray(R"({"userId":"carol","deviceId":4})"));

        const auto failed = TestSupport::runDevtool({QStringLiteral("engine-call"), QStringLiteral("encrypt"),
                                                     QStringLiteral(R"({"localAddress":{"userId":"carol","deviceId":4},"destination":{"userId":"dan","deviceId":1},"plaintext":[1]})")},
                                                    {}, env);
        // A bridge failure ends the tool with exit code 1 and a JSON error. The next line takes it
        // from standard error when standard output is empty, so the test does not depend on which
        // of the two carries it.
        QCOMPARE(failed.exitCode, 1);
        const Json error = JsonCodec::decode(failed.out.isEmpty() ? failed.err : failed.out);
        QCOMPARE(error["code"], "oskel_no_session");
        QCOMPARE(error["type"], "OskelBridgeError");
    }
};

// No window is needed: a QCoreApplication is enough for the event loop that the helper process and
// the awaited tasks run on.
QTEST_GUILESS_MAIN(TstOskelHelperStandIn)
#include "tst_oskel_helper_stand_in.moc"
