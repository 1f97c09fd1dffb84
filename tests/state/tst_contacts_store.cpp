/*
 * Runs the contact list and its categories against an in-memory preferences store, comparing both
 * what the store reports and the text left under the two stored keys. A test starts with new
 * preferences, a fake clock and a new application context. Resetting the context halfway through
 * and calling init() again stands for a restart, because the preferences outlive it. The helpers
 * go through the current context, so they keep working after such a reset, and failed saves are
 * provoked with the failWrites switch on the preferences object.
 */
#include "core/errors.h"
#include "core/preferences/preferences.h"
#include "main/app_context.h"
#include "state/contacts_store.h"
#include "core/store/set_aside.h"
#include "support/fake_clock.h"
#include "support/memory_preferences_store.h"
#include "support/test_context.h"
#include "support/test_support.h"

#include <QtTest>

using TestSupport::await;

namespace {

// Looked up on each call instead of being kept: a reference held across resetContext() would still
// point into the context that was dropped.
ContactsStore &contactsStore()
{
    return TestSupport::context().contactsStore();
}

// The tests write and compare the raw text under these two keys, so they fix the storage format
// too: a JSON array of contact objects here and a JSON array of names in the next one.
const QString kContacts = QStringLiteral("am_contacts_v1");
const QString kCategories = QStringLiteral("am_contact_categories_v1");

// A missing key and a stored empty text look the same here. Where the difference matters, as for
// the copies set aside, the tests call getString() themselves.
QString stored(const QString &key)
{
    return TestSupport::context().preferences().getString(key).value_or(QString());
}

// QVERIFY returns from this helper only. After a failed write the calling test runs on, though the
// failure is recorded.
void store(const QString &key, const QString &text)
{
    QVERIFY(await(TestSupport::context().preferences().setString(key, text)));
}

// Keeps the order in which the store lists the contacts, newest first, because that order is part
// of what the tests compare.
QStringList ids()
{
    QStringList out;
    for (const ContactPtr &contact : contactsStore().contacts())
        out.append(contact->id());
    return out;
}

using TestSupport::discard;
using TestSupport::stateFailure;

// Only the category is filled in, since the filter test looks at nothing else.
Contact contactIn(const QString &category)
{
    Contact::Fields fields;
    fields.category = category;
    return Contact(fields);
}

} // namespace

class TstContactsStore : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this before each test and each data row, so no row sees contacts stored by
    // another. The preferences and the clock are put in place before the reset, so the context
    // that follows starts with them.
    void init()
    {
        m_prefs = MemoryPreferencesStore::install();
        m_clock.emplace();
        TestSupport::resetContext();
    }
    // Undoes init() in the other direction: the context goes first, while the clock and the
    // preferences it worked with are still there.
    void cleanup()
    {
        TestSupport::resetContext();
        m_clock.reset();
        TestSupport::uninstallPreferences();
    }

    // Hyphens and non-ASCII letters are dropped before the length counts. Eight characters are
    // kept whole, while the 32 digits left of the UUID shrink to the first four, an ellipsis
    // (U+2026) and the last four.
    void handles_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("handle");
        QTest::newRow("short with hyphens") << "ab-12-cd" << "ab12cd";
        QTest::newRow("eight") << "abcd1234" << "abcd1234";
        QTest::newRow("uuid") << "123e4567-e89b-12d3-a456-426614174000" << QStringLiteral("123e\u20264000");
        QTest::newRow("non-ascii dropped") << QStringLiteral("\u00e9l\u00e8ve-9") << "lve9";
    }
    void handles()
    {
        QFETCH(QString, id);
        QFETCH(QString, handle);
        // The id is added with a space on either side and looked up without them, so a row also
        // shows that padding changes neither the identity nor the handle.
        await(contactsStore().addContact(NormalizedId(QStringLiteral(" ") + id + QStringLiteral(" ")), QStringLiteral("Name")));
        QCOMPARE(contactsStore().getById(NormalizedId(id))->handle(), handle);
    }

    void contactsPersistAndReload()
    {
        await(contactsStore().init());
        await(contactsStore().addContact(NormalizedId(QStringLiteral("alice")), QStringLiteral(" Alice ")));
        // One second between the two contacts gives them different times, so newest first has a
        // single possible outcome: bob, then alice.
        m_clock->advance(1000);
        await(contactsStore().addContact(NormalizedId(QStringLiteral("bob")), QStringLiteral("Bob")));
        // An id of blanks trims to nothing. The call adds no contact and reports no error, so the
        // list stays at two.
        await(contactsStore().addContact(NormalizedId(QStringLiteral("  ")), QStringLiteral("Nobody")));
        QCOMPARE(ids(), (QStringList{QStringLiteral("bob"), QStringLiteral("alice")}));
        // Both arguments are trimmed: the padded id finds alice, and the name is kept as "Al".
        QVERIFY(await(contactsStore().setLocalDisplayName(NormalizedId(QStringLiteral(" alice ")), QStringLiteral("  Al  "))));
        // Filing a contact under a name that is not yet a category creates that category, which is
        // why the categories key holds "Work" further down.
        QVERIFY(await(contactsStore().setContactCategory(NormalizedId(QStringLiteral("bob")), QStringLiteral(" Work "))));

        // Renaming an existing contact keeps its place, handle, time, local name and category.
        const ContactPtr before = contactsStore().getById(NormalizedId(QStringLiteral("alice")));
        // A blank display name is replaced by "Unknown". The effective name does not change,
        // because the local name "Al" takes precedence.
        await(contactsStore().addContact(NormalizedId(QStringLiteral("alice")), QStringLiteral("   ")));
        const ContactPtr after = contactsStore().getById(NormalizedId(QStringLiteral("alice")));
        QCOMPARE(after->displayName(), QStringLiteral("Unknown"));
        QCOMPARE(after->handle(), before->handle());
        QCOMPARE(after->addedAt(), before->addedAt());
        QCOMPARE(after->localDisplayName(), std::optional<QString>(QStringLiteral("Al")));
        QCOMPARE(after->effectiveDisplayName(), QStringLiteral("Al"));
        QCOMPARE(ids(), (QStringList{QStringLiteral("bob"), QStringLiteral("alice")}));

        // The stored array follows the order of the list in memory, so index 0 is bob and index 1
        // is alice.
        const Json list = JsonCodec::decode(stored(kContacts));
        QCOMPARE(list.size(), size_t(2));
        QCOMPARE(list[0], contactsStore().getById(NormalizedId(QStringLiteral("bob")))->toJson());
        QCOMPARE(list[0]["category"], Json("Work"));
        QCOMPARE(list[1]["localDisplayName"], Json("Al"));
        QCOMPARE(stored(kCategories), QStringLiteral("[\"Work\"]"));

        // From here on the store knows only what reached the preferences. The contact read back
        // must give the same JSON as the one held in "after" since before the reset.
        TestSupport::resetContext();
        await(contactsStore().init());
        QCOMPARE(ids(), (QStringList{QStringLiteral("bob"), QStringLiteral("alice")}));
        QCOMPARE(contactsStore().getById(NormalizedId(QStringLiteral("alice")))->toJson(), after->toJson());
        QCOMPARE(contactsStore().categories(), QStringList{QStringLiteral("Work")});

        // The local name of a known contact comes first, ahead of any fallback. For an unknown id
        // the trimmed fallback is used, and "Unknown" stands in when that is blank. Passing no id
        // at all with an empty fallback ends in "Unknown" as well.
        QCOMPARE(contactsStore().displayNameForContactId(NormalizedId(QStringLiteral(" alice ")), QStringLiteral("x")), QStringLiteral("Al"));
        QCOMPARE(contactsStore().displayNameForContactId(NormalizedId(QStringLiteral("nobody")), QStringLiteral(" Fallback ")), QStringLiteral("Fallback"));
        QCOMPARE(contactsStore().displayNameForContactId(NormalizedId(QStringLiteral("nobody")), QStringLiteral("  ")), QStringLiteral("Unknown"));
        QCOMPARE(contactsStore().displayNameForContactId(std::nullopt, QString()), QStringLiteral("Unknown"));
    }

    // The result says whether the contact exists, not whether something changed: clearing a name
    // that was never set gives true but notifies nobody.
    void localNameWritesOnlyChanges()
    {
        await(contactsStore().addContact(NormalizedId(QStringLiteral("a")), QStringLiteral("A")));
        QVERIFY(!await(contactsStore().setLocalDisplayName(NormalizedId(QStringLiteral(" ")), QStringLiteral("x"))));
        QVERIFY(!await(contactsStore().setLocalDisplayName(NormalizedId(QStringLiteral("unknown")), QStringLiteral("x"))));
        int notified = 0;
        QObject listening; // the listener ends with the test
        contactsStore().contactsNotifier().addListener(&listening, [&notified] { ++notified; });
        QVERIFY(await(contactsStore().clearLocalDisplayName(NormalizedId(QStringLiteral("a")))));
        // A blank name means no local name. None was set, so this is not a change either and the
        // counter stays at 0.
        QVERIFY(await(contactsStore().setLocalDisplayName(NormalizedId(QStringLiteral("a")), QStringLiteral("  "))));
        QCOMPARE(notified, 0);
        // From no name to "Mine" and back again are two real changes, hence the two notifications.
        QVERIFY(await(contactsStore().setLocalDisplayName(NormalizedId(QStringLiteral("a")), QStringLiteral("Mine"))));
        QVERIFY(await(contactsStore().clearLocalDisplayName(NormalizedId(QStringLiteral("a")))));
        QCOMPARE(notified, 2);
        QVERIFY(!contactsStore().getById(NormalizedId(QStringLiteral("a")))->hasLocalDisplayName());
    }

    void removalTrimsAndForgetsFirst()
    {
        QStringList steps;
        // A coroutine keeps its parameters in its own frame, so taking id by value leaves it valid
        // whenever the body runs. The list of steps is a local of the test and outlives the
        // removal awaited below.
        contactsStore().setRemovalSteps(
            [&steps](QString id) -> QCoro::Task<void> {
                steps.append(QStringLiteral("trust:") + id);
                co_return;
            },
            [&steps](QString id) -> QCoro::Task<void> {
                steps.append(QStringLiteral("photo:") + id);
                co_return;
            });
        await(contactsStore().addContact(NormalizedId(QStringLiteral("a")), QStringLiteral("A")));
        await(contactsStore().addContact(NormalizedId(QStringLiteral("b")), QStringLiteral("B")));

        // Both steps receive the trimmed id "a" and not the padded text, and they run in a fixed
        // order: trust first, then photo.
        await(contactsStore().removeContact(NormalizedId(QStringLiteral("  a "))));
        QCOMPARE(ids(), QStringList{QStringLiteral("b")});
        QCOMPARE(steps, (QStringList{QStringLiteral("trust:a"), QStringLiteral("photo:a")}));
        QCOMPARE(JsonCodec::decode(stored(kContacts)).size(), size_t(1));
    }

    // The removal steps run before the contact is taken off the list. If one fails, the contact
    // must remain in memory and in the stored text, so that the removal can be tried again.
    void pausedPhotoStoreKeepsTheContact()
    {
        // A null step is skipped, so only the photo step runs here. The co_return after the throw
        // is never reached but is needed: it makes the lambda a coroutine, so the error appears
        // when the task is awaited and not from the call itself.
        contactsStore().setRemovalSteps(nullptr, [](QString) -> QCoro::Task<void> {
            throw StateError(QStringLiteral("Photo changes are paused."));
            co_return;
        });
        await(contactsStore().addContact(NormalizedId(QStringLiteral("a")), QStringLiteral("A")));
        const QString before = stored(kContacts);
        QCOMPARE(stateFailure(contactsStore().removeContact(NormalizedId(QStringLiteral("a")))), QStringLiteral("Photo changes are paused."));
        QCOMPARE(ids(), QStringList{QStringLiteral("a")});
        QCOMPARE(stored(kContacts), before);
    }

    // A stored list that cannot be read is kept aside byte for byte and the
    // store carries on with an empty list.
    void damagedValuesAreSetAside_data()
    {
        // The first text is cut off and does not parse. The other three are valid JSON, but their
        // top level is not an array, which counts as damage just the same.
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");
        QTest::newRow("contacts truncated") << kContacts << "[{\"id\":\"a\"";
        QTest::newRow("contacts as object") << kContacts << "{\"id\":\"a\"}";
        QTest::newRow("contacts as text") << kContacts << "\"a\"";
        QTest::newRow("categories as object") << kCategories << "{\"Work\":1}";
    }
    void damagedValuesAreSetAside()
    {
        QFETCH(QString, key);
        QFETCH(QString, text);
        // Both keys get good values before one of them is overwritten. A row thereby also shows
        // that the lists are judged separately: with damaged contacts the category "Work" still
        // loads.
        store(kContacts, QStringLiteral("[]"));
        store(kCategories, QStringLiteral("[\"Work\"]"));
        store(key, text);
        await(contactsStore().init());
        QVERIFY(contactsStore().contacts().isEmpty());
        QCOMPARE(contactsStore().categories(), key == kCategories ? QStringList() : QStringList{QStringLiteral("Work")});
        // The side key is worked out from the original key and the bytes of the damaged text, so
        // the test can find the copy without asking the store.
        const QString side = SetAside::sideKey(key, text.toUtf8());
        QCOMPARE(TestSupport::context().preferences().getString(side), std::optional<QString>(text));

        // After the damage the ordinary keys are in use again. What is saved now must survive a
        // restart, and the copy set aside must still hold the damaged text afterwards.
        await(contactsStore().addContact(NormalizedId(QStringLiteral("b")), QStringLiteral("B")));
        QVERIFY(await(contactsStore().createCategory(QStringLiteral("Home"))));
        TestSupport::resetContext();
        await(contactsStore().init());
        QCOMPARE(ids(), QStringList{QStringLiteral("b")});
        // Not an exact comparison, because "Work" is present too in the rows where the contacts
        // were damaged.
        QVERIFY(contactsStore().categories().contains(QStringLiteral("Home")));
        QCOMPARE(TestSupport::context().preferences().getString(side), std::optional<QString>(text));
    }

    // When the load fails, no save writes over the stored contacts.
    void failedLoadRefusesSaves()
    {
        // No category list is stored, so loading this contact has to add "Work" to it. That write
        // is what makes init() fail, although the contact itself can be read.
        const QString contacts = QStringLiteral("[{\"id\":\"a\",\"displayName\":\"A\",\"category\":\"Work\"}]");
        store(kContacts, contacts);
        m_prefs->failWrites = true; // the category the contact names cannot be saved
        QCOMPARE(stateFailure(contactsStore().init()), QStringLiteral("Contact categories were not saved."));
        m_prefs->failWrites = false;
        QVERIFY(contactsStore().contacts().isEmpty());
        // Writes would succeed again by now, but the store still refuses. Its empty list does not
        // reflect what is stored, and saving it with b added would erase a.
        QCOMPARE(stateFailure(contactsStore().addContact(NormalizedId(QStringLiteral("b")), QStringLiteral("B"))),
                 QStringLiteral("Refusing to save contacts before the stored value was read."));
        QCOMPARE(stored(kContacts), contacts);
        // Calling init() again repeats the load, and once that succeeds the stored contact
        // appears.
        await(contactsStore().init());
        QCOMPARE(ids(), QStringList{QStringLiteral("a")});
    }

    void failedWritesReachTheCaller()
    {
        await(contactsStore().addContact(NormalizedId(QStringLiteral("a")), QStringLiteral("A")));
        m_prefs->failWrites = true;
        // The contact joins the list before the write is tried, so the caller sees the error while
        // b is already listed.
        QCOMPARE(stateFailure(contactsStore().addContact(NormalizedId(QStringLiteral("b")), QStringLiteral("B"))),
                 QStringLiteral("Contacts were not saved."));
        QCOMPARE(stateFailure(discard(contactsStore().createCategory(QStringLiteral("Work")))),
                 QStringLiteral("Contact categories were not saved."));
        // The in-memory change stays; the next save carries it.
        QCOMPARE(ids(), (QStringList{QStringLiteral("b"), QStringLiteral("a")}));
        m_prefs->failWrites = false;
        // A save writes the entire list and not just the contact that changed, so b reaches
        // storage here as well, although its own save had failed.
        QVERIFY(await(contactsStore().setContactCategory(NormalizedId(QStringLiteral("a")), QStringLiteral("Work"))));
        QCOMPARE(JsonCodec::decode(stored(kContacts)).size(), size_t(2));
    }

    void storedCategoriesAreCleanedOnLoad()
    {
        // The repeated "Work", the empty text, the null and the two reserved names are dropped. "
        // work " is trimmed and kept beside "Work", because names that differ in case are
        // different categories. Sorting ignores case, which puts "beta" ahead of "Work".
        const QString text = QStringLiteral("[\"Work\",\"Work\",\"  work \",\"All\",\"\",\"Uncategorized\",null,\"beta\"]");
        store(kCategories, text);
        await(contactsStore().init());
        QCOMPARE(contactsStore().categories(), (QStringList{QStringLiteral("beta"), QStringLiteral("Work"), QStringLiteral("work")}));
        QCOMPARE(stored(kCategories), text); // not rewritten
    }

    void contactCategoriesMissingFromTheListAreAdded_data()
    {
        QTest::addColumn<QString>("categories");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QString>("expectedText");
        QTest::newRow("missing") << "[\"Work\"]" << QStringList{QStringLiteral("Family"), QStringLiteral("Work")}
                                 << "[\"Family\",\"Work\"]";
        // A list that does not parse counts as empty, so the category named by the contact is the
        // only one left.
        QTest::newRow("damaged list") << "{" << QStringList{QStringLiteral("Family")} << "[\"Family\"]";
    }
    void contactCategoriesMissingFromTheListAreAdded()
    {
        QFETCH(QString, categories);
        QFETCH(QStringList, expected);
        QFETCH(QString, expectedText);
        store(kCategories, categories);
        // Of the three entries only a contributes a category, trimmed to "Family". The reserved
        // "All" on b adds none, and the number 3 is skipped without costing the contacts beside
        // it.
        store(kContacts, QStringLiteral("[{\"id\":\"a\",\"displayName\":\"A\",\"handle\":\"a\","
                                        "\"addedAt\":\"2024-01-01T00:00:00.000Z\",\"category\":\" Family \"},"
                                        "{\"id\":\"b\",\"displayName\":\"B\",\"handle\":\"b\","
                                        "\"addedAt\":\"2024-03-01T00:00:00.000Z\",\"category\":\"All\"},3]"));
        await(contactsStore().init());
        // The order comes from addedAt, not from the position in the array: b is stored second but
        // is two months newer.
        QCOMPARE(ids(), (QStringList{QStringLiteral("b"), QStringLiteral("a")}));
        QCOMPARE(contactsStore().categories(), expected);
        // Adding a missing category is saved during init(), whereas merely cleaning up the list,
        // as in the test above, leaves the stored text alone.
        QCOMPARE(stored(kCategories), expectedText);
    }

    void categoryOperations()
    {
        await(contactsStore().addContact(NormalizedId(QStringLiteral("a")), QStringLiteral("A")));
        await(contactsStore().addContact(NormalizedId(QStringLiteral("b")), QStringLiteral("B")));
        // Names are trimmed before they are checked. A name that exists already or is reserved is
        // then refused with false, with or without padding.
        QVERIFY(await(contactsStore().createCategory(QStringLiteral(" Work "))));
        QVERIFY(!await(contactsStore().createCategory(QStringLiteral("Work"))));
        QVERIFY(!await(contactsStore().createCategory(QStringLiteral(" All "))));
        QVERIFY(!await(contactsStore().createCategory(QStringLiteral("Uncategorized"))));
        QVERIFY(await(contactsStore().createCategory(QStringLiteral("alpha"))));
        // "alpha" comes first although it was created last and is in lower case: the list is kept
        // sorted without regard to case.
        QCOMPARE(contactsStore().categories(), (QStringList{QStringLiteral("alpha"), QStringLiteral("Work")}));

        QVERIFY(await(contactsStore().setContactCategory(NormalizedId(QStringLiteral("a")), QStringLiteral("Work"))));
        QVERIFY(await(contactsStore().setContactCategory(NormalizedId(QStringLiteral("b")), QStringLiteral("New"))));
        QCOMPARE(contactsStore().categories(), (QStringList{QStringLiteral("alpha"), QStringLiteral("New"), QStringLiteral("Work")}));
        QVERIFY(!await(contactsStore().setContactCategory(NormalizedId(QStringLiteral("unknown")), QStringLiteral("Work"))));

        // Renaming refiles the contacts; to an existing name it is refused.
        QVERIFY(!await(contactsStore().renameCategory(QStringLiteral("Work"), QStringLiteral("alpha"))));
        // An attempted save would throw while this is set, so the four calls show that nothing is
        // written. The same name after trimming, and the category a already has, still give true;
        // a missing source or a reserved target gives false.
        m_prefs->failWrites = true; // none of these writes
        QVERIFY(await(contactsStore().renameCategory(QStringLiteral(" Work "), QStringLiteral("Work"))));
        QVERIFY(!await(contactsStore().renameCategory(QStringLiteral("Missing"), QStringLiteral("X"))));
        QVERIFY(!await(contactsStore().renameCategory(QStringLiteral("Work"), QStringLiteral("All"))));
        QVERIFY(await(contactsStore().setContactCategory(NormalizedId(QStringLiteral("a")), QStringLiteral(" Work "))));
        m_prefs->failWrites = false;
        // The list is sorted again under the new name, and the contact is moved to "Office" both
        // in memory and in its stored form.
        QVERIFY(await(contactsStore().renameCategory(QStringLiteral("Work"), QStringLiteral("Office"))));
        QCOMPARE(contactsStore().categories(), (QStringList{QStringLiteral("alpha"), QStringLiteral("New"), QStringLiteral("Office")}));
        QCOMPARE(contactsStore().getById(NormalizedId(QStringLiteral("a")))->category(), QStringLiteral("Office"));
        QCOMPARE(stored(kCategories), QStringLiteral("[\"alpha\",\"New\",\"Office\"]"));
        QVERIFY(stored(kContacts).contains(QStringLiteral("\"category\":\"Office\"")));

        // Deleting keeps the order and unfiles the contacts.
        QVERIFY(await(contactsStore().deleteCategory(QStringLiteral("New"))));
        // The category is already gone, so a second deletion reports false instead of failing.
        QVERIFY(!await(contactsStore().deleteCategory(QStringLiteral("New"))));
        QCOMPARE(contactsStore().categories(), (QStringList{QStringLiteral("alpha"), QStringLiteral("Office")}));
        QCOMPARE(contactsStore().getById(NormalizedId(QStringLiteral("b")))->category(), QString());
        QVERIFY(!stored(kContacts).contains(QStringLiteral("New")));

        // "Uncategorized" unfiles a contact.
        QVERIFY(await(contactsStore().setContactCategory(NormalizedId(QStringLiteral("a")), QStringLiteral("Uncategorized"))));
        QCOMPARE(contactsStore().getById(NormalizedId(QStringLiteral("a")))->category(), QString());
        // The two reserved names lead the choices, followed by the sorted categories. They cannot
        // be created as categories, as the refusals above show.
        QCOMPARE(contactsStore().categoryOptionsForContacts(),
                 (QStringList{QStringLiteral("All"), QStringLiteral("Uncategorized"), QStringLiteral("alpha"), QStringLiteral("Office")}));
    }

    void filters_data()
    {
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<bool>("matches");
        // The filter is trimmed before it is compared, and a blank one matches as "All" does.
        QTest::newRow("all padded") << "Work" << " All " << true;
        QTest::newRow("blank filter") << "Work" << "  " << true;
        QTest::newRow("uncategorized, none") << "" << "Uncategorized" << true;
        // A reserved name stored as a category counts as no category at all.
        QTest::newRow("uncategorized, stored All") << "All" << "Uncategorized" << true;
        QTest::newRow("uncategorized, filed") << "Work" << "Uncategorized" << false;
        // The category is trimmed too, but case must match, in line with "Work" and "work" being
        // separate categories.
        QTest::newRow("same") << " Work " << "Work" << true;
        QTest::newRow("other case") << "Work" << "work" << false;
    }
    void filters()
    {
        QFETCH(QString, category);
        QFETCH(QString, filter);
        QFETCH(bool, matches);
        QCOMPARE(ContactsStore::contactMatchesCategory(contactIn(category), filter), matches);
    }

private:
    // Held so that a test can switch failWrites on and off while the store is using the same
    // object.
    std::shared_ptr<MemoryPreferencesStore> m_prefs;
    // Optional so that the clock begins in init() and ends in cleanup() instead of living as long
    // as the test object.
    std::optional<FakeClock> m_clock;
};

// Runs with a QCoreApplication, so no display is needed. The .moc include that follows is required
// because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TstContactsStore)
#include "tst_contacts_store.moc"
