#include "core/attachments/attachment_limits.h"
#include "core/errors.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// "ok", the refusal's code, or "state" for a StateError.
QString outcome(const QString &path, qint64 maximum, std::optional<qint64> expected, QByteArray *read = nullptr)
{
    try {
        const QByteArray bytes = AttachmentLimits::readFileBoundedSync(path, maximum, expected);
        if (read)
            *read = bytes;
        return QStringLiteral("ok");
    } catch (const AttachmentLimitException &error) {
        return error.code().value_or(QString());
    } catch (const StateError &) {
        return QStringLiteral("state");
    }
}

} // namespace

class AttachmentLimitsTest : public QObject
{
    Q_OBJECT

private slots:
    void boundedRead_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<qint64>("maximum");
        QTest::addColumn<qint64>("expected"); // 0: none
        QTest::addColumn<QString>("result");
        QTest::newRow("plain file") << "file" << qint64(100) << qint64(0) << "ok";
        QTest::newRow("expected length") << "file" << qint64(100) << qint64(11) << "ok";
        QTest::newRow("other length") << "file" << qint64(100) << qint64(12) << "file_size_rejected";
        QTest::newRow("over the maximum") << "file" << qint64(10) << qint64(0) << "file_size_rejected";
        QTest::newRow("bad maximum") << "file" << qint64(0) << qint64(0) << "invalid_file_read_limit";
        QTest::newRow("expected over maximum") << "file" << qint64(5) << qint64(11) << "invalid_file_read_limit";
        QTest::newRow("empty file") << "empty" << qint64(100) << qint64(0) << "file_size_rejected";
        QTest::newRow("missing") << "missing" << qint64(100) << qint64(0) << "state";
        QTest::newRow("link to a file") << "link" << qint64(100) << qint64(0) << "state";
        QTest::newRow("pipe") << "fifo" << qint64(100) << qint64(0) << "state";
        QTest::newRow("directory") << "directory" << qint64(100) << qint64(0) << "state";
    }

    void boundedRead()
    {
        QFETCH(QString, kind);
        QFETCH(qint64, maximum);
        QFETCH(qint64, expected);
        QFETCH(QString, result);
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("target"));
        QFile file(dir.filePath(QStringLiteral("plain")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("hello world");
        file.close();
        if (kind == QLatin1String("file"))
            QVERIFY(QFile::copy(file.fileName(), target));
        else if (kind == QLatin1String("empty"))
            QVERIFY(QFile(target).open(QIODevice::WriteOnly));
        else if (kind == QLatin1String("link"))
            QCOMPARE(::symlink(qPrintable(file.fileName()), qPrintable(target)), 0);
        else if (kind == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(qPrintable(target), 0600), 0);
        else if (kind == QLatin1String("directory"))
            QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("target")));
        QByteArray read;
        const std::optional<qint64> expectedBytes = expected > 0 ? std::optional<qint64>(expected) : std::nullopt;
        QCOMPARE(outcome(target, maximum, expectedBytes, &read), result);
        if (result == QLatin1String("ok"))
            QCOMPARE(read, QByteArray("hello world"));
    }
};

QTEST_GUILESS_MAIN(AttachmentLimitsTest)
#include "tst_attachment_limits.moc"
