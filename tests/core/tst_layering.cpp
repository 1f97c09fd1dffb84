// The library's layers, lowest first: each folder may include its own layer
// and the layers below it, never one above. docs/ARCHITECTURE.md shows the
// same order; app/CMakeLists.txt builds one library per layer from the same
// folders, and the test layer_includes checks that the build refuses an
// include against it.

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include <optional>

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
                // A relative include would reach past the layer's include
                // tree: includes name headers from app/.
                if (match.captured(1).startsWith(QLatin1String("../")) || match.captured(1).startsWith(QLatin1String("./"))) {
                    violations << QStringLiteral("%1:%2: relative include %3").arg(relative).arg(lineNumber).arg(match.captured(1));
                    continue;
                }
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

    // The build's layer libraries (app/CMakeLists.txt) are made of the same
    // folders: each folder in the layer named here, every folder with
    // sources in exactly one layer, the layers in this order.
    void buildLayersAreTheseLayers()
    {
        const QString sourceDir = QString::fromLocal8Bit(qgetenv("OSKEL_SOURCE_DIR"));
        QFile cmake(sourceDir + QStringLiteral("/app/CMakeLists.txt"));
        QVERIFY2(cmake.open(QIODevice::ReadOnly), qPrintable(cmake.fileName()));
        const QString text = QString::fromUtf8(cmake.readAll());
        static const QRegularExpression order(QStringLiteral("^set\\(OSKEL_LAYERS ([^)]*)\\)"),
                                              QRegularExpression::MultilineOption);
        static const QRegularExpression layer(QStringLiteral("^set\\(OSKEL_LAYER_([a-z]+) ([^)]*)\\)"),
                                              QRegularExpression::MultilineOption);
        static const QRegularExpression flat(QStringLiteral("^set\\(OSKEL_FLAT_FOLDERS ([^)]*)\\)"),
                                             QRegularExpression::MultilineOption);
        const QStringList layers = order.match(text).captured(1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        QCOMPARE(layers, (QStringList{"toolkit", "platform", "storage", "models", "identity", "state", "services", "ui"}));
        const QStringList flatFolders = flat.match(text).captured(1).split(QLatin1Char(' '), Qt::SkipEmptyParts);

        QHash<QString, QString> layerOfFolder;
        for (auto it = layer.globalMatch(text); it.hasNext();) {
            const auto match = it.next();
            const QString name = match.captured(1);
            const int rank = int(layers.indexOf(name));
            QVERIFY2(rank >= 0, qPrintable(name));
            for (const QString &folder : match.captured(2).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
                QVERIFY2(!layerOfFolder.contains(folder), qPrintable(QStringLiteral("in two layers: ") + folder));
                layerOfFolder.insert(folder, name);
                const auto stated = layerOf(folder + QStringLiteral("/x.h"));
                QVERIFY2(stated && stated->rank == rank && QLatin1String(stated->name) == name,
                         qPrintable(QStringLiteral("%1 is built in %2").arg(folder, name)));
            }
        }

        // Every folder holding sources is built in one layer: its own, or a
        // folder above it that takes its subfolders.
        const QString appDir = sourceDir + QStringLiteral("/app");
        QDirIterator it(appDir, {QStringLiteral("*.h"), QStringLiteral("*.cpp")}, QDir::Files, QDirIterator::Subdirectories);
        int files = 0;
        while (it.hasNext()) {
            const QString folder = QDir(appDir).relativeFilePath(QFileInfo(it.next()).path());
            if (folder.startsWith(QLatin1String("platform/windows")))
                continue;
            ++files;
            QString owner = folder;
            while (!layerOfFolder.contains(owner) && owner.contains(QLatin1Char('/')))
                owner = owner.left(owner.lastIndexOf(QLatin1Char('/')));
            const bool built = layerOfFolder.contains(owner) && (owner == folder || !flatFolders.contains(owner));
            QVERIFY2(built, qPrintable(QStringLiteral("built in no layer: app/") + folder));
        }
        QVERIFY(files > 100);
    }
};

QTEST_GUILESS_MAIN(LayeringTest)
#include "tst_layering.moc"
