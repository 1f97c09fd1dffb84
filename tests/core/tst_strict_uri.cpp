#include "core/strict_uri.h"

#include <QtTest>

class TstStrictUri : public QObject
{
    Q_OBJECT

private slots:
    void components_data();
    void components();
    void malformedTexts_data();
    void malformedTexts();
    void queryIsFormDecodedLastValueWins();
    void formEncodeKeepsOnlyTheMarkSet();
};

void TstStrictUri::components_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port"); // -1: none
    QTest::addColumn<bool>("userInfo");
    QTest::addColumn<QStringList>("segments");
    QTest::addColumn<bool>("fragment");

    QTest::newRow("scheme and host lower-cased") << "HTTPS://WWW.Oskel.TEST/Contact" << "https" << "www.oskel.test" << -1
                                                << false << QStringList{"Contact"} << false;
    QTest::newRow("https 443 is no port") << "https://h:443/a" << "https" << "h" << -1 << false << QStringList{"a"} << false;
    QTest::newRow("https 0443 is no port") << "https://h:0443/a" << "https" << "h" << -1 << false << QStringList{"a"} << false;
    QTest::newRow("http 443 stays") << "http://h:443/a" << "http" << "h" << 443 << false << QStringList{"a"} << false;
    QTest::newRow("port 8443") << "https://h:8443" << "https" << "h" << 8443 << false << QStringList{} << false;
    QTest::newRow("empty port") << "https://h:/" << "https" << "h" << -1 << false << QStringList{} << false;
    QTest::newRow("user info") << "https://u:p@h/x" << "https" << "h" << -1 << true << QStringList{"x"} << false;
    QTest::newRow("empty user info") << "https://@h/x" << "https" << "h" << -1 << true << QStringList{"x"} << false;
    QTest::newRow("bare # is a fragment") << "https://h/c/t#" << "https" << "h" << -1 << false << QStringList{"c", "t"} << true;
    QTest::newRow("trailing slash is an empty segment")
        << "https://h/join/" << "https" << "h" << -1 << false << QStringList{"join", ""} << false;
    QTest::newRow("segments decoded") << "/a%2Fb/c%20d" << "" << "" << -1 << false << QStringList{"a/b", "c d"} << false;
    QTest::newRow("plus stays in a segment") << "/a+b" << "" << "" << -1 << false << QStringList{"a+b"} << false;
    QTest::newRow("relative path") << "x/y/z" << "" << "" << -1 << false << QStringList{"x", "y", "z"} << false;
    QTest::newRow("scheme without authority") << "ab:cd" << "ab" << "" << -1 << false << QStringList{"cd"} << false;
    QTest::newRow("colon after a slash is path") << "x/y:z" << "" << "" << -1 << false << QStringList{"x", "y:z"} << false;
    QTest::newRow("ipv6 host") << "https://[::1]:443/" << "https" << "[::1]" << -1 << false << QStringList{} << false;
    QTest::newRow("non-ASCII path") << "https://h/Zo\u00eb" << "https" << "h" << -1 << false << QStringList{QString::fromUtf8("Zo\u00eb")}
                                     << false;
}

void TstStrictUri::components()
{
    QFETCH(QString, text);
    const std::optional<StrictUri> uri = StrictUri::parse(text);
    QVERIFY(uri);
    QTEST(uri->scheme, "scheme");
    QTEST(uri->host, "host");
    QTEST(uri->port.value_or(-1), "port");
    QTEST(uri->hasUserInfo, "userInfo");
    QTEST(uri->pathSegments, "segments");
    QTEST(uri->hasFragment, "fragment");
}

void TstStrictUri::malformedTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("space") << "https://h/contact?id=a b";
    QTest::newRow("control character") << "https://h/\x01";
    QTest::newRow("broken escape") << "https://h/contact?id=%4";
    QTest::newRow("escape of non-hex") << "https://h/%zz";
    QTest::newRow("escape that is not UTF-8") << "https://h/contact?id=%ff";
    QTest::newRow("scheme starting with a digit") << "1ab:cd";
    QTest::newRow("port not a number") << "https://h:44x/";
    QTest::newRow("port too large") << "https://h:65536/";
    QTest::newRow("escape in host") << "https://www%2eoskel.test/";
    QTest::newRow("bracket in the path") << "https://h/[x]";
    QTest::newRow("unclosed IP literal") << "https://[::1/";
    QTest::newRow("second #") << "https://h/#a#b";
    QTest::newRow("backslash") << "https://h\\@evil/";
    QTest::newRow("non-ASCII host") << "https://\u00e9.test/";
}

void TstStrictUri::malformedTexts()
{
    QFETCH(QString, text);
    QVERIFY(!StrictUri::parse(text));
}

void TstStrictUri::queryIsFormDecodedLastValueWins()
{
    const std::optional<StrictUri> uri = StrictUri::parse(QStringLiteral("/p?a=1&b=x+y%2B&=skip&a=2&c&d="));
    QVERIFY(uri);
    QVERIFY(uri->hasQuery);
    QCOMPARE(uri->queryKeys(), (QStringList{"a", "b", "c", "d"}));
    QCOMPARE(uri->queryValue(QStringLiteral("a")), QStringLiteral("2"));
    QCOMPARE(uri->queryValue(QStringLiteral("b")), QStringLiteral("x y+"));
    QCOMPARE(uri->queryValue(QStringLiteral("c")), QString());
    QVERIFY(uri->hasQueryKey(QStringLiteral("d")));
    QVERIFY(!uri->hasQueryKey(QString()));
    QVERIFY(uri->hasRepeatedQueryKey());
    // The first present key wins even with an empty value.
    QCOMPARE(uri->firstPresent({QLatin1String("zz"), QLatin1String("d"), QLatin1String("a")}), QString());

    const std::optional<StrictUri> bare = StrictUri::parse(QStringLiteral("https://h/x?"));
    QVERIFY(bare && bare->hasQuery && bare->queryPairs.isEmpty() && !bare->hasRepeatedQueryKey());
    // A key is compared after decoding.
    const std::optional<StrictUri> repeated = StrictUri::parse(QStringLiteral("/j?title=a&titl%65=b"));
    QVERIFY(repeated && repeated->hasRepeatedQueryKey());
}

void TstStrictUri::formEncodeKeepsOnlyTheMarkSet()
{
    QCOMPARE(formEncode(QStringLiteral("Az09-_.!~*'()")), QStringLiteral("Az09-_.!~*'()"));
    QCOMPARE(formEncode(QStringLiteral("a b&c=d/e+f#%")), QStringLiteral("a+b%26c%3Dd%2Fe%2Bf%23%25"));
    QCOMPARE(formEncode(QString::fromUtf8("Zo\u00eb \u263a")), QStringLiteral("Zo%C3%AB+%E2%98%BA"));
    const std::optional<StrictUri> back = StrictUri::parse(QStringLiteral("/p?k=") + formEncode(QString::fromUtf8("a b+c&\u00eb")));
    QVERIFY(back);
    QCOMPARE(back->queryValue(QStringLiteral("k")), QString::fromUtf8("a b+c&\u00eb"));
}

QTEST_GUILESS_MAIN(TstStrictUri)
#include "tst_strict_uri.moc"
