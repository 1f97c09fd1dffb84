#include "support/test_support.h"

#include <QtTest>

// oskel-devtool fn over the voice-note waveform and the composer's
// durations, with their argument errors.
class TstVoiceFnDevtool : public QObject
{
    Q_OBJECT

    TestSupport::DevtoolHome m_home;

    static QByteArray args(const Json &object) { return JsonCodec::encode(object); }

private slots:
    void functions_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QByteArray>("args");
        // The result as JSON; empty when an argument error is expected.
        QTest::addColumn<QByteArray>("result");

        QTest::newRow("levels") << "voiceWaveformRecorder"
                                << args(Json{{"decibels", Json::array({-80, -30, 3, "NaN", "-Infinity"})}})
                                << QByteArray(R"({"levels":[0.0,0.5,1.0],"stride":1,"finished":[0.0,0.5,1.0]})");
        QTest::newRow("no samples") << "voiceWaveformRecorder" << args(Json{{"decibels", Json::array()}})
                                    << QByteArray(R"({"levels":[],"stride":1,"finished":null})");
        Json full = Json::array();
        for (int i = 0; i < 192; ++i)
            full.push_back(i % 2 ? 0 : -60);
        QByteArray halved = "[1.0";
        for (int i = 1; i < 96; ++i)
            halved += ",1.0";
        halved += "]";
        QTest::newRow("halved") << "voiceWaveformRecorder" << args(Json{{"decibels", full}})
                                << QByteArray(R"({"levels":)" + halved + R"(,"stride":2,"finished":)" + halved + "}");
        QTest::newRow("text sample") << "voiceWaveformRecorder" << args(Json{{"decibels", Json::array({"loud"})}})
                                     << QByteArray();
        QTest::newRow("no list") << "voiceWaveformRecorder" << args(Json{{"decibels", -30}}) << QByteArray();

        QTest::newRow("parse integers") << "voiceWaveformParse" << args(Json{{"value", Json::array({0, 1})}})
                                        << QByteArray("[0.0,1.0]");
        QTest::newRow("parse empty") << "voiceWaveformParse" << args(Json{{"value", Json::array()}}) << QByteArray("null");
        QTest::newRow("parse above one") << "voiceWaveformParse" << args(Json{{"value", Json::array({1.01})}})
                                         << QByteArray("null");
        QTest::newRow("parse text") << "voiceWaveformParse" << args(Json{{"value", "0.5"}}) << QByteArray("null");
        QTest::newRow("parse nothing") << "voiceWaveformParse" << args(Json::object()) << QByteArray();

        QTest::newRow("seconds") << "formatDurationSeconds" << args(Json{{"seconds", 75}}) << QByteArray("\"1:15\"");
        QTest::newRow("past an hour") << "formatDurationSeconds" << args(Json{{"seconds", 3605}}) << QByteArray("\"60:05\"");
        QTest::newRow("negative") << "formatDurationSeconds" << args(Json{{"seconds", -3}}) << QByteArray("\"0:00\"");
        QTest::newRow("seconds as real") << "formatDurationSeconds" << args(Json{{"seconds", 1.5}}) << QByteArray();

        QTest::newRow("half up") << "formatDurationMs" << args(Json{{"ms", 1500}}) << QByteArray("\"0:02\"");
        QTest::newRow("below half") << "formatDurationMs" << args(Json{{"ms", 1499}}) << QByteArray("\"0:01\"");
        QTest::newRow("zero") << "formatDurationMs" << args(Json{{"ms", 0}}) << QByteArray("\"\"");
        QTest::newRow("none") << "formatDurationMs" << args(Json{{"ms", nullptr}}) << QByteArray("\"\"");
        QTest::newRow("missing") << "formatDurationMs" << args(Json::object()) << QByteArray();
    }
    void functions()
    {
        QFETCH(QString, function);
        QFETCH(QByteArray, args);
        QFETCH(QByteArray, result);
        const auto [exit, out] = m_home.run({QStringLiteral("fn"), function}, args);
        if (result.isEmpty()) {
            QCOMPARE(exit, 1);
            QCOMPARE(out["type"], "ArgumentError");
            return;
        }
        QCOMPARE(exit, 0);
        QCOMPARE(JsonCodec::encode(out["result"]), JsonCodec::encode(JsonCodec::decode(result)));
    }
};

QTEST_GUILESS_MAIN(TstVoiceFnDevtool)
#include "tst_voice_fn_devtool.moc"
