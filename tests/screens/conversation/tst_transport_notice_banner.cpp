// The notice of a direct chat on a desktop without the helper: shown only
// in direct chats while the helper is not configured, asked again at each
// refresh.
#include "screens/conversation/transport_notice_banner.h"

#include <QLabel>
#include <QtTest>

class TstTransportNoticeBanner : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row pairs the two inputs with the expected visibility: out of the four combinations,
    // only a direct chat without the helper shows the banner.
    void shown_data()
    {
        QTest::addColumn<bool>("direct");
        QTest::addColumn<bool>("configured");
        QTest::addColumn<bool>("shown");

        QTest::newRow("direct, no helper") << true << false << true;
        QTest::newRow("direct, helper") << true << true << false;
        QTest::newRow("group, no helper") << false << false << false;
        QTest::newRow("group, helper") << false << true << false;
    }
    void shown()
    {
        QFETCH(bool, direct);
        QFETCH(bool, configured);
        QFETCH(bool, shown);

        QWidget parent;
        // The lambda holds `configured` by reference, so the flag must outlive the banner. The
        // parent owns the banner and deletes it.
        auto *banner = new TransportNoticeBanner([&configured] { return configured; }, &parent);
        banner->setDirect(direct);
        parent.show();
        // isVisibleTo asks whether the banner would show if its parent did, so the result does not
        // hang on the window really being on screen.
        QCOMPARE(banner->isVisibleTo(&parent), shown);
        auto *text = banner->findChild<QLabel *>();
        // The text is compared in the hidden rows too, so the label must exist and be filled
        // whatever the visibility.
        QCOMPARE(text->text(), QStringLiteral("Direct Oskel messaging is not available on this desktop build yet. Android and "
                                              "iPhone can exchange direct messages today."));
    }

    // The configuration is asked at each refresh, not kept.
    void followsTheHelperOnRefresh()
    {
        bool configured = false;
        QWidget parent;
        auto *banner = new TransportNoticeBanner([&configured] { return configured; }, &parent);
        banner->setDirect(true);
        QVERIFY(banner->isVisibleTo(&parent));
        configured = true;
        // Changing the flag alone moves nothing; the banner follows at refresh().
        QVERIFY(banner->isVisibleTo(&parent));
        banner->refresh();
        QVERIFY(!banner->isVisibleTo(&parent));
        configured = false;
        banner->refresh();
        QVERIFY(banner->isVisibleTo(&parent));
        // setDirect() takes effect by itself, with no refresh() after it.
        banner->setDirect(false);
        QVERIFY(!banner->isVisibleTo(&parent));
    }
};

QTEST_MAIN(TstTransportNoticeBanner)
#include "tst_transport_notice_banner.moc"
