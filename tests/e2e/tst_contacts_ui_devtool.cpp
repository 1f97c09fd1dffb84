/*
 * Seeds two contacts into a fresh devtool home, plays a scripted session on the contacts screen,
 * and checks the JSON it reports together with the tone files the store lists afterwards. The
 * three runs share one home, so their order matters: the seed must come first, and the last run
 * reads what the screen run stored. Within the script, each dump freezes the widget tree at that
 * step, while the final tree shows the state after the rename.
 */
#include "core/bytes.h"
#include "support/test_support.h"

#include <QTemporaryDir>
#include <QTest>

using TestSupport::DevtoolHome;

// The contacts screen through `oskel-devtool ui`: rows from the seeded
// store, the menu's entries, a tone picked by the run's fake picker and
// stored in the profile's tone directory, a rename seen in the row.
class TstContactsUiDevtool : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void screenOverTheStores()
    {
        DevtoolHome home;
        auto [seeded, seedOut] = home.run({QStringLiteral("seed")}, R"({
            "contacts": [{"id": "u-ann", "displayName": "Ann Lee", "category": "Work"}, {"id": "u-ben", "displayName": "Ben"}],
            "contactCategories": ["Work"]})");
        QCOMPARE(seeded, 0);
        QTemporaryDir dir;
        // Ben has no category, so his row is filtered out under Work; the script must go back to
        // All before his menu can be opened.
        const QString script = TestSupport::writeUiScript(dir, Json::array({
            Json{{"click", "contact-category-filter-Work"}},
            Json{{"dump", "work"}},
            Json{{"click", "contact-category-filter-All"}},
            Json{{"click", "contact-menu-u-ben"}},
            Json{{"dump", "menu"}},
            Json{{"click", "Set Tone"}},
            Json{{"click", "contact-menu-u-ann"}},
            Json{{"click", "Edit display name"}},
            Json{{"type", Json::array({"contact-name-field", "Annie"})}},
            Json{{"click", "Save"}},
        }));
        const Json pick{{"pickTone", {{"name", "Bell.ogg"}, {"path", "/x/Bell.ogg"}, {"bytesB64", Bytes::toBase64(QByteArray("OggS")).toStdString()}}}};
        auto [code, out] = home.run({QStringLiteral("ui"), QStringLiteral("ContactsScreen"), QStringLiteral("--input"),
                                     QString::fromUtf8(JsonCodec::encode(pick)), QStringLiteral("--script"), script});
        QCOMPARE(code, 0);

        QStringList rows;
        for (const Json &w : out["dumps"]["work"]["widgets"]) {
            if (w["class"] == "item")
                rows << JsonCodec::toQString(w["key"]);
        }
        QCOMPARE(rows, QStringList{QStringLiteral("contact-row-u-ann")});
        QStringList entries;
        for (const Json &w : out["dumps"]["menu"]["widgets"]) {
            if (w["class"] == "menuItem")
                entries << JsonCodec::toQString(w["text"]);
        }
        QCOMPARE(entries, (QStringList{"View profile", "Edit display name", "Category", "Set Tone", "Clear Tone", "Remove Contact"}));
        // One pick is the whole list, so neither the filter clicks nor the rename report a
        // callback.
        QCOMPARE(out["callbacks"], Json::array({Json::array({"pickFile"})}));
        QCOMPARE(TestSupport::keyedText(out["final"], "contact-row-u-ann"), std::optional<QString>(QStringLiteral("Annie")));

        auto [toneCode, tones] = home.run({QStringLiteral("store-op"), QStringLiteral("toneStorage"), QStringLiteral("appOwnedToneDirectory")});
        QCOMPARE(toneCode, 0);
        // The stored name carries the contact's id, not the picked name Bell; the single entry
        // also shows that Ann has no tone.
        QCOMPARE(tones["state"]["files"], Json::array({"contact_u-ben.ogg"}));
    }
};

QTEST_GUILESS_MAIN(TstContactsUiDevtool)
#include "tst_contacts_ui_devtool.moc"
