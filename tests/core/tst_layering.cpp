// The library's layers, lowest first: each folder may include its own layer
// and the layers below it, never one above. docs/ARCHITECTURE.md shows the
// same order; app/CMakeLists.txt builds one library per layer from the same
// folders, and the test layer_includes checks that the build refuses an
// include against it.

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

namespace {

struct Layer
{
    int rank;
    const char *name;
};

// The layer of a path under app/ (as written in an include), or nothing for
// files outside the layered folders (generated headers).
std::optional<Layer> layerOf(const QString &path)
{
    const QStringList parts = path.split(QLatin1Char('/'));
    const QString top = parts.value(0);
    if (top == QLatin1String("core")) {
        if (parts.size() == 2)
            return Layer{0, "toolkit"};
        static const QHash<QString, Layer> core = {
            {QStringLiteral("async"), {0, "toolkit"}},
            {QStringLiteral("json"), {0, "toolkit"}},
            {QStringLiteral("channels"), {0, "toolkit"}},
            {QStringLiteral("navigation"), {0, "toolkit"}},
            {QStringLiteral("ui"), {0, "toolkit"}},
            {QStringLiteral("security"), {2, "storage"}},
            {QStringLiteral("preferences"), {2, "storage"}},
            {QStringLiteral("recovery"), {2, "storage"}},
            {QStringLiteral("attachments"), {2, "storage"}},
            {QStringLiteral("store"), {2, "storage"}},
            {QStringLiteral("relay"), {3, "models"}},
            {QStringLiteral("chat"), {6, "services"}},
            {QStringLiteral("messages"), {6, "services"}},
            {QStringLiteral("oskel"), {6, "services"}},
        };
        const auto found = core.constFind(parts.value(1));
        if (found == core.constEnd())
            return Layer{-1, "unmapped"};
        return *found;
    }
    if (top == QLatin1String("platform"))
        return Layer{1, "platform"};
    if (top == QLatin1String("models"))
        return Layer{3, "models"};
    if (top == QLatin1String("features"))
        return Layer{4, "identity"};
    if (top == QLatin1String("state"))
        return Layer{5, "state"};
    // The interface kit (widgets/kit) is part of the ui layer with the rest
    // of widgets/.
    if (top == QLatin1String("main") || top == QLatin1String("widgets") || top == QLatin1String("screens"))
        return Layer{7, "ui"};
    return std::nullopt;
}

} // namespace

class LayeringTest : public QObject
{
    Q_OBJECT

private slots:
    void includesFollowTheLayerOrder()
    {
        const QString appDir = QString::fromLocal8Bit(qgetenv("OSKEL_SOURCE_DIR")) + QStringLiteral("/app");
        QVERIFY2(QFileInfo(appDir).isDir(), qPrintable(appDir));
        static const QRegularExpression include(QStringLiteral("^\\s*#\\s*include\\s+\"([^\"]+)\""));
        QStringList violations;
        int files = 0;
        QDirIterator it(appDir, {QStringLiteral("*.h"), QStringLiteral("*.cpp")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            const QString relative = QDir(appDir).relativeFilePath(file);
            const auto own = layerOf(relative);
            QVERIFY2(own, qPrintable(QStringLiteral("not in a layer: ") + relative));
            QVERIFY2(own->rank >= 0, qPrintable(QStringLiteral("core folder without a layer: ") + relative));
            ++files;
            QFile source(file);
            QVERIFY(source.open(QIODevice::ReadOnly));
            int lineNumber = 0;
            while (!source.atEnd()) {
                const QString line = QString::fromUtf8(source.readLine());
                ++lineNumber;
                const auto match = include.match(line);
                if (!match.hasMatch())
                    continue;
                const auto target = layerOf(match.captured(1));
                if (!target)
                    continue;
                if (target->rank > own->rank)
                    violations << QStringLiteral("%1:%2: %3 includes %4 (%5)")
                                      .arg(relative)
                                      .arg(lineNumber)
                                      .arg(QLatin1String(own->name), match.captured(1), QLatin1String(target->name));
            }
        }
        QVERIFY(files > 100);
        QVERIFY2(violations.isEmpty(), qPrintable(violations.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(LayeringTest)
#include "tst_layering.moc"
