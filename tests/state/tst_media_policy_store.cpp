/*
 * Exercises MediaPolicyStore over in-memory preferences: what init() makes of stored values, and
 * how setWifiOnly() writes a choice before publishing it. The table-driven test puts raw values
 * through Preferences, loads them and compares both the policy and its notifier with the expected
 * result. The other test counts notifications around one write that succeeds and one that fails.
 * The backing, the preferences and the store are built on top of each other, so they are made in
 * that order and released in reverse.
 */
#include "core/errors.h"
#include "core/preferences/preferences.h"
#include "core/store/set_aside.h"
#include "state/media_policy_store.h"
#include "support/memory_preferences_store.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;

Q_DECLARE_METATYPE(MediaSendPolicy)

// The stored media send preferences: what a start reads, what the Wi-Fi
// choice writes, and what a damaged value becomes.
class TstMediaPolicyStore : public QObject
{
    Q_OBJECT

    std::shared_ptr<MemoryPreferencesStore> m_backing;
    std::unique_ptr<Preferences> m_prefs;
    std::unique_ptr<MediaPolicyStore> m_store;

    // On failure QVERIFY returns from this helper alone: the test is marked failed, but the
    // calling function goes on.
    void put(const QString &key, const PreferenceValue &value) { QVERIFY(await(m_prefs->set(key, value))); }

private slots:
    void init()
    {
        m_backing = std::make_shared<MemoryPreferencesStore>();
        m_prefs = std::make_unique<Preferences>(m_backing);
        await(m_prefs->reload());
        m_store = std::make_unique<MediaPolicyStore>(*m_prefs);
    }
    void cleanup()
    {
        m_store.reset();
        m_prefs.reset();
        m_backing.reset();
    }

    void loads_data()
    {
        QTest::addColumn<QVariantMap>("stored");
        QTest::addColumn<MediaSendPolicy>("policy");
        QTest::addColumn<QStringList>("setAside");
        using P = MediaQualityPreset;
        QTest::newRow("nothing stored") << QVariantMap() << MediaSendPolicy{} << QStringList();
        // The blanks around the name do not matter to the lookup, which still gives P::medium.
        QTest::newRow("all three") << QVariantMap{{MediaPolicyStore::qualityKey(), QStringLiteral(" medium ")},
                                                  {MediaPolicyStore::stripMetadataKey(), true},
                                                  {MediaPolicyStore::wifiOnlyKey(), true}}
                                   << MediaSendPolicy{P::medium, true, true} << QStringList();
        // Text that names no preset falls back to the default without being set aside; that is
        // kept for values of the wrong type, as in the next row.
        QTest::newRow("unknown preset name") << QVariantMap{{MediaPolicyStore::qualityKey(), QStringLiteral("huge")}}
                                             << MediaSendPolicy{} << QStringList();
        QTest::newRow("wrong types are set aside")
            << QVariantMap{{MediaPolicyStore::qualityKey(), 3}, {MediaPolicyStore::wifiOnlyKey(), QStringLiteral("true")}}
            << MediaSendPolicy{} << QStringList{MediaPolicyStore::qualityKey(), MediaPolicyStore::wifiOnlyKey()};
    }
    void loads()
    {
        QFETCH(QVariantMap, stored);
        QFETCH(MediaSendPolicy, policy);
        QFETCH(QStringList, setAside);
        for (auto it = stored.begin(); it != stored.end(); ++it) {
            const QVariant &v = it.value();
            // The map carries plain Qt types, while Preferences takes its own value type: an int
            // goes in as qint64, so 3 arrives as a number and not as text.
            if (v.typeId() == QMetaType::Bool)
                put(it.key(), PreferenceValue(v.toBool()));
            else if (v.typeId() == QMetaType::Int)
                put(it.key(), PreferenceValue(qint64(v.toInt())));
            else
                put(it.key(), PreferenceValue(v.toString()));
        }
        await(m_store->init());
        QCOMPARE(m_store->policy(), policy);
        QCOMPARE(m_store->policyNotifier().value(), policy);
        for (const QString &key : setAside) {
            // A value set aside is gone from its own key but still there as a copy.
            QVERIFY(!m_prefs->get(key));
            QVERIFY(SetAside::hasPreferenceCopies(*m_prefs, key));
        }
        // A later start reads the same.
        MediaPolicyStore again(*m_prefs);
        await(again.init());
        QCOMPARE(again.policy(), policy);
    }

    // Only the Wi-Fi choice is written, and the policy changes once it is.
    void wifiOnlyIsWrittenThenPublished()
    {
        put(MediaPolicyStore::qualityKey(), PreferenceValue(QStringLiteral("small")));
        await(m_store->init());
        int published = 0;
        // Added after init(), so loading does not count.
        m_store->policyNotifier().addListener(this, [&] { ++published; });
        await(m_store->setWifiOnly(true));
        QCOMPARE(published, 1);
        // The extra parentheses keep the macro from splitting the braces at their commas.
        QCOMPARE(m_store->policy(), (MediaSendPolicy{MediaQualityPreset::small, false, true}));
        QCOMPARE(m_prefs->getBool(MediaPolicyStore::wifiOnlyKey()), std::optional<bool>(true));
        QVERIFY(!m_prefs->get(MediaPolicyStore::stripMetadataKey()));

        m_backing->failWrites = true;
        // The write fails before anything is published, so neither the policy nor the listener
        // sees the refused choice: wifiOnly stays true and the count stays 1.
        QVERIFY_THROWS_EXCEPTION(StateError, await(m_store->setWifiOnly(false)));
        QCOMPARE(m_store->policy().wifiOnly, true);
        QCOMPARE(published, 1);
    }
};

QTEST_GUILESS_MAIN(TstMediaPolicyStore)
#include "tst_media_policy_store.moc"
