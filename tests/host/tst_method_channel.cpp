/*
 * Tests the method channel in two layers. The codec tests feed StandardMethodCodec bytes directly
 * and check that a call survives encoding and that malformed calls and replies are turned away.
 * The channel test then joins two MethodChannel objects through one messenger and follows each
 * kind of answer from the handler back to the waiting caller.
 */
#include "core/channels/method_channel.h"
#include "support/test_support.h"

#include <optional>

#include <QCborArray>
#include <QCborMap>

class TestMethodChannel : public QObject
{
    Q_OBJECT

    // A fresh one for every test.
    std::optional<BinaryMessenger> m_messenger;

private slots:
    // Runs before each test and each data row. Emplacing destroys the previous messenger, so no
    // handler carries over.
    void init() { m_messenger.emplace(); }

    void callsRoundTrip()
    {
        QCborMap arguments;
        arguments.insert(QStringLiteral("count"), 5);
        const MethodCall call{QStringLiteral("setUnreadCount"), arguments};
        const auto decoded = StandardMethodCodec::decodeMethodCall(StandardMethodCodec::encodeMethodCall(call));
        QVERIFY(decoded);
        QCOMPARE(decoded->method, call.method);
        QCOMPARE(decoded->arguments, call.arguments);
    }

    void malformedCallsAreRejected_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("empty") << QByteArray();
        // 0xff is CBOR's break code, which is invalid outside an open container.
        QTest::newRow("not cbor") << QByteArray("\xff\xff", 2);
        QTest::newRow("not an array") << QCborValue(QStringLiteral("sign")).toCbor();
        QTest::newRow("method not text") << QCborValue(QCborArray{1, 2}).toCbor();
        QTest::newRow("one element") << QCborValue(QCborArray{QStringLiteral("sign")}).toCbor();
        // The added byte is itself valid CBOR, the integer 0, so a decoder that stops after the
        // first value would miss it.
        QTest::newRow("trailing bytes")
            << QCborValue(QCborArray{QStringLiteral("sign"), QCborValue()}).toCbor() + QByteArray("\x00", 1);
        // The full encoding has seven bytes: one for the array, one for the text's length, four
        // letters and the empty value. Three bytes end after the "s".
        QTest::newRow("truncated") << QCborValue(QCborArray{QStringLiteral("sign"), QCborValue()}).toCbor().left(3);
    }
    void malformedCallsAreRejected()
    {
        QFETCH(QByteArray, bytes);
        QVERIFY(!StandardMethodCodec::decodeMethodCall(bytes));
    }

    // A bad call comes back as an empty result, but a bad reply throws. The samples are a bare
    // integer and arrays of two and three elements that do not form a valid reply.
    void malformedRepliesThrow()
    {
        QVERIFY_THROWS_EXCEPTION(FormatError, StandardMethodCodec::decodeResult(QByteArray("\x01", 1)));
        QVERIFY_THROWS_EXCEPTION(FormatError,
                                 StandardMethodCodec::decodeResult(QCborValue(QCborArray{1, 2}).toCbor()));
        QVERIFY_THROWS_EXCEPTION(FormatError,
                                 StandardMethodCodec::decodeResult(QCborValue(QCborArray{1, QStringLiteral("m"), 3}).toCbor()));
    }

    // Every kind of answer reaches the caller as its value or its typed failure.
    void invokeMethodDeliversEachAnswer()
    {
        MethodChannel host(QStringLiteral("test/channel"), *m_messenger);
        QStringList seen;
        host.setMethodCallHandler([&seen](const MethodCall &call) {
            seen << call.method;
            if (call.method == QLatin1String("echo"))
                return MethodResult::success(call.arguments);
            if (call.method == QLatin1String("fail"))
                return MethodResult::error(QStringLiteral("some_code"), QStringLiteral("Some message."));
            return MethodResult::notImplemented();
        });
        // The two ends share nothing but the channel name and the messenger.
        const MethodChannel app(QStringLiteral("test/channel"), *m_messenger);

        QCborMap map;
        map.insert(QStringLiteral("k"), QCborArray{1, QStringLiteral("two"), true});
        // The handler runs from the event loop, not inside the caller.
        auto pending = app.invokeMethod(QStringLiteral("echo"), map);
        QVERIFY(seen.isEmpty());
        QCOMPARE(TestSupport::await(std::move(pending)), QCborValue(map));

        // Caught by hand instead of with the macro because the fields of the error are checked
        // too; QFAIL is reached only if nothing was thrown.
        try {
            TestSupport::await(app.invokeMethod(QStringLiteral("fail")));
            QFAIL("no error");
        } catch (const PlatformChannelError &e) {
            QCOMPARE(e.code(), std::optional<QString>(QStringLiteral("some_code")));
            QCOMPARE(e.message(), QStringLiteral("Some message."));
            QVERIFY(e.details().isNull());
        }
        QVERIFY_THROWS_EXCEPTION(MissingPluginError, TestSupport::await(app.invokeMethod(QStringLiteral("other"))));

        // An empty handler unregisters the old one. The caller then sees the same error as for a
        // method the handler does not know.
        host.setMethodCallHandler({});
        QVERIFY_THROWS_EXCEPTION(MissingPluginError, TestSupport::await(app.invokeMethod(QStringLiteral("echo"))));
        // Three entries for four calls: the last "echo" came after the handler was removed and
        // never reached it.
        QCOMPARE(seen, (QStringList{QStringLiteral("echo"), QStringLiteral("fail"), QStringLiteral("other")}));
    }
};

QTEST_GUILESS_MAIN(TestMethodChannel)
#include "tst_method_channel.moc"
