/*
 * Opens the profile screen through the devtool's ui subcommand, feeds it answers in place of the
 * relay and the file picker, and checks the texts, snack bars, clipboard and callbacks it reports
 * at the end. The tests share one devtool home, so what one run stores is there for the next. The
 * name seeded before the first test turns up in later callbacks, and no seal may be cached before
 * the test that copies one. Qt Test runs the slots in the order they are declared, which keeps
 * this so.
 */
#include "support/test_support.h"

#include "oskel_config.h"

#include <QTemporaryDir>
#include <QTest>

using TestSupport::DevtoolHome;

namespace {

// Built from the configured web host, so the link stays valid when that host changes.
const QString kSeal = QStringLiteral("https://") + QStringLiteral(OSKEL_WEB_HOST) + QStringLiteral("/c/osk_profile0seal");

bool contains(const Json &list, const QString &text)
{
    for (const Json &item : list) {
        if (item.is_string() && JsonCodec::toQString(item) == text)
            return true;
    }
    return false;
}

} // namespace

// The own profile through `oskel-devtool ui` with the view's fakes: a refused
// creation shown with "Try Again"; a picked photo that cannot be stored; a
// seal the relay side answers with, copied by "Copy Link" and shown from
// the cache the next time.
class TstProfileUiDevtool : public QObject
{
    Q_OBJECT

    DevtoolHome m_home;

    // Returns the exit code and the decoded output. The script file lives in a temporary directory
    // that is removed when this method returns, so the run has to finish inside it.
    std::pair<int, Json> profile(const Json &input, const Json &steps)
    {
        QTemporaryDir dir;
        const QString script = TestSupport::writeUiScript(dir, steps);
        return m_home.run({QStringLiteral("ui"), QStringLiteral("ProfileScreen"), QStringLiteral("--size"), QStringLiteral("700x1200"),
                           QStringLiteral("--input"), QString::fromUtf8(JsonCodec::encode(input)), QStringLiteral("--script"), script});
    }

private Q_SLOTS:
    void initTestCase()
    {
        QCOMPARE(m_home.run({QStringLiteral("seed")}, R"({"identity": {"displayName": "Mira Quell"}})").first, 0);
    }

    void refusedSealOffersTryAgain()
    {
        // No steps: the refusal must show on opening alone, without a click.
        const auto [code, out] = profile(Json{{"sealFailure", "rate_limited"}}, Json::array());
        QVERIFY2(code == 0, JsonCodec::encode(out).constData());
        QCOMPARE(TestSupport::keyedText(out["final"], "profile-seal-message"),
                 std::optional<QString>(QStringLiteral("Could not generate contact seal. Too many contact seals were requested. Wait a "
                                                       "while, then retry.")));
        QCOMPARE(TestSupport::keyedText(out["final"], "profile-seal-retry"), std::optional<QString>(QStringLiteral("Try Again")));
    }

    void photoThatCannotBeStored()
    {
        // The seal fails as well, so this run leaves none in the shared home for the test that
        // follows.
        const Json input{{"pickPhoto", "/nowhere/photo.png"}, {"sealFailure", "network_error"}};
        const auto [code, out] = profile(input, Json::array({Json{{"click", "profile-photo-edit"}}, Json{{"click", "Add Photo"}}}));
        QVERIFY2(code == 0, JsonCodec::encode(out).constData());
        QVERIFY2(contains(out["final"]["snackBars"], QStringLiteral("Could not save that profile photo.")),
                 JsonCodec::encode(out["final"]["snackBars"]).constData());
        // The order matters: the seal is requested on opening, before the scripted clicks reach
        // the file picker.
        QCOMPARE(out["callbacks"], Json::array({Json::array({"createInvite", "Mira Quell"}), Json::array({"pickFile"})}));
    }

    void sealCopied()
    {
        // An expiry far in the future keeps the seal usable from the cache in the second run
        // below.
        const Json seal{{"seal", {{"url", kSeal.toStdString()}, {"expiresAt", "2099-01-01T00:00:00Z"}}}};
        const auto [code, out] = profile(seal, Json::array({Json{{"click", "profile-seal-copy"}}}));
        QVERIFY2(code == 0, JsonCodec::encode(out).constData());
        QCOMPARE(JsonCodec::toQString(out["final"]["clipboard"]), kSeal);
        QVERIFY(contains(out["final"]["snackBars"], QStringLiteral("Invite link copied.")));
        QCOMPARE(TestSupport::keyedText(out["final"], "profile-seal-expiry"),
                 std::optional<QString>(QStringLiteral("Expires in 24 hours. This seal changes when you refresh or share it.")));
        QCOMPARE(TestSupport::keyedText(out["final"], "profile-name"), std::optional<QString>(QStringLiteral("Mira Quell")));
        QCOMPARE(out["callbacks"], Json::array({Json::array({"createInvite", "Mira Quell"})}));

        // Opened again: the cached seal, without asking the relay side.
        const auto [again, reopened] = profile(Json{{"sealFailure", "network_error"}}, Json::array());
        // A request would now fail and would also be listed as a callback. An empty callback list
        // together with a "Copy Link" button therefore shows that the seal came from the cache.
        QVERIFY2(again == 0, JsonCodec::encode(reopened).constData());
        QCOMPARE(reopened["callbacks"], Json::array());
        QCOMPARE(TestSupport::keyedText(reopened["final"], "profile-seal-copy"), std::optional<QString>(QStringLiteral("Copy Link")));
    }
};

QTEST_GUILESS_MAIN(TstProfileUiDevtool)
#include "tst_profile_ui_devtool.moc"
